#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/net/internal.h"
#include "pkg/net/proxy.h"

namespace net {

struct UpstreamPool::State {
  struct Idle {
    int fd;
    Clock::time_point since;
  };
  explicit State(UpstreamPoolOptions o) : opts(o) {}
  ~State() {
    for (auto& [key, list] : idle)
      for (auto& i : list) ::close(i.fd);
  }
  // Closes what has been idle too long; under mu.
  void Expire(Clock::time_point now) {
    for (auto it = idle.begin(); it != idle.end();) {
      auto& list = it->second;
      // Oldest first: the list is kept in the order connections came back.
      size_t n = 0;
      while (n < list.size() && now - list[n].since >= opts.idle_timeout) ::close(list[n++].fd);
      list.erase(list.begin(), list.begin() + long(n));
      count -= n;
      it = list.empty() ? idle.erase(it) : std::next(it);
    }
  }

  const UpstreamPoolOptions opts;
  mutable std::mutex mu;
  std::map<std::string, std::vector<Idle>> idle;
  size_t count = 0;
  // Kept on the loops (internal::LoopUpstreams), for Idle().
  std::atomic<size_t> on_loops{0};
};

namespace {

// An idle upstream that closed (or sent something unasked) is no use: one
// peek tells, without waiting.
bool StillOpen(int fd) {
  char c;
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// Idle connections are closed on time even when no request comes to take
// them: a timer on the client loop, which ends once the pool is gone.
void ScheduleExpiry(std::weak_ptr<UpstreamPool::State> weak, std::chrono::milliseconds every) {
  auto t = std::make_shared<asio::steady_timer>(internal::ClientContext(), every);
  t->async_wait([weak, every, t](beast::error_code ec) {
    auto st = weak.lock();
    if (ec || !st) return;
    {
      std::lock_guard l(st->mu);
      st->Expire(Clock::now());
    }
    ScheduleExpiry(weak, every);
  });
}

std::chrono::milliseconds ExpiryPeriod(const UpstreamPoolOptions& o) {
  return std::clamp(o.idle_timeout / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

}  // namespace

namespace internal {

LoopUpstreams::~LoopUpstreams() { shutdown(); }

void LoopUpstreams::shutdown() {
  for (auto& [key, gs] : groups_)
    for (auto& g : gs) g.pool->on_loops -= g.idle.size();
  // Closed while the loop's reactor still knows them.
  groups_.clear();
  timer_.reset();
}

LoopUpstreams& LoopUpstreams::Of(const asio::any_io_executor& ex) {
  return asio::use_service<LoopUpstreams>(asio::query(ex, asio::execution::context));
}

std::optional<tcp::socket> LoopUpstreams::Take(const asio::any_io_executor& ex, UpstreamPool& pool,
                                               const std::string& key) {
  auto& self = Of(ex);
  auto it = self.groups_.find(key);
  if (it == self.groups_.end()) return std::nullopt;
  std::optional<tcp::socket> out;
  for (auto& g : it->second) {
    if (g.pool != pool.st_) continue;
    auto now = Clock::now();
    // Newest first, as in the pool. An empty group stays until the timer
    // looks: a busy upstream would otherwise make it anew on every request.
    while (!g.idle.empty() && !out) {
      Idle i = std::move(g.idle.back());
      g.idle.pop_back();
      g.pool->on_loops--;
      if (now - i.since < g.pool->opts.idle_timeout && StillOpen(i.sock.native_handle())) out.emplace(std::move(i.sock));
    }
    break;
  }
  return out;
}

void LoopUpstreams::Put(const asio::any_io_executor& ex, UpstreamPool& pool, const std::string& key, tcp::socket s) {
  auto& self = Of(ex);
  auto& gs = self.groups_[key];
  Group* g = nullptr;
  for (auto& c : gs)
    if (c.pool == pool.st_) g = &c;
  if (!g) g = &gs.emplace_back(Group{pool.st_, {}});
  if (g->idle.size() >= pool.st_->opts.max_idle_per_upstream) {
    beast::error_code ec;
    s.close(ec);
    return;
  }
  g->idle.push_back({std::move(s), Clock::now()});
  pool.st_->on_loops++;
  self.Arm(ex, ExpiryPeriod(pool.st_->opts));
}

void LoopUpstreams::Arm(const asio::any_io_executor& ex, std::chrono::milliseconds every) {
  if (armed_) return;
  if (!timer_) timer_.emplace(ex);
  armed_ = true;
  timer_->expires_after(every);
  // The service outlives the wait: its shutdown drops the timer before the
  // loop's own services go, and a dropped wait is never run.
  timer_->async_wait([this, ex](beast::error_code ec) {
    if (ec) return;
    armed_ = false;
    Expire(Clock::now());
    if (groups_.empty()) return;
    auto next = std::chrono::milliseconds(1000);
    for (auto& [key, gs] : groups_)
      for (auto& g : gs) next = std::min(next, ExpiryPeriod(g.pool->opts));
    Arm(ex, next);
  });
}

void LoopUpstreams::Expire(Clock::time_point now) {
  for (auto it = groups_.begin(); it != groups_.end();) {
    auto& gs = it->second;
    for (auto g = gs.begin(); g != gs.end();) {
      size_t n = 0;
      while (n < g->idle.size() && now - g->idle[n].since >= g->pool->opts.idle_timeout) n++;
      g->pool->on_loops -= n;
      g->idle.erase(g->idle.begin(), g->idle.begin() + long(n));
      g = g->idle.empty() ? gs.erase(g) : std::next(g);
    }
    it = gs.empty() ? groups_.erase(it) : std::next(it);
  }
}

}  // namespace internal

UpstreamPool::UpstreamPool(UpstreamPoolOptions opts) : st_(std::make_shared<State>(opts)) {
  ScheduleExpiry(st_, ExpiryPeriod(opts));
}

UpstreamPool::~UpstreamPool() = default;

int UpstreamPool::Take(const std::string& key) {
  std::vector<int> stale;
  int fd = -1;
  {
    std::lock_guard l(st_->mu);
    auto it = st_->idle.find(key);
    if (it == st_->idle.end()) return -1;
    auto& list = it->second;
    auto now = Clock::now();
    // Newest first: the one least likely to have hit the upstream's own
    // idle limit.
    while (!list.empty() && fd < 0) {
      auto i = list.back();
      list.pop_back();
      st_->count--;
      if (now - i.since < st_->opts.idle_timeout && StillOpen(i.fd))
        fd = i.fd;
      else
        stale.push_back(i.fd);
    }
    if (list.empty()) st_->idle.erase(it);
  }
  for (int s : stale) ::close(s);
  return fd;
}

void UpstreamPool::Put(const std::string& key, int fd) {
  if (fd < 0) return;
  {
    std::lock_guard l(st_->mu);
    auto& list = st_->idle[key];
    if (list.size() < st_->opts.max_idle_per_upstream) {
      list.push_back({fd, Clock::now()});
      st_->count++;
      return;
    }
  }
  ::close(fd);
}

size_t UpstreamPool::Idle() const {
  std::lock_guard l(st_->mu);
  return st_->count + st_->on_loops;
}

std::string UpstreamAddress::Key() const {
  if (!unix_path.empty()) return "unix:" + unix_path;
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return "tcp:[" + h + "]:" + std::to_string(port);
}

}  // namespace net
