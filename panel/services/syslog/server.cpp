/*
 * Receives syslog lines over UDP and TCP on one port, each listener on its own thread, and hands
 * every line to HandleMessage. HandleMessage parses the line and checks its token against a cache
 * and then the nodes table, counting invalid-token attempts per sender address. It stamps the
 * record with the node's id and host name, queues it on the writer and passes it to the
 * broadcaster. A third thread expires the token and per-source caches on a timer. Start opens an
 * eventfd that Stop writes once, after requesting each thread's stop, to wake the listener loops.
 */
#include "panel/services/syslog/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "panel/db/db.h"
#include "panel/services/secrets.h"
#include "panel/services/syslog/token.h"
#include "pkg/base/log.h"

namespace syslog {
namespace {

// port is the one the socket actually got, which differs from the request when port 0 lets the
// kernel choose.
struct Bound {
  int fd = -1;
  int port = 0;
};

std::string Errno(int e) { return std::strerror(e); }

// A non-blocking socket bound to address:port; the empty address is every
// address, IPv6 and IPv4 together where the machine has IPv6.
base::Result<Bound> Bind(const std::string& address, int port, int type) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // An empty address binds the IPv6 wildcard first; otherwise IPv4 text is tried before IPv6 text.
  bool any = address.empty();
  int family = AF_INET6;
  if (any) {
    v6->sin6_family = AF_INET6;
    v6->sin6_addr = in6addr_any;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(*v6);
  } else if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    family = AF_INET;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(*v4);
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(*v6);
  } else {
    return base::Fail("invalid address {}", address);
  }
  int fd = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  // On a machine without IPv6 the wildcard falls back to the IPv4 wildcard.
  if (fd < 0 && any && errno == EAFNOSUPPORT) {
    ss = {};
    family = AF_INET;
    v4->sin_family = AF_INET;
    v4->sin_addr.s_addr = htonl(INADDR_ANY);
    v4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(*v4);
    fd = socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return base::Fail("socket: {}", Errno(errno));
  int one = 1, zero = 0;
  // Turning IPV6_V6ONLY off lets the one wildcard socket take IPv4 peers too, as v4-mapped
  // addresses.
  if (family == AF_INET6 && any) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
  // TCP only: lets a restart bind the port while old connections still linger in TIME_WAIT.
  if (type == SOCK_STREAM) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || (type == SOCK_STREAM && listen(fd, SOMAXCONN) != 0)) {
    // errno is saved first because close may change it.
    int e = errno;
    close(fd);
    return base::Fail("listen {} port {}: {}", any ? "*" : address, port, Errno(e));
  }
  sockaddr_storage got{};
  socklen_t got_len = sizeof(got);
  // Read back the bound port, which the kernel picks when port is 0.
  getsockname(fd, reinterpret_cast<sockaddr*>(&got), &got_len);
  int bound = got.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&got)->sin_port)
                                       : ntohs(reinterpret_cast<sockaddr_in6*>(&got)->sin6_port);
  return Bound{fd, bound};
}

// "address:port", an IPv4 peer of a dual-stack socket in its own form.
std::string Source(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof(text));
    return fmt::format("{}:{}", text, ntohs(a->sin_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  // A v4-mapped peer is printed from its last four bytes as plain IPv4, so one sender has the same
  // text on a dual-stack or an IPv4 socket.
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
    inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof(text));
    return fmt::format("{}:{}", text, ntohs(a->sin6_port));
  }
  // Brackets keep the port separable: SourceAddress cuts at the last colon, so "[::1]:514" gives
  // "[::1]".
  inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof(text));
  return fmt::format("[{}]:{}", text, ntohs(a->sin6_port));
}

}  // namespace

Server::Server(ServerOptions o) : opts_(std::move(o)), writer_(opts_.writer) {}

// wake_fd_ is closed only here; it stays open between Stop and destruction.
Server::~Server() {
  Stop();
  if (wake_fd_ >= 0) close(wake_fd_);
}

// May be replaced at any time; Publish copies it under the same lock.
void Server::SetBroadcaster(BroadcastFunc f) {
  std::lock_guard lock(broadcast_mu_);
  broadcast_ = std::move(f);
}

