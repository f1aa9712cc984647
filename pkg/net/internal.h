// Shared by pkg/net's own .cpp files only: the Asio/Beast names, the worker
// pool and the connection interface behind Request and ResponseWriter. Never
// include this from a header.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "pkg/base/error.h"
#include "pkg/net/http.h"
#include "pkg/net/proxy.h"
#include "pkg/net/tls.h"

namespace net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace internal {

asio::ssl::context& ContextOf(const TlsIdentity& id);

// Processors this process may run on (its CPU affinity, as taskset or a
// cgroup's cpuset leave it), never less than one. A process held to two of
// many processors gains nothing from more loops or spinning workers than that.
int UsableProcessors();

// Set on a handler's thread when it hands its connection to an event
// stream, a WebSocket or the proxy: the server then writes no answer itself.
inline thread_local bool t_handed_over = false;
// Set while a loop handler runs on an I/O thread: whatever would wait for
// that same thread (reading the body, sending now) must fail instead.
inline thread_local bool t_on_loop = false;

// Threads made on demand up to a maximum; idle ones retire after a while.
// A job goes straight to the worker that went idle last (it is likely
// still awake); the queue only holds jobs that found no idle worker.
class WorkerPool {
 public:
  WorkerPool(size_t max_threads, std::chrono::milliseconds idle);
  ~WorkerPool();  // runs what is queued, then joins
  void Submit(std::move_only_function<void()> fn);
  size_t Threads() const;

 private:
  struct Worker {
    enum { kBusy, kSpinning, kSleeping };
    std::atomic<int> state{kBusy};
    std::condition_variable wake;  // with mu_
    std::move_only_function<void()> job;  // handed over under mu_
  };
  void Loop();
  // Under mu_: marks w as handed a job and wakes it if it sleeps.
  static void Wake(Worker& w);
  // Retired threads are joined, not detached: a thread still running its
  // thread-local destructors when the pool (or the process) goes away would
  // race them.
  std::vector<std::thread> TakeExited();
  const size_t max_;
  const std::chrono::milliseconds idle_;
  mutable std::mutex mu_;
  std::condition_variable exited_cv_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<Worker*> idle_workers_;  // the last one went idle last
  std::map<std::thread::id, std::thread> running_;
  std::vector<std::thread> exited_;
  size_t threads_ = 0;
  bool stopping_ = false;
  // Idle workers that wait for a job awake a moment before they sleep: a
  // few, the rest sleep at once.
  const size_t max_spinners_;
  size_t spinners_ = 0;
};

// Everything the server tracks for shutdown: connections, handed-over event
// streams and WebSockets. Methods are called from any thread and post to the
// object's own strand.
class Tracked {
 public:
  virtual ~Tracked() = default;
  // Graceful: idle connections close, streams end, sockets get a close frame.
  virtual void BeginShutdown() = 0;
  virtual void ForceClose() = 0;
};

class Registry {
 public:
  void Add(Tracked* t);
  void Remove(Tracked* t);
  size_t Count() const;
  // Calls fn for each member under the lock; fn must only post.
  void ForEach(const std::function<void(Tracked*)>& fn);
  bool WaitEmpty(Clock::time_point deadline);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<Tracked*> members_;
};

// A timer, an error flag and the SSL min-version helper for handshakes.
void RequireTls12(SSL* ssl);

// Parses the server name out of a TLS ClientHello handshake message (the
// handshake header included). Empty when absent or malformed.
std::string ServerNameFromClientHello(std::string_view msg);

std::string FormatEndpoint(const tcp::endpoint& ep);

// A stream socket from a file descriptor that a dialer made.
base::Result<tcp::socket> SocketFromFd(asio::any_io_executor ex, int fd);

// Hop-by-hop header names that a proxy must not forward: those named so
// always, and those h's Connection fields list.
bool IsHopByHop(std::string_view name, const Headers& h);
// The same with the values of the Connection fields found beforehand, for
// a look at every field of a head.
bool IsHopByHop(std::string_view name, std::span<const std::string_view> connection);
// A comma-separated field value names token (any case, blanks around).
bool ListHasToken(std::string_view list, std::string_view token);

// A client TLS context per config: roots, client certificate, TLS 1.2 at
// least. Then per connection: SNI and host name check on ssl.
base::Result<std::shared_ptr<asio::ssl::context>> ClientTlsContext(const TlsClientConfig& cfg);
base::Status PrepareClientSsl(SSL* ssl, const TlsClientConfig& cfg, const std::string& host);

// Parsed ws://, wss://, http:// or https:// URL.
struct Target {
  bool tls = false;
  std::string host;  // without brackets
  uint16_t port = 0;
  std::string host_header;  // host, with :port when not the default
  std::string target;       // path and query, at least "/"
};
base::Result<Target> ParseTarget(const std::string& url);

// The process-wide I/O context of clients (WebSocket dialer, proxy
// upstreams of programs without a server): one thread, made on first use.
asio::io_context& ClientContext();

// The idle upstream connections that proxied exchanges on one event loop
// left there, by pool and upstream address: still registered with the loop,
// taken and given back by that loop's own thread only.
class LoopUpstreams : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit LoopUpstreams(asio::execution_context& ctx) : service(ctx) {}
  ~LoopUpstreams() override;

