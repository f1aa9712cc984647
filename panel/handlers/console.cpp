#include "panel/handlers/console.h"

#include <openssl/crypto.h>

#include <atomic>
#include <boost/json.hpp>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "panel/handlers/apiv1/json.h"
#include "panel/middleware/remote_addr.h"
#include "panel/services/console/console.h"
#include "panel/services/sshpool/sshpool.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace handlers {
namespace {

// ---- open consoles ---------------------------------------------------------

std::atomic<bool> shutting_down{false};
std::mutex table_mu;
std::map<const void*, CloseFunc>& Table() {
  static auto* table = new std::map<const void*, CloseFunc>();
  return *table;
}

void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

console::Registry& RegistryOf(console::Registry* r) { return r ? *r : console::GetRegistry(); }

// The browser ended the socket in an ordinary way: nothing worth a log line.
bool OrdinaryEnd(const net::WebSocket& ws, const base::Error& err) {
  if (base::Is(err, net::ErrWebSocketClosed)) {
    auto pc = ws.PeerClose();
    if (!pc) return true;
    return pc->code == net::kCloseNormal || pc->code == net::kCloseGoingAway || pc->code == net::kCloseNoStatus;
  }
  const auto& m = err.message();
  return m.find("End of file") != std::string::npos || m.find("end of stream") != std::string::npos;
}

// ---- one VM console ----------------------------------------------------------

// What the output thread, the pinger and the handler share.
struct Relay {
  std::shared_ptr<net::WebSocket> ws;
  std::mutex write_mu;  // the socket's write lock once "connected" went out
  std::mutex mu;
  std::condition_variable cv;
  bool output_done = false;
  std::atomic<bool> cancel{false};