base::Status Server::Start() {
  std::lock_guard lock(run_mu_);
  // wake_fd_ stays open after Stop, so this check also turns a second Start into a no-op.
  if (running_ || wake_fd_ >= 0) return {};  // started once per process
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return base::Fail("eventfd: {}", Errno(errno));
  running_ = true;
  // The writer is started before any listener so the first accepted line has somewhere to go.
  writer_.Start();
  // A listener that fails to bind is logged and skipped; Start still succeeds and the other
  // protocol and the cleaner run. Each listener thread owns its descriptor and closes it on exit.
  if (auto b = Bind(opts_.address, opts_.port, SOCK_DGRAM); !b) {
    base::Logf("Syslog: [ERROR] Failed to start UDP listener: {}", b.error().message());
  } else {
    udp_port_ = b->port;
    udp_ = std::jthread([this, fd = b->fd](std::stop_token stop) { ListenUDP(stop, fd); });
  }
  if (auto b = Bind(opts_.address, opts_.port, SOCK_STREAM); !b) {
    base::Logf("Syslog: [ERROR] Failed to start TCP listener: {}", b.error().message());
  } else {
    tcp_port_ = b->port;
    tcp_ = std::jthread([this, fd = b->fd](std::stop_token stop) { ListenTCP(stop, fd); });
  }
  clean_ = std::jthread([this](std::stop_token stop) { CleanLoop(stop); });
  base::Logf("Syslog: Listening on UDP and TCP port {}", opts_.port);
  return {};
}

void Server::Stop() {
  {
    std::lock_guard lock(run_mu_);
    // Only the first Stop after a Start goes on.
    if (!running_) return;
    running_ = false;
  }
  // The stop comes first: a loop woken by the descriptor then sees it.
  for (auto* t : {&udp_, &tcp_, &clean_}) t->request_stop();
  uint64_t one = 1;
  // The eventfd is never read, so its counter stays non-zero and poll and epoll keep reporting it
  // readable to both listener loops.
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof(one));
  // Listeners are joined before the writer stops, so no HandleMessage can queue onto a stopped
  // writer.
  for (auto* t : {&udp_, &tcp_, &clean_})
    if (t->joinable()) t->join();
  udp_port_ = 0;
  tcp_port_ = 0;
  writer_.Stop();
  base::Logf("Syslog: Server stopped");
}

void Server::ListenUDP(std::stop_token stop, int fd) {
  // 65535 bytes holds the largest UDP datagram, so one recvfrom reads a whole record.
  std::string buf(65535, '\0');
  pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  while (!stop.stop_requested()) {
    // The one-second timeout also bounds how long a stop request can go unseen.
    if (poll(fds, 2, 1000) < 0 && errno != EINTR) {
      base::Logf("Syslog: [ERROR] UDP read error: {}", Errno(errno));
      continue;
    }
    if (fds[1].revents) break;
    if (!(fds[0].revents & POLLIN)) continue;
    // A burst is read to its end; the wake-up is checked between datagrams.
    while (!stop.stop_requested()) {
      sockaddr_storage peer{};
      socklen_t len = sizeof(peer);
      ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
      if (n < 0) {
        // The socket is drained; go back to poll.
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno != EINTR) base::Logf("Syslog: [ERROR] UDP read error: {}", Errno(errno));
        continue;
      }
      HandleMessage(std::string_view(buf.data(), static_cast<size_t>(n)), Source(peer));
    }
  }
  close(fd);
}

