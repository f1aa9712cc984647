/*
 * Runs pkg/net's shared plumbing: a worker pool, a registry of objects to shut down, TLS and
 * header helpers, the clients' I/O context and blocking dialers that return raw descriptors. The
 * pool's Submit and Loop share mu_, the idle list and each Worker's atomic state. Submit hands a
 * job to the worker that went idle last, or queues it and starts a thread while under the maximum.
 * Idle workers spin briefly, then sleep, and retire after idle_. Retired threads file their
 * handles in exited_, and the next Submit or the destructor joins them outside the lock.
 */
#include "pkg/net/internal.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

#include "pkg/net/websocket.h"

namespace net {
namespace internal {

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A zero count is raised to one.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  // More processors than the set can name: the affinity cannot be what limits us.
  return int(std::max(1u, std::thread::hardware_concurrency()));
}

// A maximum of 0 becomes 1. Spinners are a quarter of the usable processors, at least one: 8
// processors give 2, and 3 give 1.
WorkerPool::WorkerPool(size_t max_threads, std::chrono::milliseconds idle)
    : max_(max_threads ? max_threads : 1), idle_(idle),
      max_spinners_(size_t(std::max(1, UsableProcessors() / 4))) {}

WorkerPool::~WorkerPool() {
  std::vector<std::thread> exited;
  {
    std::unique_lock l(mu_);
    // Loop looks at its handed job and at jobs_ before stopping_, so queued jobs still run before
    // any thread exits.
    stopping_ = true;
    for (auto* w : idle_workers_) Wake(*w);
    // threads_ also counts threads Submit started that have not yet taken mu_, so this waits for
    // those too.
    exited_cv_.wait(l, [&] { return threads_ == 0; });
    exited.swap(exited_);
  }
  for (auto& t : exited) t.join();
}

// Caller holds mu_.
std::vector<std::thread> WorkerPool::TakeExited() {
  std::vector<std::thread> out;
  out.swap(exited_);
  return out;
}

void WorkerPool::Wake(Worker& w) {
  // Only a sleeping worker needs a notify. A spinning one sees kBusy in its spin loop. A worker
  // woken without a job, as the destructor does, fails its compare-exchange to kSleeping and
  // leaves the idle list.
  if (w.state.exchange(Worker::kBusy, std::memory_order_acq_rel) == Worker::kSleeping) w.wake.notify_one();
}

void WorkerPool::Submit(std::move_only_function<void()> fn) {
  std::vector<std::thread> exited;
  {
    std::lock_guard l(mu_);
    // Handles of retired threads are joined after mu_ is released, so waiting for their
    // thread-local destructors holds up no other caller.
    exited = TakeExited();
    if (!idle_workers_.empty()) {
      // The worker that went idle last: likely still awake and hot.
      Worker* w = idle_workers_.back();
      idle_workers_.pop_back();
      w->job = std::move(fn);
      Wake(*w);
    } else {
      // With no idle worker and threads_ at max_, the job waits here until a busy worker finishes
      // its current one.
      jobs_.push_back(std::move(fn));
      if (threads_ < max_) {
        threads_++;
        // The new thread blocks on mu_ until its handle is filed below.
        std::thread t([this] { Loop(); });
        // Filed by thread id so that the thread can find and move its own handle at exit.
        running_.emplace(t.get_id(), std::move(t));
      }
    }
  }
  for (auto& t : exited) t.join();
}

size_t WorkerPool::Threads() const {
  std::lock_guard l(mu_);
  return threads_;
}

void WorkerPool::Loop() {
  Worker self;
  std::unique_lock l(mu_);
  for (;;) {
    std::move_only_function<void()> job;
    // Order matters: a handed job first, then the queue, and only an empty queue lets a stopping
    // pool end this thread.
    if (self.job) {
      job = std::move(self.job);
    } else if (!jobs_.empty()) {
      job = std::move(jobs_.front());
      jobs_.pop_front();
    } else if (stopping_) {
      break;
    } else {
      // Idle. Under load the next job comes within microseconds: wait for
      // it awake a moment, which spares both sides a sleep and a wake-up
      // through the kernel; then sleep until handed a job or retired.
      self.state.store(Worker::kSpinning, std::memory_order_release);
      // Listed before spinning so a Submit during the spin can hand a job straight over.
      idle_workers_.push_back(&self);
      // Beyond max_spinners_, idle workers skip spinning and try to sleep at once.
      if (spinners_ < max_spinners_) {
        spinners_++;
        l.unlock();
        auto until = Clock::now() + std::chrono::microseconds(50);
        for (unsigned i = 1; self.state.load(std::memory_order_acquire) == Worker::kSpinning; i++) {
          // The clock is read only every 64 turns, so the 50 µs bound costs few calls to now().
          if (i % 64 == 0 && Clock::now() >= until) break;
#if defined(__x86_64__)
          __builtin_ia32_pause();
#endif
        }
        l.lock();
        spinners_--;
      }
      if (self.job) continue;  // handed over: Submit took us off the list
      bool timed_out = false;
      int spinning = Worker::kSpinning;
      // The compare-exchange fails when Wake already set kBusy. Waiting then would miss that
      // wake-up. The predicate makes spurious wake-ups sleep again, and a false result means idle_
      // passed while still asleep.
      if (!stopping_ && self.state.compare_exchange_strong(spinning, Worker::kSleeping, std::memory_order_acq_rel))
        timed_out = !self.wake.wait_for(l, idle_, [&] { return self.state.load() != Worker::kSleeping; });
      if (self.job) continue;
      // Stopping or idle too long: off the list, then look again.
      std::erase(idle_workers_, &self);
      // A stopping worker does not retire here. It loops, drains jobs_ and leaves through the
      // break at the top.
      if (timed_out && jobs_.empty() && !stopping_) break;  // retire
      continue;
    }
    l.unlock();
    job();
    job = nullptr;  // release captured state outside the lock
    l.lock();
  }
  // Submit filed the handle under mu_ before this thread could lock it.
  if (auto it = running_.find(std::this_thread::get_id()); it != running_.end()) {
    exited_.push_back(std::move(it->second));
    running_.erase(it);
  }
  threads_--;
  // Wakes the destructor, which waits for threads_ to reach zero.
  exited_cv_.notify_all();
}

void Registry::Add(Tracked* t) {
  std::lock_guard l(mu_);
  members_.insert(t);
}

void Registry::Remove(Tracked* t) {
  std::lock_guard l(mu_);
  members_.erase(t);
  // Wakes WaitEmpty callers once the last member leaves.
  if (members_.empty()) cv_.notify_all();
}

size_t Registry::Count() const {
  std::lock_guard l(mu_);
  return members_.size();
}

void Registry::ForEach(const std::function<void(Tracked*)>& fn) {
  std::lock_guard l(mu_);
  for (auto* t : members_) fn(t);
}

bool Registry::WaitEmpty(Clock::time_point deadline) {
  std::unique_lock l(mu_);
  // False when the deadline passes with members still registered.
  return cv_.wait_until(l, deadline, [&] { return members_.empty(); });
}

void RequireTls12(SSL* ssl) { SSL_set_min_proto_version(ssl, TLS1_2_VERSION); }

std::string ServerNameFromClientHello(std::string_view m) {
  // handshake header (4) | version (2) | random (32) | session id | ciphers |
  // compression | extensions; server_name is extension 0.
  auto u8 = [&](size_t i) -> size_t { return static_cast<unsigned char>(m[i]); };
  auto u16 = [&](size_t i) -> size_t { return u8(i) << 8 | u8(i + 1); };
  // Handshake type 1 is ClientHello.
  if (m.size() < 4 || u8(0) != 1) return {};
  // After the fixed 38 bytes come, in order: a session id with a one-byte length, cipher suites
  // with two, compression methods with one, and extensions with two. A 32-byte session id moves p
  // from 38 to 71.
  size_t p = 4 + 2 + 32;
  if (p + 1 > m.size()) return {};
  p += 1 + u8(p);
  if (p + 2 > m.size()) return {};
  p += 2 + u16(p);
  if (p + 1 > m.size()) return {};
  p += 1 + u8(p);
  if (p + 2 > m.size()) return {};
  // Clamped to the message size, so a length field that overstates it cannot send the walk past
  // the end.
  size_t end = std::min(m.size(), p + 2 + u16(p));
  p += 2;
  while (p + 4 <= end) {
    size_t type = u16(p), len = u16(p + 2);
    p += 4;
    if (p + len > end) return {};
    // Five bytes are the least a server_name extension holds: list length, name type and name
    // length.
    if (type == 0 && len >= 5) {
      // list length (2) | name type (1) | name length (2) | name
      size_t q = p + 2;
      // Only a host_name entry (type 0) first in the list is read; anything else gives empty.
      if (u8(q) != 0) return {};
      size_t nl = u16(q + 1);
      if (q + 3 + nl > p + len) return {};
      return std::string(m.substr(q + 3, nl));
    }
    p += len;
  }
  return {};
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    // An IPv4 peer accepted on an IPv6 socket prints as plain ip:port.
    if (v6.is_v4_mapped()) return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(), ep.port());
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

// The descriptor is owned from here: closed on each failure, held by the socket on success.
base::Result<tcp::socket> SocketFromFd(asio::any_io_executor ex, int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    ::close(fd);
    return base::Fail("getsockname: {}", strerror(errno));
  }
  // Unix sockets and socket pairs ride in a tcp::socket: Asio only needs a
  // stream descriptor, and the protocol object only labels it.
  tcp proto = ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  tcp::socket s(ex);
  beast::error_code ec;
  s.assign(proto, fd, ec);
  if (ec) {
    ::close(fd);
    return base::Fail("assign socket: {}", ec.message());
  }
  return s;
}

