// The server's connection and its shared state, split over several .cpp
// files of pkg/net (conn.cpp: requests; conn_proxy.cpp: the reverse proxy's
// exchange; conn_upgrade.cpp: event streams and WebSockets; server.cpp: the
// listener). pkg/net's .cpp files only.
#pragma once

#include <optional>
#include <span>

#include "pkg/net/event_stream.h"
#include "pkg/net/internal.h"
#include "pkg/net/server.h"
#include "pkg/net/stream.h"
#include "pkg/net/websocket.h"

namespace net {

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(Handler h, ServerOptions o);

  Handler handler;
  ServerOptions opts;
  // One event loop per I/O thread, each run by that thread alone: a
  // connection stays on one loop for its life, so its handlers need no
  // strand and the loops share no lock (a loop shared by every thread
  // had them wake each other on every completion).
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::atomic<size_t> next_io{0};
  internal::WorkerPool pool;
  internal::Registry registry;
  tcp::acceptor acceptor;
  std::vector<std::thread> threads;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> started{false}, stopped{false};
  std::mutex stop_mu;

  // Runs post (which hands work to a loop) unless the loops are stopped for
  // good; false then. Work handed over after the end would stay queued in a
  // loop nobody runs, holding its connection and through it this object.
  template <class Fn>
  bool ToLoop(Fn&& post) {
    // One of this server's own running loop threads: the loops end only
    // after those threads are joined, so no lock is needed to know they
    // still run. Every answer made on a loop comes this way, and a lock
    // shared by all the loops had them queue behind each other.
    if (t_loop_of == this) {
      post();
      return true;
    }
    std::lock_guard l(loops_mu_);
    if (loops_ended_) return false;
    post();
    return true;
  }

  void Accept();
  void StopIo();

  // The server whose loop the calling thread runs, if any.
  static inline thread_local const Impl* t_loop_of = nullptr;

 private:
  std::mutex loops_mu_;
  bool loops_ended_ = false;
};

namespace internal {

// "HTTP/1.1 200 OK\r\n" and the fields, ready to be sent.
std::string Head(int status, const Headers& h, int version = 11);
using HeadField = std::pair<std::string_view, std::string_view>;
std::string Head(int status, std::span<const HeadField> fields, int version = 11);
// The Date field's value, made at most once a second per thread.
std::string CachedDate();
void AppendChunk(std::string& out, std::string_view data);
bool BodyAllowed(int status, const std::string& method);

// Runs the server's handler for req on the calling worker thread, then
// finishes the answer unless the handler handed the connection over.
void RunHandler(Server::Impl& srv, std::shared_ptr<ConnState> conn, std::shared_ptr<Request> req, bool keep_alive);
// Runs the server's loop handler for req on the calling I/O thread and
// finishes its answer; false when it left the request to the workers.
bool RunLoopHandler(Server::Impl& srv, std::shared_ptr<ConnState> conn, std::shared_ptr<Request> req, bool keep_alive);

class EventStreamImpl;
class H2Session;
// Sets req.path and req.raw_query from req.target.
void SetPath(Request& req);

class Conn final : public ConnState, public Tracked, public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Server::Impl> srv, tcp::socket sock, std::string remote, bool tls);
  ~Conn() override;

  asio::any_io_executor Executor() { return ex_; }
  void Untrack();
  TimedSocket& Lowest() { return stream_ ? stream_->next_layer() : *tcp_; }
  AnyStream& S() { return *stream_; }
  void CloseSocket();
  void Go();

  // ConnState, from worker threads.
  base::Result<size_t> ReadBody(char* buf, size_t n) override;
  base::Status Send(std::string bytes) override;
  std::future<base::Status> SendAsync(std::string bytes) override;
  void Finish(std::string bytes, bool keep_alive) override;
  base::Result<std::shared_ptr<EventStream>> StartEventStream(std::string head, const EventStreamOptions& o) override;
  base::Result<std::shared_ptr<WebSocket>> Upgrade(const Request& r, const UpgradeOptions& o,
                                                   std::string* refusal) override;
  void StartProxy(ProxyJob job) override;
  bool ShuttingDown() const override { return srv_->shutting_down; }
  bool CanSendFile() const override { return !tls_; }
  base::Status SendFile(int fd, int64_t offset, uint64_t len) override;

  // Tracked
  void BeginShutdown() override;
  void ForceClose() override;

 private:
  friend class EventStreamImpl;
  friend class H2Session;

  Clock::time_point WriteDeadlineOrNever() const {
    return write_deadline_ == Clock::time_point{} ? Clock::time_point::max() : write_deadline_;
  }
  void SetWriteExpiry();
  void SetReadExpiry();
  // Body bytes can be read without waiting.
  bool BytesWaiting();

  // GCC 12 miscompiles a co_await inside an if condition (the coroutine
  // resumes at a wrong point and dies): every awaited value is stored in a
  // variable first.
  asio::awaitable<void> Run(std::shared_ptr<Conn> self);
  asio::awaitable<bool> Handshake();
  // The connection after a handshake that chose "h2" (conn_h2.cpp).
  asio::awaitable<void> RunH2();
  asio::awaitable<void> ReadNext();
  void Dispatch();
  asio::awaitable<base::Result<size_t>> ReadBodyCo(char* out, size_t n);
  asio::awaitable<base::Status> SendCo(std::string bytes);
  asio::awaitable<base::Status> SendFileCo(int fd, int64_t offset, uint64_t len);
  asio::awaitable<bool> Drain();
  asio::awaitable<void> FinishCo(std::shared_ptr<Conn> self, std::string bytes, bool keep_alive);
  asio::awaitable<void> StartEventStreamCo(std::shared_ptr<EventStreamImpl> es, std::string head);
  asio::awaitable<base::Result<std::shared_ptr<WebSocket>>> UpgradeCo(UpgradeOptions o, std::string chosen);
  asio::awaitable<void> ProxyCo(std::shared_ptr<Conn> self, ProxyJob job);

  std::shared_ptr<Server::Impl> srv_;
  asio::any_io_executor ex_;
  const bool tls_;
  // Until the stream takes the socket over.
  std::optional<TimedSocket> tcp_;
  std::atomic<bool> untracked_{false};
  std::optional<AnyStream> stream_;
  std::shared_ptr<const TlsIdentity> identity_;  // keeps the SSL_CTX alive
  std::string remote_, sni_;
  beast::flat_buffer buf_;
  // Made per request; an event stream frees it for good.
  std::unique_ptr<bhttp::request_parser<bhttp::buffer_body>> parser_;
  Clock::time_point read_deadline_{}, write_deadline_{};
  bool idle_ = true, expect_continue_ = false;
  std::weak_ptr<EventStreamImpl> stream_impl_;
};

}  // namespace internal
}  // namespace net