void Server::ListenTCP(std::stop_token stop, int listener) {
  struct Conn {
    std::string source;
    std::string buf;
  };
  // Each accepted descriptor maps to its peer text and the unfinished tail of its stream.
  std::unordered_map<int, Conn> conns;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  auto watch = [&](int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    return epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  auto drop = [&](int fd) {
    epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    conns.erase(fd);
    // open_connections_ mirrors the table's size for GetCounts.
    open_connections_ = conns.size();
  };
  int64_t last_limit_warning = 0;
  bool warned = false;
  if (ep < 0 || !watch(listener) || !watch(wake_fd_)) {
    base::Logf("Syslog: [ERROR] Failed to start TCP listener: epoll: {}", Errno(errno));
    if (ep >= 0) close(ep);
    close(listener);
    return;
  }

  // Lines are handled in the order they arrive; a connection gives way to
  // the others after each read, so one busy node cannot starve the rest.
  auto read_conn = [&](int fd) {
    Conn& c = conns[fd];
    char chunk[16384];
    // One read per readiness event. epoll is level-triggered here (EPOLLIN without EPOLLET), so
    // data left unread reports the descriptor again on the next wait.
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      base::Logf("Syslog: [ERROR] TCP read error from {}: {}", c.source, Errno(errno));
      return drop(fd);
    }
    if (n == 0) {
      // At end of stream a last line without a newline is still handled, unless the server is
      // stopping.
      if (!c.buf.empty() && !stop.stop_requested()) {
        if (c.buf.back() == '\r') c.buf.pop_back();
        HandleMessage(c.buf, c.source);
      }
      return drop(fd);
    }
    c.buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; !stop.stop_requested() && (nl = c.buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      // A line counts with its newline. With max_line 10, nine characters plus '\n' pass, while
      // ten plus '\n' break out here and the check below drops the connection.
      if (nl - start + 1 > opts_.max_line) break;
      size_t end = nl > start && c.buf[nl - 1] == '\r' ? nl - 1 : nl;
      HandleMessage(std::string_view(c.buf).substr(start, end - start), c.source);
    }
    // Handled lines are removed and a partial line waits for the next read; after a stop request
    // the remaining lines are not handled.
    c.buf.erase(0, start);
    // What is left cannot end within the limit: no line end in its first
    // max_line bytes.
    size_t line_end = c.buf.find('\n');
    // With no newline yet, a tail already max_line long would need at least max_line + 1 bytes
    // with its newline, so it is dropped now rather than buffered further.
    if (line_end == std::string::npos ? c.buf.size() >= opts_.max_line : line_end + 1 > opts_.max_line) {
      base::Logf("Syslog: [ERROR] TCP read error from {}: line too long", c.source);
      drop(fd);
    }
  };

  epoll_event events[64];
  while (!stop.stop_requested()) {
    int n = epoll_wait(ep, events, 64, 1000);
    if (n < 0 && errno != EINTR) {
      base::Logf("Syslog: [ERROR] TCP accept error: {}", Errno(errno));
      continue;
    }
    for (int i = 0; i < n && !stop.stop_requested(); ++i) {
      int fd = events[i].data.fd;
      // Wake-up: the rest of this batch is skipped and the loop condition then sees the stop.
      if (fd == wake_fd_) break;
      if (fd != listener) {
        // A descriptor dropped earlier in this batch is skipped.
        if (conns.contains(fd)) read_conn(fd);
        continue;
      }
      // Accept until the backlog is empty, since one readiness event may stand for several
      // connections.
      for (;;) {
        sockaddr_storage peer{};
        socklen_t len = sizeof(peer);
        int c = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) {
          if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
            base::Logf("Syslog: [ERROR] TCP accept error: {}", Errno(errno));
          break;
        }
        std::string source = Source(peer);
        // Refused when the table is full or the new descriptor cannot be watched.
        if (conns.size() >= opts_.max_connections || !watch(c)) {
          // Counted and told before the peer can see the close.
          ++connections_refused_;
          int64_t now = opts_.clock();
          // The first refusal is always logged; later ones at most once per warn_interval.
          if (!warned || now - last_limit_warning >= opts_.warn_interval.count()) {
            warned = true;
            last_limit_warning = now;
            base::Logf("Syslog: [WARN] Connection limit of {} reached, refusing {}", opts_.max_connections, source);
          }
          close(c);
          continue;
        }
        conns[c] = Conn{std::move(source), {}};
        open_connections_ = conns.size();
      }
    }
  }
  for (auto& [fd, c] : conns) close(fd);
  open_connections_ = 0;
  close(listener);
  close(ep);
}