// For "keep-alive, Upgrade" and token "upgrade", the second element trims to "Upgrade" and
// matches. Empty elements such as ",," never match.
bool ListHasToken(std::string_view list, std::string_view token) {
  for (;;) {
    size_t comma = list.find(',');
    std::string_view tok = list.substr(0, comma);
    size_t first = tok.find_first_not_of(" \t");
    tok = first == std::string_view::npos ? std::string_view() : tok.substr(first);
    // On an empty token find_last_not_of gives npos, and npos + 1 wraps to 0, so the token stays
    // empty.
    tok = tok.substr(0, tok.find_last_not_of(" \t") + 1);
    if (!tok.empty() && beast::iequals(tok, token)) return true;
    if (comma == std::string_view::npos) return false;
    list.remove_prefix(comma + 1);
  }
}

namespace {
bool AlwaysHopByHop(std::string_view name) {
  static constexpr std::string_view kHop[] = {
      "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
      "Trailer",    "Transfer-Encoding", "Upgrade"};
  for (auto k : kHop)
    if (beast::iequals(name, k)) return true;
  return false;
}
}  // namespace

bool IsHopByHop(std::string_view name, const Headers& h) {
  if (AlwaysHopByHop(name)) return true;
  for (auto& [k, v] : h.All())
    if (beast::iequals(k, "Connection") && ListHasToken(v, name)) return true;
  return false;
}

