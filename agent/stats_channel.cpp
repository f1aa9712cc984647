/*
 * Owns the one WebSocket to the panel and the threads around it. StartConnect runs Connect on a
 * worker thread. Connect claims the flag, creates and enters the spool directory, and dials wss,
 * tunnelling through an HTTP CONNECT proxy when the environment names one. It then publishes the
 * handle, starts a ReadLoop worker and posts the attempt signal. ReadLoop turns control messages
 * into fast-poll entries in the agent's map. When the reader ends it wakes the sender, whose
 * WaitReaderEnd takes each end once; Disconnected then drops the flag and aborts the socket.
 */
#include "agent/stats_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "agent/output.h"
#include "agent/sock.h"
#include "pkg/agentwire/agentwire.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/net/websocket.h"

namespace vm {
namespace {

// The upper-case name wins; a variable set to the empty string counts as unset, so the lower-case
// one is used then.
std::string Env(const char* upper, const char* lower) {
  for (const char* n : {upper, lower})
    if (const char* v = std::getenv(n); v && *v) return v;
  return "";
}

// NO_PROXY: "*", or names and domain suffixes ("example.com" and
// ".example.com" both cover "a.example.com"), each optionally with a port.
bool Exempt(const std::string& host, const std::string& port) {
  // NO_PROXY "Example.com:443" exempts host "a.example.com" on port 443 but not on 8443. An entry
  // holding ']' is an IPv6 literal, so its colons are not read as a port separator.
  for (std::string e : base::Split(Env("NO_PROXY", "no_proxy"), ",")) {
    e = base::ToLower(base::Trim(e));
    if (e.empty()) continue;
    if (e == "*") return true;
    if (auto c = e.rfind(':'); c != std::string::npos && e.find(']') == std::string::npos) {
      if (e.substr(c + 1) != port) continue;
      e.resize(c);
    }
    if (e.starts_with(".")) e.erase(0, 1);
    const std::string h = base::ToLower(host);
    if (h == e || h.ends_with("." + e)) return true;
  }
  return false;
}

// A tunnel to host:port through the HTTP proxy of the environment, or
// nullopt when none applies.
std::optional<net::Dialer> ProxyDialer(const std::string& host, const std::string& port,
                                       std::chrono::milliseconds limit) {
  std::string proxy = Env("HTTPS_PROXY", "https_proxy");
  // No proxy or an exempt host leaves the WebSocket dialer unset.
  if (proxy.empty() || Exempt(host, port)) return std::nullopt;
  return [=]() -> base::Result<int> {
    std::string rest = proxy;
    if (auto at = rest.find("://"); at != std::string::npos) {
      if (base::ToLower(rest.substr(0, at)) != "http")
        return base::Fail("proxy {}: only http proxies are supported", proxy);
      rest.erase(0, at + 3);
    }
    rest = rest.substr(0, rest.find('/'));
    std::string auth;
    if (auto at = rest.rfind('@'); at != std::string::npos) {
      auth = "Proxy-Authorization: Basic " + base::Base64Encode(rest.substr(0, at)) + "\r\n";
      rest.erase(0, at + 1);
    }
    std::string phost = rest, pport = "80";
    if (auto c = rest.rfind(':'); c != std::string::npos && rest.find(']', c) == std::string::npos) {
      phost = rest.substr(0, c);
      pport = rest.substr(c + 1);
    }
    if (phost.size() > 1 && phost.front() == '[') phost = phost.substr(1, phost.size() - 2);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The TCP dial gets the whole limit; the CONNECT exchange then uses what remains, never less
    // than 1 ms.
    auto left = [&] {
      return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        deadline - std::chrono::steady_clock::now()));
    };
    auto fd = net::DialTCP(phost, uint16_t(std::atoi(pport.c_str())), limit);
    if (!fd) return base::Fail("proxy {}: {}", rest, fd.error().message());
    ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
    // An IPv6 target is bracketed, so "::1" with port 443 gives "[::1]:443".
    const std::string target = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
    const std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" + auth + "\r\n";
    std::string head;
    bool ok = WriteWithin(*fd, req, left());
    while (ok && head.find("\r\n\r\n") == std::string::npos) {
      // Byte by byte: what follows the answer's head is the server's.
      char c;
      if (WaitFor(*fd, POLLIN, left()) <= 0 || ::read(*fd, &c, 1) != 1)
        ok = false;
      else
        head += c;
    }
    if (!ok) {
      ::close(*fd);
      return base::Fail("proxy {}: no answer to CONNECT", rest);
    }
    // Only a 200 status accepts the tunnel; otherwise the status line, without its CR LF, becomes
    // the error text.
    if (!head.starts_with("HTTP/1.1 200") && !head.starts_with("HTTP/1.0 200")) {
      ::close(*fd);
      return base::Fail("proxy {}: {}", rest, head.substr(0, head.find('\r')));
    }
    return *fd;
  };
}

}  // namespace