void Server::HandleMessage(std::string_view data, const std::string& source) {
  auto started = std::chrono::steady_clock::now();
  // The clock gives the time of receipt used for records without a readable stamp.
  auto m = parser_.Parse(data, opts_.clock());
  if (!m) return;
  std::optional<ServerInfo> node;
  // A missing token is refused without a look-up. A cached token is accepted even from an address
  // over its failure limit. Only then does the limit prevent a database look-up, and only a failed
  // look-up counts against the sender's address.
  if (m->Token.empty()) {
    LogInvalidToken(source, "no token provided");
  } else if (node = CachedToken(m->Token); node) {
  } else if (TooManyFailures(source)) {
    // Tried nothing: a source that keeps guessing costs no more look-ups.
    LogInvalidToken(source, "too many invalid tokens");
  } else if (node = ValidateToken(m->Token); !node) {
    NoteFailure(source);
    LogInvalidToken(source, "invalid token");
  }
  if (!node) {
    ++refused_;
    return;
  }
  // Cleared before the record is queued or published, so neither the writer nor the live event
  // carries the token.
  m->Token.clear();
  m->ServerID = node->ID;
  // The token speaks for one node: a record is that node's, whatever host
  // name its header claims.
  m->Hostname = node->Hostname;
  // Copied first because the move hands m to the writer.
  Message published = *m;
  writer_.Queue(std::move(*m));
  ++accepted_;
  Publish(published, *node);
  int64_t took =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
  // Raises slowest_ns_ to took unless a larger value is already stored; a failed exchange reloads
  // seen and the loop tries again.
  for (int64_t seen = slowest_ns_.load(); took > seen && !slowest_ns_.compare_exchange_weak(seen, took);) {
  }
}

void Server::Publish(const Message& m, const ServerInfo& node) {
  // Copied under the lock and called outside it, so a slow broadcast never holds broadcast_mu_ and
  // does not block SetBroadcaster.
  BroadcastFunc f;
  {
    std::lock_guard lock(broadcast_mu_);
    f = broadcast_;
  }
  if (!f) return;
  // Streams opened for every node, and those opened for this one.
  boost::json::value entry = LogEntry(m);
  f("syslog", entry, "syslog");
  f("syslog", entry, "syslog:" + node.Hostname);
}

std::optional<ServerInfo> Server::CachedToken(const std::string& token) {
  std::shared_lock lock(token_mu_);
  auto it = tokens_.find(token);
  auto at = token_times_.find(token);
  // Both maps must hold the token, and the entry is served only while younger than token_ttl.
  if (it != tokens_.end() && at != token_times_.end() && opts_.clock() - at->second < opts_.token_ttl.count())
    return it->second;
  return std::nullopt;
}

std::optional<ServerInfo> Server::ValidateToken(const std::string& token) {
  // Checked again: another thread may have cached the token since HandleMessage looked.
  if (auto cached = CachedToken(token)) return cached;
  // Taken before the database work, so the cache age counts from the start of the look-up.
  int64_t now = opts_.clock();
  // The node's host name comes from the token itself; a token it cannot be read from is logged and
  // refused.
  auto host = TokenHostname(token);
  if (!host) {
    base::Logf("Syslog: {}", host.error().message());
    return std::nullopt;
  }
  auto rows = db::Query("SELECT id, secret, hostname FROM nodes WHERE hostname = ?", *host);
  if (!rows || rows->rows.empty()) {
    base::Logf("Syslog: unknown server {} in token validation", *host);
    return std::nullopt;
  }
  const auto& row = rows->rows.front();
  // A row with unexpected types or an empty secret is refused without a log line.
  if (row[0].kind() != db::Value::Kind::kInt || row[1].kind() != db::Value::Kind::kText ||
      row[2].kind() != db::Value::Kind::kText || row[1].Text().empty())
    return std::nullopt;
  const std::string& stored = row[1].Text();
  auto match = MatchStoredToken(token, stored, opts_.encryption_key ? opts_.encryption_key() : "");
  if (match == TokenMatch::kNo) return std::nullopt;
  // The update also matches the old secret, so a secret changed meanwhile is not overwritten. A
  // failed rewrite is only logged, and the token is still accepted.
  if (match == TokenMatch::kYesRewrite) {
    // Kept from now on in the form that is cheap to check; the node sends
    // on with the token it has.
    if (auto r = db::Exec("UPDATE nodes SET secret = ? WHERE id = ? AND secret = ?", StoredTokenForm(token),
                          row[0].Int(), stored);
        !r)
      base::Logf("Syslog: could not rewrite the secret of {}: {}", *host, r.error().message());
  }
  ServerInfo info{row[0].Int(), row[2].Text()};
  std::unique_lock lock(token_mu_);
  // The cache is kept bounded by emptying it whole when full, not by evicting single entries.
  if (tokens_.size() >= opts_.max_cached_tokens) {
    tokens_.clear();
    token_times_.clear();
  }
  tokens_[token] = info;
  token_times_[token] = now;
  return info;
}