  void Send(std::string_view t, std::string_view d = {}, std::string_view error = {}) {
    std::lock_guard l(write_mu);
    sendPTYMessage(*ws, t, d, error);
  }
  void Stop() {
    cancel = true;
    std::lock_guard l(mu);
    cv.notify_all();
  }
};

void OutputLoop(Relay& relay, ssh::Session& session, const std::string& addr) {
  std::string pending;  // an unfinished UTF-8 sequence from the last read
  std::vector<char> buf(4096);
  for (;;) {
    if (relay.cancel) break;
    auto n = session.Read(ssh::Stream::kStdout, buf.data(), buf.size());
    if (!n || *n == 0) {
      if (relay.cancel) break;
      if (!n)
        base::Logf("[PTY] [{}] SSH stdout error: {}", addr, n.error().message());
      else
        base::Logf("[PTY] [{}] SSH session ended (shell exited)", addr);
      // Whatever is left can never be finished now; the encoder shows it as U+FFFD.
      if (!pending.empty()) relay.Send("d", pending);
      relay.Send("disconnected", {}, "Shell session ended");
      break;
    }
    pending.append(buf.data(), *n);
    size_t ready = CompleteUTF8Prefix(pending);
    if (ready == 0) continue;
    relay.Send("d", std::string_view(pending).substr(0, ready));
    pending.erase(0, ready);
  }
  std::lock_guard l(relay.mu);
  relay.output_done = true;
  relay.cv.notify_all();
}

void PingLoop(Relay& relay, std::chrono::milliseconds interval) {
  std::unique_lock l(relay.mu);
  for (;;) {
    if (relay.cv.wait_for(l, interval, [&] { return relay.output_done || relay.cancel.load(); })) return;
    l.unlock();
    relay.Send("ping");
    l.lock();
  }
}

// One browser message; false when it could not be decoded.
struct PtyMsg {
  std::string t, d;
  int64_t cols = 0, rows = 0;
};

base::Result<PtyMsg> DecodePtyMsg(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return base::Fail("{}", ec.message());
  if (!v.is_object()) return base::Fail("not an object");
  PtyMsg m;
  const auto& o = v.get_object();
  for (const char* key : {"t", "d"}) {
    auto* f = o.if_contains(key);
    if (!f || f->is_null()) continue;
    if (!f->is_string()) return base::Fail("{} is not a string", key);
    (key[0] == 't' ? m.t : m.d) = std::string(f->get_string());
  }
  for (const char* key : {"cols", "rows"}) {
    auto* f = o.if_contains(key);
    if (!f || f->is_null()) continue;
    int64_t n;
    if (f->is_int64())
      n = f->get_int64();
    else if (f->is_uint64() && f->get_uint64() <= INT64_MAX)
      n = static_cast<int64_t>(f->get_uint64());
    else
      return base::Fail("{} is not an integer", key);
    (key[0] == 'c' ? m.cols : m.rows) = n;
  }
  return m;
}

void ServePTY(const ConsoleOptions& opts, net::Request& r, net::ResponseWriter& w) {
  if (shutting_down.load()) return net::Error(w, 503, "Server is shutting down");
  std::string addr = middleware::GetRemoteAddr(r);
  std::string token = r.QueryValue("auth");
  if (!console::ValidToken(token)) {
    base::Logf("[PTY] [{}] Invalid token format", addr);
    return net::Error(w, 400, "Invalid token");
  }
  auto grant = RegistryOf(opts.registry).Consume(token);
  if (!grant) {
    base::Logf("[PTY] [{}] Session error: {}", addr, grant.error().message());
    return net::Error(w, 401, "Session not found or expired");
  }
  auto key = ssh::PrivateKey::Parse(grant->PrivateKey);
  Wipe(grant->PrivateKey);
  if (!key) {
    base::Logf("[PTY] [{}] Failed to parse SSH key: {}", addr, key.error().message());
    return net::Error(w, 500, "Invalid SSH key");
  }

  auto upgraded = w.UpgradeWebSocket(r, net::UpgradeOptions{});
  if (!upgraded) {
    base::Logf("[PTY] [{}] WebSocket upgrade failed: {}", addr, upgraded.error().message());
    return;
  }
  auto ws = std::move(*upgraded);
  auto unregister = registerWebSocket(ws.get(), [ws](std::chrono::steady_clock::time_point) {
    ws->Abort();
    return base::Status{};
  });
  // The table's entry goes last and with it the last reference to the
  // socket: a console in the table is one whose handler still runs.
  auto fail = [&](std::string_view text) {
    sendPTYMessage(*ws, "error", {}, text);
    (void)ws->Close(net::kCloseNormal);
    ws.reset();
    unregister();
  };

  std::string dialled = fmt::format("{}:{}", grant->Host, grant->Port);
  ssh::Config cfg;
  cfg.host = grant->Host;
  cfg.port = std::to_string(grant->Port);
  cfg.user = grant->User;
  cfg.key = std::move(*key);
  cfg.connect_timeout = opts.connect_timeout;
  cfg.host_key_callback = opts.host_key_callback;
  if (!cfg.host_key_callback)
    cfg.host_key_callback = [](const std::string& d, const std::string& p, const ssh::HostKey& k) {
      return sshpool::HostKeyCallbackTOFU(d, p, k);
    };
  auto client = ssh::Client::Dial(std::move(cfg));
  if (!client) {
    base::Logf("[PTY] [{}] SSH connection failed: {}", addr, client.error().message());
    return fail("SSH connection failed: " + client.error().message());
  }
  auto session = (*client)->NewSession();
  if (!session) {
    base::Logf("[PTY] [{}] Failed to create SSH session: {}", addr, session.error().message());
    (*client)->Close();
    return fail("Failed to create session");
  }
  auto close_ssh = [&] {
    (*session)->Close();
    (*client)->Close();
  };
  if (auto st = (*session)->RequestPty("xterm-256color", 80, 24); !st) {
    base::Logf("[PTY] [{}] Failed to request PTY: {}", addr, st.error().message());
    close_ssh();
    return fail("Failed to allocate terminal");
  }
  if (auto st = (*session)->Shell(); !st) {
    base::Logf("[PTY] [{}] Failed to start shell: {}", addr, st.error().message());
    close_ssh();
    return fail("Failed to start shell");
  }
  base::Logf("[PTY] [{}] SSH shell started for {}@{}", addr, grant->User, dialled);
  sendPTYMessage(*ws, "connected");

  Relay relay;
  relay.ws = ws;
  ssh::Session& shell = **session;
  std::jthread output([&] { OutputLoop(relay, shell, addr); });
  std::jthread pinger([&] { PingLoop(relay, opts.ping_interval); });

  for (;;) {
    auto m = ws->Read();
    if (!m) {
      if (!OrdinaryEnd(*ws, m.error()))
        base::Logf("[PTY] [{}] WebSocket read error: {}", addr, m.error().message());
      break;
    }
    if (m->type != net::MessageType::kText) continue;
    auto msg = DecodePtyMsg(m->data);
    if (!msg) {
      base::Logf("[PTY] [{}] Invalid message format: {}", addr, msg.error().message());
      continue;
    }
    if (msg->t == "d") {
      auto bytes = base::Base64Decode(msg->d);
      if (!bytes) {
        base::Logf("[PTY] [{}] Invalid base64 data: {}", addr, "illegal base64 data");
        continue;
      }
      (void)shell.Write(*bytes);
    } else if (msg->t == "resize") {
      if (msg->cols >= 1 && msg->rows >= 1 && msg->cols <= INT_MAX && msg->rows <= INT_MAX)
        if (auto st = shell.WindowChange(static_cast<int>(msg->rows), static_cast<int>(msg->cols)); !st)
          base::Logf("[PTY] [{}] Window resize error: {}", addr, st.error().message());
    } else if (msg->t == "pong") {
    } else {
      base::Logf("[PTY] [{}] Unknown message type: {}", addr, msg->t);
    }
  }

  relay.Stop();
  (void)shell.CloseStdin();
  {
    std::unique_lock l(relay.mu);
    relay.cv.wait_for(l, opts.drain_timeout, [&] { return relay.output_done; });
  }
  // Closing the connection too is what wakes a read that still waits.
  shell.Close();
  (*client)->Close();
  output.join();
  pinger.join();
  (void)ws->Close(net::kCloseNormal);
  relay.ws.reset();
  ws.reset();
  unregister();
}

void ServeConsume(console::Registry& registry, net::Request& r, net::ResponseWriter& w) {
  std::string token = r.QueryValue("token");
  if (token.empty()) return net::Error(w, 400, "Token required");
  auto grant = registry.Consume(token);
  if (!grant) {
    const auto& e = grant.error();
    if (base::Is(e, console::ErrTokenNotFound)) return net::Error(w, 404, "Token not found");
    if (base::Is(e, console::ErrTokenExpired)) return net::Error(w, 410, "Token expired");
    if (base::Is(e, console::ErrTokenAlreadyUsed)) return net::Error(w, 409, "Token already used");
    return net::Error(w, 400, "Invalid token format");
  }
  boost::json::object o;
  o.emplace("host", grant->Host);
  o.emplace("port", grant->Port);
  o.emplace("private_key", base::Base64Encode(grant->PrivateKey));
  o.emplace("user", grant->User);
  Wipe(grant->PrivateKey);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  auto body = apiv1::MarshalJSON(o);
  if (auto* pk = o.if_contains("private_key")) {
    auto& s = pk->get_string();
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  }
  if (!body) {
    base::Logf("[WARN] Console encode failed: {}", body.error().message());
    return;
  }
  (void)w.Write(*body + "\n");
  OPENSSL_cleanse(body->data(), body->size());
}

}  // namespace