// One connection's state, shared by the handle, its reader thread and CloseNormal; Disconnected
// aborts it but leaves it as the handle.
struct StatsChannel::Conn {
  std::shared_ptr<net::WebSocket> ws;
  // Set by the reader under wake_mu_, so a waiter cannot miss the notify between checking and
  // sleeping.
  std::atomic<bool> ended{false};
  bool woke = false;  // under wake_mu_: the sender has seen the end
};

StatsChannel::StatsChannel(Agent& agent, StatsChannelOptions o) : agent_(agent), o_(std::move(o)) {}

// Aborting the socket makes the reader's blocked Read return so its thread can finish. The workers
// are moved out under the lock and joined outside it, so a finishing Connect can still take
// workers_mu_.
StatsChannel::~StatsChannel() {
  {
    std::lock_guard l(conn_mu_);
    if (handle_) handle_->ws->Abort();
  }
  std::vector<Worker> w;
  {
    std::lock_guard l(workers_mu_);
    w.swap(workers_);
  }
  for (auto& x : w) x.t.join();
}

// The caller holds workers_mu_. Only threads that have set done are joined and dropped, so this
// never blocks on a running attempt or reader.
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

// True only when a signal arrives within the limit; a timeout leaves any attempt running.
bool StatsChannel::WaitAttempt(std::chrono::milliseconds limit) { return attempt_done_.ReceiveFor(limit).has_value(); }

void StatsChannel::Connect() {
  int idle = 0;
  // Claims the flag from 0 to 1. Any other value returns without posting the attempt signal.
  if (!flag_.compare_exchange_strong(idle, 1)) {
    base::Logf("[WARN] Unable to connect - connection already established or in progress");
    return;
  }
  // A failed creation shows in the change of directory that follows.
  std::error_code ec;
  if (!std::filesystem::exists(o_.spool_dir, ec)) {
    std::string at;
    for (const auto& part : std::filesystem::path(o_.spool_dir)) {
      at = (std::filesystem::path(at) / part).string();
      ::mkdir(at.c_str(), 0700);
    }
  }
  // The spool directory becomes the working directory of the whole process.
  if (::chdir(o_.spool_dir.c_str()) != 0) Error("Failed to change directory to " + o_.spool_dir);

  const std::string url = "wss://" + agent_.domain + ":" + agent_.port_https + "/stats";
  base::Logf("connecting to {}", url);
  net::WsDialOptions d;
  // Read at every attempt: the node setup may have replaced the token.
  d.headers.Set("X-Tavrinx-Hostname", agent_.config.Get("phy_hostname"));
  d.headers.Set("X-Tavrinx-Stats-Token", agent_.config.Get("stats_token"));
  d.subprotocols = {"vm-stats"};
  d.timeout = o_.dial_limit;
  if (auto p = ProxyDialer(agent_.domain, agent_.port_https, o_.dial_limit)) d.dialer = std::move(*p);
  auto ws = net::DialWebSocket(url, d);
  // A failed dial resets the flag so a later StartConnect can try again, and still posts the
  // signal so WaitAttempt returns at once.
  if (!ws) {
    base::Logf("[WARN] Unable to connect: {}", ws.error().message());
    flag_.store(0);
    attempt_done_.TrySend(0);
    return;
  }

  auto c = std::make_shared<Conn>();
  c->ws = std::move(*ws);
  {
    std::lock_guard l(conn_mu_);
    // The handle is published before the reader starts and before the signal is posted, so a
    // sender woken by WaitAttempt finds it for WriteFrame.
    handle_ = c;
  }
  // Without ping or pong frames within read_limit, Read fails and the reader ends.
  c->ws->SetReadDeadline(std::chrono::steady_clock::now() + o_.read_limit);
  // The session answers pings itself; both kinds keep the connection alive.
  std::weak_ptr<net::WebSocket> weak = c->ws;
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
  attempt_done_.TrySend(0);
  base::Logf("websocket connected");
}