namespace {

// The address of an "address:port" source: a sender's ports change with
// every connection, its address does not.
std::string_view SourceAddress(std::string_view source) {
  // Cut at the last colon, which also suits the bracketed IPv6 form; a text with no colon is
  // returned whole.
  size_t colon = source.rfind(':');
  return colon == std::string_view::npos ? source : source.substr(0, colon);
}

}  // namespace

bool Server::TooManyFailures(const std::string& source) {
  int64_t now = opts_.clock();
  std::lock_guard lock(source_mu_);
  auto it = failures_.find(SourceAddress(source));
  // True only while the window begun at the first failure is open and at least max_failures are
  // counted. With max_failures 5, the fifth recorded failure makes the sixth attempt skip the
  // look-up.
  return it != failures_.end() && now - it->second.since < opts_.failure_window.count() &&
         it->second.count >= opts_.max_failures;
}

void Server::NoteFailure(const std::string& source) {
  int64_t now = opts_.clock();
  std::lock_guard lock(source_mu_);
  auto it = failures_.find(SourceAddress(source));
  if (it == failures_.end()) it = failures_.emplace(std::string(SourceAddress(source)), Failures{now, 0}).first;
  // Fixed window from the first failure: once it has passed, the count restarts with this failure.
  if (now - it->second.since >= opts_.failure_window.count()) it->second = {now, 0};
  ++it->second.count;
}

void Server::LogInvalidToken(const std::string& source, const std::string& reason) {
  int64_t now = opts_.clock();
  {
    std::lock_guard lock(source_mu_);
    // Keyed by the full source with its port, unlike the failure count. A source is warned about
    // at most once per warn_interval, and a gap exactly equal to it is still suppressed.
    auto it = invalid_sources_.find(source);
    if (it != invalid_sources_.end() && now - it->second <= opts_.warn_interval.count()) return;
    invalid_sources_[source] = now;
  }
  base::Logf("Syslog: [WARN] Invalid message from {}: {}", source, reason);
}

void Server::CleanupCaches() {
  int64_t now = opts_.clock();
  {
    std::unique_lock lock(token_mu_);
    for (auto it = token_times_.begin(); it != token_times_.end();) {
      // Entries past token_ttl are no longer served by CachedToken but are erased only after
      // token_expiry, from both maps together.
      if (now - it->second > opts_.token_expiry.count()) {
        tokens_.erase(it->first);
        it = token_times_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::lock_guard lock(source_mu_);
  // Failures are removed once their window has closed, the same test NoteFailure uses to restart a
  // count.
  std::erase_if(invalid_sources_, [&](const auto& e) { return now - e.second > opts_.source_expiry.count(); });
  std::erase_if(failures_, [&](const auto& e) { return now - e.second.since >= opts_.failure_window.count(); });
}

void Server::CleanLoop(std::stop_token stop) {
  std::unique_lock lock(clean_mu_);
  for (;;) {
    // The predicate is always false, so the wait ends only on timeout or a stop request, which
    // wait_for with a stop_token also wakes on.
    clean_cv_.wait_for(lock, stop, opts_.cleanup_interval, [] { return false; });
    if (stop.stop_requested()) return;
    // clean_mu_ is released during cleanup; CleanupCaches takes its own locks.
    lock.unlock();
    CleanupCaches();
    lock.lock();
  }
}

Server::Counts Server::GetCounts() const {
  // Each counter is loaded on its own, so the values together are not one consistent snapshot.
  return {accepted_.load(), refused_.load(), connections_refused_.load(), open_connections_.load(), slowest_ns_.load()};
}

size_t Server::CachedTokens() {
  std::shared_lock lock(token_mu_);
  return tokens_.size();
}

Server& GetServer() {
  static Server* s = new Server();  // never destroyed: log lines are queued on it until exit
  return *s;
}

}  // namespace syslog
