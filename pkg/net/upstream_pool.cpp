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

}  // namespace

UpstreamPool::UpstreamPool(UpstreamPoolOptions opts) : st_(std::make_shared<State>(opts)) {
  auto every = std::clamp(opts.idle_timeout / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  ScheduleExpiry(st_, every);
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
  return st_->count;
}

std::string UpstreamAddress::Key() const {
  if (!unix_path.empty()) return "unix:" + unix_path;
  std::string h = host;
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return "tcp:[" + h + "]:" + std::to_string(port);
}

}  // namespace net
