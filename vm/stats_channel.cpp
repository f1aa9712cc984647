/*
 * Keeps one WebSocket to the panel's stats endpoint and applies the fast-poll requests it
 * receives. Connect runs on a worker thread started by StartConnect. An atomic flag admits one
 * attempt or connection at a time, and attempt_done_ signals when an attempt ends. On success a
 * second worker reads control messages until the socket fails, then marks the connection ended and
 * wakes any waiters on wake_cv_. Writers, CloseNormal and the destructor reach the socket through
 * handle_ under conn_mu_; worker threads are kept in workers_ and joined once finished or at
 * destruction.
 */
#include "vm/stats_channel.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/base/log.h"
#include "pkg/net/websocket.h"
#include "vm/output.h"
#include "vm/stats_parse.h"

namespace vm {

// Shared by the reader thread and handle_; ended is set under wake_mu_, so a waiter checking it
// cannot miss the notify.
struct StatsChannel::Conn {
  std::shared_ptr<net::WebSocket> ws;
  std::atomic<bool> ended{false};
  bool woke = false;  // under wake_mu_: the sender has seen the end
};

StatsChannel::StatsChannel(Agent& agent, StatsChannelOptions o) : agent_(agent), o_(std::move(o)) {}

StatsChannel::~StatsChannel() {
  {
    std::lock_guard l(conn_mu_);
    // Aborting first makes a blocked Read in the reader fail, so the reader's thread can end and
    // be joined.
    if (handle_) handle_->ws->Abort();
  }
  std::vector<Worker> w;
  {
    std::lock_guard l(workers_mu_);
    // Workers are joined outside workers_mu_, because a running Connect takes that lock to add its
    // reader.
    w.swap(workers_);
  }
  for (auto& x : w) x.t.join();
}

// The caller holds workers_mu_. Only threads that have set done are joined, so this never blocks
// on a running worker.
void StatsChannel::ReapLocked() {
  std::erase_if(workers_, [](Worker& w) {
    if (!w.done->load()) return false;
    w.t.join();
    return true;
  });
}

void StatsChannel::StartConnect() {
  std::lock_guard l(workers_mu_);
  ReapLocked();
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back({std::thread([this, done] {
                        Connect();
                        done->store(true);
                      }),
                      done});
}

// True when an attempt signalled within limit, whether it succeeded or failed.
bool StatsChannel::WaitAttempt(std::chrono::milliseconds limit) { return attempt_done_.ReceiveFor(limit).has_value(); }

void StatsChannel::Connect() {
  int idle = 0;
  // Moves the flag from 0 to 1; any other value means an attempt or a connection already holds it.
  if (!flag_.compare_exchange_strong(idle, 1)) {
    base::Logf("[WARN] Unable to connect - connection already established or in progress");
    return;
  }
  // A failed creation shows in the change of directory that follows.
  std::error_code ec;
  if (!std::filesystem::exists(o_.spool_dir, ec)) {
    // Mode 0700 is applied only when the folder is created here.
    std::filesystem::create_directories(o_.spool_dir, ec);
    ::chmod(o_.spool_dir.c_str(), 0700);
  }
  if (::chdir(o_.spool_dir.c_str()) != 0) Error("Failed to change directory to " + o_.spool_dir);

  const std::string url = "wss://" + agent_.domain + ":" + agent_.port_https + "/stats";
  base::Logf("connecting to {}", url);
  net::WsDialOptions d;
  // Read at every attempt: the node setup may have replaced the token.
  d.headers.Set("X-Tavrinx-Hostname", agent_.config.Get("phy_hostname"));
  d.headers.Set("X-Tavrinx-Stats-Token", agent_.config.Get("stats_token"));
  d.subprotocols = {"vm-stats"};
  d.timeout = o_.dial_limit;
  auto ws = net::DialWebSocket(url, d);
  if (!ws) {
    base::Logf("[WARN] Unable to connect: {}", ws.error().message());
    // Resets the flag so a later attempt can start, then signals that this attempt has ended.
    flag_.store(0);
    attempt_done_.TrySend(0);
    return;
  }

  auto c = std::make_shared<Conn>();
  c->ws = std::move(*ws);
  {
    std::lock_guard l(conn_mu_);
    handle_ = c;
  }
  // Each ping or pong pushes the read deadline forward through the control handler; without them,
  // Read fails after read_limit.
  c->ws->SetReadDeadline(std::chrono::steady_clock::now() + o_.read_limit);
  // The session answers pings itself; both kinds keep the connection alive.
  std::weak_ptr<net::WebSocket> weak = c->ws;
  // The handler holds the socket weakly, since the socket owns the handler and a strong reference
  // would keep both alive.
  c->ws->SetControlHandler([weak, limit = o_.read_limit](const std::string&, const std::string&) {
    if (auto ws = weak.lock()) ws->SetReadDeadline(std::chrono::steady_clock::now() + limit);
  });
  {
    std::lock_guard l(workers_mu_);
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, c, done] {
                          ReadLoop(c);
                          done->store(true);
                        }),
                        done});
  }
  // Signalled only after the reader is registered, so a waiter sees a connection that is already
  // being read.
  attempt_done_.TrySend(0);
  base::Logf("websocket connected");
}

