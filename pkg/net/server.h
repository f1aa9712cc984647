// An HTTP/1.1 server, plain or TLS. A few I/O threads run every connection
// asynchronously; handlers run on an elastic worker pool so they may block.
// Event streams and WebSockets handed over by handlers live on the I/O
// threads, so idle ones cost memory but no thread.
//
// Lifecycle: construct, Listen, Start; then Shutdown (graceful, with a
// deadline) or Close (at once). Shutdown and Close are safe from any thread
// and idempotent; the destructor closes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/net/http.h"
#include "pkg/net/tls.h"

namespace net {

struct ServerOptions {
  // Whole request, headers and body, from its first byte. 0: no limit.
  std::chrono::milliseconds read_timeout{0};
  // From the end of the request's headers to the end of the answer. An
  // event stream has no end: it gets the limit for each of its writes alone,
  // so it lasts while its client reads and is cut when one write stalls.
  // 0: no limit.
  std::chrono::milliseconds write_timeout{0};
  // Set: write_timeout limits each write of the answer on its own (one flush
  // of the writer's buffer) instead of the whole answer, so a long streamed
  // answer to a client that keeps reading finishes while one that stops
  // taking bytes is still cut.
  bool write_timeout_per_write = false;
  // Waiting for the next request on a kept-alive connection (and for the
  // first one). 0: read_timeout, or no limit when that is 0 too.
  std::chrono::milliseconds idle_timeout{0};
  // From a request's first byte to the end of its headers; the body and
  // the answer are then under the limits above. 0: only those limits.
  std::chrono::milliseconds header_timeout{0};
  // TLS handshake, certificate callback included. Used only with TLS.
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(60)};
  size_t max_header_bytes = 1 << 20;
  // TLS: the most of an answer made into records at once and sent with one
  // system call. Larger sends cost a long answer fewer wake-ups of its I/O
  // thread per byte; a connection holds up to this much ciphertext while
  // it is sent.
  size_t tls_write_size = 64 << 10;

  // Set: the server speaks TLS (1.2 at least) and asks this for each
  // handshake's certificate, on a worker thread.
  CertificateCallback certificate{};

  // Runs on the connection's I/O thread once a request's headers are in,
  // before the worker pool is asked, for answers that never wait: a proxied
  // exchange, a file already in memory. It must not block nor read the body;
  // what it writes goes out when it returns (Flush sends nothing earlier),
  // and event streams and WebSockets are refused. False, with nothing
  // written, leaves the request to `handler` on a worker. HTTP/1.1 only.
  std::function<bool(Request&, ResponseWriter&)> loop_handler{};

  // Called on an I/O thread for each accepted connection with its peer
  // address ("ip:port"); false closes it at once. Must not block.
  std::function<bool(const std::string& peer)> on_connection{};

  // Worker pool: threads are made on demand up to max_workers and retire
  // after idle_worker_time without work.
  size_t max_workers = 256;
  std::chrono::milliseconds idle_worker_time{std::chrono::seconds(30)};
  // 0: one per processor the process may run on (its CPU affinity).
  int io_threads = 0;
  // Log prefix for accept errors and handler exceptions.
  std::string name = "http";
};

class Server {
 public:
  Server(Handler handler, ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds "host:port", ":port" (every address) or "[v6]:port"; port 0 picks
  // a free one (see Port).
  base::Status Listen(const std::string& address);
  // Takes an already listening socket (ownership passes to the server).
  base::Status ListenFd(int fd);
  int Port() const;
  // Starts the I/O threads and accepting. Returns at once.
  base::Status Start();
  // Stops accepting, closes idle connections and event streams, lets
  // requests in progress finish; whatever is left at the deadline is closed.
  // Returns true when everything ended in time.
  bool Shutdown(std::chrono::milliseconds deadline);
  // Stops accepting and drops every connection now.
  void Close();

  // Open connections (handed-over streams and WebSockets included).
  size_t Connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace net