// ---- public ------------------------------------------------------------------

net::Handler NewPTYWebSocket(ConsoleOptions options) {
  // Each console holds its own reference: a console outlives the request
  // that opened it and may outlive the handler it came through.
  auto opts = std::make_shared<const ConsoleOptions>(std::move(options));
  return [opts](net::Request& r, net::ResponseWriter& w) {
    auto keep = opts;
    ServePTY(*keep, r, w);
  };
}

void PTYWebSocket(net::Request& r, net::ResponseWriter& w) {
  static const ConsoleOptions defaults;
  ServePTY(defaults, r, w);
}

net::Handler NewInternalConsoleConsume(console::Registry* registry) {
  return [registry](net::Request& r, net::ResponseWriter& w) { ServeConsume(RegistryOf(registry), r, w); };
}

void InternalConsoleConsume(net::Request& r, net::ResponseWriter& w) {
  ServeConsume(console::GetRegistry(), r, w);
}

void sendPTYMessage(net::WebSocket& ws, std::string_view t, std::string_view d, std::string_view error) {
  boost::json::object o;
  o.emplace("t", t);
  if (!d.empty()) o.emplace("d", d);
  if (!error.empty()) o.emplace("error", error);
  auto text = apiv1::MarshalJSON(o);
  if (!text) return;
  if (auto st = ws.Write(*text, net::MessageType::kText); !st)
    base::Logf("[PTY] WriteServerMessage error: {}", st.error().message());
}

std::function<void()> registerWebSocket(const void* conn, CloseFunc close) {
  {
    std::lock_guard l(table_mu);
    // Shutdown sets the flag before it empties the table, so a console that
    // slips in afterwards sees the flag here.
    if (!shutting_down.load()) {
      Table()[conn] = std::move(close);
      return [conn] {
        std::lock_guard l2(table_mu);
        Table().erase(conn);
      };
    }
  }
  if (close) (void)close(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  return [] {};
}

void Shutdown() {
  if (shutting_down.exchange(true)) return;
  std::map<const void*, CloseFunc> open;
  {
    std::lock_guard l(table_mu);
    open.swap(Table());
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (auto& [_, close] : open)
    if (close) (void)close(deadline);
}

bool ShuttingDown() { return shutting_down.load(); }

size_t OpenConsoles() {
  std::lock_guard l(table_mu);
  return Table().size();
}

size_t CompleteUTF8Prefix(std::string_view data) {
  // Look back at most three bytes for the lead byte of the last sequence.
  size_t n = data.size();
  for (size_t back = 1; back <= 3 && back <= n; back++) {
    auto c = static_cast<unsigned char>(data[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: keep looking
    size_t need = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
    if (back >= need) return n;  // the last sequence is complete (or not a sequence at all)
    // Unfinished: hold it back only when what came so far can still become
    // a valid character; otherwise it is garbage and goes out now.
    if (back >= 2) {
      auto c1 = static_cast<unsigned char>(data[n - back + 1]);
      if (c == 0xE0 && c1 < 0xA0) return n;
      if (c == 0xED && c1 > 0x9F) return n;
      if (c == 0xF0 && c1 < 0x90) return n;
      if (c == 0xF4 && c1 > 0x8F) return n;
    }
    return n - back;
  }
  return n;
}

}  // namespace handlers