// Lets a caller testing every field of a head collect the Connection values once instead of
// rescanning the headers per name.
bool IsHopByHop(std::string_view name, std::span<const std::string_view> connection) {
  if (AlwaysHopByHop(name)) return true;
  for (auto c : connection)
    if (ListHasToken(c, name)) return true;
  return false;
}

asio::io_context& ClientContext() {
  static auto* ctx = [] {
    // Never destroyed: sessions may outlive every static object.
    auto* c = new asio::io_context(1);
    // The work guard keeps run() from returning while the context has no work.
    static auto guard = asio::make_work_guard(*c);
    static auto* thread = new std::thread([c] { c->run(); });
    // The thread ends at exit so that its per-thread TLS state is released
    // (the leak checker of the test builds reports it otherwise).
    std::atexit([] {
      // exit called from the context's own thread cannot join itself, so it skips the join.
      if (std::this_thread::get_id() == thread->get_id()) return;
      ClientContext().stop();
      thread->join();
    });
    return c;
  }();
  return *ctx;
}

}  // namespace internal

base::Result<int> DialTCP(const std::string& host, uint16_t port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string h = host;
  // "[v6]" loses its brackets, which getaddrinfo does not accept.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  int rc = getaddrinfo(h.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) return base::Fail("dial {}:{}: {}", host, port, gai_strerror(rc));
  std::string last = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    // Non-blocking, so poll can bound the connect by timeout. Each resolved address is tried in
    // turn.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int r = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (r != 0 && errno == EINPROGRESS) {
      pollfd pfd{fd, POLLOUT, 0};
      // A timeout of zero or less lets poll wait without limit.
      int ms = timeout.count() > 0 ? int(timeout.count()) : -1;
      if (poll(&pfd, 1, ms) == 1) {
        int err = 0;
        socklen_t el = sizeof err;
        // After POLLOUT, SO_ERROR holds the connect result.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
        r = err == 0 ? 0 : -1;
        // Set so that strerror below reports the connect error.
        errno = err;
      } else {
        // A poll failure is reported as a timeout as well.
        errno = ETIMEDOUT;
      }
    }
    if (r == 0) {
      freeaddrinfo(res);
      // The caller gets the descriptor back in blocking mode.
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    last = strerror(errno);
    ::close(fd);
  }
  freeaddrinfo(res);
  // The error names only the last address's failure.
  return base::Fail("dial {}:{}: {}", host, port, last);
}

base::Result<int> DialUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sa was zeroed and the path must be shorter than sun_path, so the copied path stays
  // NUL-terminated.
  if (path.size() >= sizeof sa.sun_path) return base::Fail("dial unix {}: path too long", path);
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail("dial unix {}: {}", path, strerror(errno));
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved before close, which may change errno.
    int e = errno;
    ::close(fd);
    return base::Fail("dial unix {}: {}", path, strerror(e));
  }
  return fd;
}

}  // namespace net