  // The newest connection to key kept on ex's loop that the upstream has not
  // closed, or none; on that loop's thread.
  static std::optional<tcp::socket> Take(const asio::any_io_executor& ex, UpstreamPool& pool, const std::string& key);
  // Keeps s on ex's loop for the next exchange there, or closes it when key
  // already has its share on that loop; on that loop's thread.
  static void Put(const asio::any_io_executor& ex, UpstreamPool& pool, const std::string& key, tcp::socket s);

 private:
  struct Idle {
    tcp::socket sock;
    Clock::time_point since;
  };
  struct Group {
    std::shared_ptr<UpstreamPool::State> pool;
    std::vector<Idle> idle;  // oldest first
  };
  static LoopUpstreams& Of(const asio::any_io_executor& ex);
  void shutdown() override;
  void Expire(Clock::time_point now);
  void Arm(const asio::any_io_executor& ex, std::chrono::milliseconds every);

  // Few pools share a loop: a short list for each address.
  std::unordered_map<std::string, std::vector<Group>> groups_;
  std::optional<asio::steady_timer> timer_;
  bool armed_ = false;
};

}  // namespace internal

// The connection behind a Request and its ResponseWriter; implemented by the
// server's connection template. Blocking methods run on worker threads.
struct ConnState {
  virtual ~ConnState() = default;
  virtual base::Result<size_t> ReadBody(char* buf, size_t n) = 0;
  // Writes bytes now, within the write limit.
  virtual base::Status Send(std::string bytes) = 0;
  // Starts writing bytes and answers at once; the future holds what Send
  // would have answered. Nothing else may be sent before it is ready.
  virtual std::future<base::Status> SendAsync(std::string bytes) {
    std::promise<base::Status> done;
    done.set_value(Send(std::move(bytes)));
    return done.get_future();
  }
  // Last bytes of the answer; then the next request, or closing.
  virtual void Finish(std::string bytes, bool keep_alive) = 0;
  virtual base::Result<std::shared_ptr<EventStream>> StartEventStream(std::string head,
                                                                      const EventStreamOptions& o) = 0;
  virtual base::Result<std::shared_ptr<WebSocket>> Upgrade(const Request& r, const UpgradeOptions& o,
                                                           std::string* refusal) = 0;
  // Runs a proxied exchange on the connection's I/O thread; the connection
  // goes on (or closes) when it ends.
  struct ProxyJob {
    int upstream_fd = -1;
    std::string head;  // request line and headers as they go upstream
    const ReverseProxyOptions* opts = nullptr;
    // The upstream's key in opts->pool; null: no pool.
    const std::string* pool_key = nullptr;
    std::shared_ptr<const void> keep;  // keeps opts and pool_key alive
    bool upgrade = false;
    // GET and the like without a body: may go again on a new connection.
    bool retry_safe = false;
  };
  virtual void StartProxy(ProxyJob job) = 0;
  virtual bool ShuttingDown() const = 0;
  // A plain connection can take file bytes straight from the kernel.
  virtual bool CanSendFile() const { return false; }
  // Sends len bytes of fd from offset now, within the write limit.
  virtual base::Status SendFile(int fd, int64_t offset, uint64_t len) {
    (void)fd, (void)offset, (void)len;
    return base::Fail("sendfile: not on this connection");
  }
  bool body_done = false;
};

}  // namespace net