void StatsChannel::ReadLoop(std::shared_ptr<Conn> c) {
  for (;;) {
    auto m = c->ws->Read();
    if (!m) {
      base::Logf("read: {}", m.error().message());
      break;
    }
    HandleControlMessage(m->data);
  }
  {
    std::lock_guard l(wake_mu_);
    c->ended.store(true);
  }
  wake_cv_.notify_all();
}

// The caller holds wake_mu_, which guards woke; this returns true once per ended connection, so
// each reader end is reported only once.
bool StatsChannel::TakeReaderEndLocked() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard l(conn_mu_);
    c = handle_;
  }
  if (!c || !c->ended.load() || c->woke) return false;
  c->woke = true;
  return true;
}

void StatsChannel::Wake() {
  { std::lock_guard l(wake_mu_); }
  wake_cv_.notify_all();
}

void StatsChannel::Disconnected() {
  int up = 1;
  // Only a flag of 1 moves to 0, so a second call does nothing.
  if (!flag_.compare_exchange_strong(up, 0)) return;
  base::Logf("websocket disconnected");
  {
    std::lock_guard l(conn_mu_);
    if (handle_) handle_->ws->Abort();
  }
  (void)attempt_done_.TryReceive();
}

bool StatsChannel::HasHandle() {
  std::lock_guard l(conn_mu_);
  return handle_ != nullptr;
}

base::Status StatsChannel::WriteFrame(std::string_view frame) {
  std::lock_guard l(conn_mu_);
  if (!handle_) return base::Fail("not connected");
  // Holding conn_mu_ through the write keeps frames from concurrent senders whole.
  return handle_->ws->Write(frame, net::MessageType::kBinary);
}

bool StatsChannel::CloseNormal(std::chrono::milliseconds limit) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard l(conn_mu_);
    if (handle_) {
      // A close frame that fails to send returns false without waiting.
      if (auto s = handle_->ws->Close(net::kCloseNormal); !s) {
        base::Logf("write close: {}", s.error().message());
        return false;
      }
      c = handle_;
    }
  }
  if (!c) return true;
  std::unique_lock l(wake_mu_);
  // Waits up to limit for the reader to see the end, and returns true whether or not it ended in
  // time.
  wake_cv_.wait_for(l, limit, [&] { return c->ended.load(); });
  return true;
}

void StatsChannel::HandleControlMessage(std::string_view payload) {
  auto parsed = ParseControlMessage(payload);
  if (!parsed) {
    base::Logf("[WARN] Failed to parse control message: {}", parsed.error().message());
    return;
  }
  const ControlMessage& m = *parsed;
  std::lock_guard l(agent_.fast_poll_mu);
  if (m.Type == "fast_poll") {
    // An empty name or an interval below 1 is ignored, and message types other than these two
    // change nothing.
    if (m.VM.empty() || m.Interval < 1) return;
    // A repeated request replaces the entry and restarts its lifetime.
    agent_.fast_poll[m.VM] = FastPollConfig{m.Interval, std::chrono::system_clock::now() + o_.fast_poll_life};
    base::Logf("Fast poll enabled for VM {} (every {}s)", m.VM, m.Interval);
  } else if (m.Type == "stop_poll") {
    if (m.VM.empty()) return;
    agent_.fast_poll.erase(m.VM);
    base::Logf("Fast poll disabled for VM {}", m.VM);
  }
}

std::map<std::string, int64_t> StatsChannel::GetFastPollVMs() {
  std::map<std::string, int64_t> out;
  const auto now = std::chrono::system_clock::now();
  std::lock_guard l(agent_.fast_poll_mu);
  for (auto it = agent_.fast_poll.begin(); it != agent_.fast_poll.end();) {
    // Expired entries are removed as they are found, and the rest are returned with their
    // intervals.
    if (now > it->second.ExpiresAt) {
      base::Logf("Fast poll expired for VM {}", it->first);
      it = agent_.fast_poll.erase(it);
    } else {
      out[it->first] = it->second.Interval;
      ++it;
    }
  }
  return out;
}

}  // namespace vm