// Runs until a read fails, whether from a deadline, a close or Abort. The end is recorded under
// wake_mu_ before notify_all, so both WaitReaderEnd and CloseNormal see it.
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

// The caller holds wake_mu_ and conn_mu_ is taken inside it, so CloseNormal releases conn_mu_
// before taking wake_mu_. Setting woke makes each connection's end report true only once.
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
  // Only the change from 1 to 0 acts, so repeated calls log and abort once. The handle is kept, so
  // HasHandle stays true after the first connection. A pending attempt signal is drained, so the
  // next WaitAttempt waits for a new attempt.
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
  // conn_mu_ keeps frames from the sender, the replay and the fast-poll thread from interleaving
  // on one socket.
  std::lock_guard l(conn_mu_);
  if (!handle_) return base::Fail("not connected");
  return handle_->ws->Write(frame, net::MessageType::kBinary);
}

bool StatsChannel::CloseNormal(std::chrono::milliseconds limit) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard l(conn_mu_);
    if (handle_) {
      // The close frame is written under conn_mu_. The wait for the reader to end happens outside
      // that lock, on wake_mu_, and a timeout still returns true.
      if (auto s = handle_->ws->Close(net::kCloseNormal); !s) {
        base::Logf("write close: {}", s.error().message());
        return false;
      }
      c = handle_;
    }
  }
  if (!c) return true;
  std::unique_lock l(wake_mu_);
  wake_cv_.wait_for(l, limit, [&] { return c->ended.load(); });
  return true;
}

// Runs on the reader thread and changes the agent's fast-poll map under the mutex that
// GetFastPollVMs also takes.
void StatsChannel::HandleControlMessage(std::string_view payload) {
  auto parsed = agentwire::DecodeControlMessage(payload);
  if (!parsed) {
    base::Logf("[WARN] Failed to parse control message: {}", parsed.error().message());
    return;
  }
  const agentwire::ControlMessage& m = *parsed;
  std::lock_guard l(agent_.fast_poll_mu);
  if (m.Type == agentwire::kFastPoll) {
    // A request without a name or with an interval below 1 is dropped. A repeated request replaces
    // its entry, pushing expiry to now plus fast_poll_life (300 s by default).
    if (m.VM.empty() || m.Interval < 1) return;
    agent_.fast_poll[m.VM] = FastPollConfig{m.Interval, std::chrono::system_clock::now() + o_.fast_poll_life};
    base::Logf("Fast poll enabled for VM {} (every {}s)", m.VM, m.Interval);
  } else if (m.Type == agentwire::kStopPoll) {
    // A stop without a name is dropped; message types other than these two are ignored without a
    // log.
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
    // Expiry needs now strictly past ExpiresAt: an entry made at t with the 300 s default is still
    // returned at t+300 and removed by the first call after that.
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
