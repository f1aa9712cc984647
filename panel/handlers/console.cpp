#include "panel/handlers/console.h"

#include "panel/handlers/console_threads.h"

#include <openssl/crypto.h>

#include <atomic>
#include <boost/json.hpp>
#include <climits>
#include <condition_variable>
#include <deque>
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

// Finished control threads wait here to be joined by the next console that
// opens (or by Shutdown), so none is ever detached.
std::mutex retired_mu;
std::vector<std::thread>& Retired() {
  static auto* v = new std::vector<std::thread>();
  return *v;
}

void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// ---- one VM console ----------------------------------------------------------

// One open console after its shell started. The browser side is read on the
// server's I/O thread (OnMessage/OnClose only queue); the shell is fed and
// pinged by the console's control thread, and read by its output thread, so
// no request worker is held while the console stays open.
struct Console {
  std::string addr;
  std::shared_ptr<net::WebSocket> ws;
  std::shared_ptr<ssh::Client> client;
  std::unique_ptr<ssh::Session> shell;
  std::chrono::milliseconds ping_interval, drain_timeout;
  std::function<void()> unregister;

  std::mutex write_mu;  // the socket's write lock once "connected" went out
  std::atomic<bool> cancel{false};

  std::mutex mu;  // guards what follows
  std::condition_variable cv;
  std::deque<PTYMessage> input;
  size_t input_bytes = 0;
  bool browser_gone = false;
  bool output_done = false;
  std::thread control;  // the control thread's own handle, retired as its last act

  void Send(std::string_view t, std::string_view d = {}, std::string_view error = {}) {
    std::lock_guard l(write_mu);
    SendPTYMessage(*ws, t, d, error);
  }
};

void OutputLoop(Console& c) {
  std::string pending;  // an unfinished UTF-8 sequence from the last read
  std::vector<char> buf(4096);
  for (;;) {
    if (c.cancel) break;
    auto n = c.shell->Read(ssh::Stream::kStdout, buf.data(), buf.size());
    if (!n || *n == 0) {
      if (c.cancel) break;
      if (!n)
        base::Logf("[PTY] [{}] SSH stdout error: {}", c.addr, n.error().message());
      else
        base::Logf("[PTY] [{}] SSH session ended (shell exited)", c.addr);
      // Whatever is left can never be finished now; the encoder shows it as U+FFFD.
      if (!pending.empty()) c.Send("d", pending);
      c.Send("disconnected", {}, "Shell session ended");
      break;
    }
    pending.append(buf.data(), *n);
    size_t ready = CompleteUTF8Prefix(pending);
    if (ready == 0) continue;
    c.Send("d", std::string_view(pending).substr(0, ready));
    pending.erase(0, ready);
  }
  std::lock_guard l(c.mu);
  c.output_done = true;
  c.cv.notify_all();
}

void Apply(Console& c, const PTYMessage& msg) {
  if (msg.t == "d") {
    auto bytes = base::Base64Decode(msg.d);
    if (!bytes) {
      base::Logf("[PTY] [{}] Invalid base64 data: {}", c.addr, "illegal base64 data");
      return;
    }
    (void)c.shell->Write(*bytes);
  } else if (msg.t == "resize") {
    if (msg.cols >= 1 && msg.rows >= 1 && msg.cols <= INT_MAX && msg.rows <= INT_MAX)
      if (auto st = c.shell->WindowChange(static_cast<int>(msg.rows), static_cast<int>(msg.cols)); !st)
        base::Logf("[PTY] [{}] Window resize error: {}", c.addr, st.error().message());
  } else if (msg.t == "pong") {
  } else {
    base::Logf("[PTY] [{}] Unknown message type: {}", c.addr, msg.t);
  }
}

// Feeds the shell what the browser sent and pings the browser until the
// browser side ends; then closes the shell and the socket.
void ControlLoop(const std::shared_ptr<Console>& c) {
  std::jthread output([&] { OutputLoop(*c); });
  auto next_ping = std::chrono::steady_clock::now() + c->ping_interval;
  std::unique_lock l(c->mu);
  for (;;) {
    c->cv.wait_until(l, next_ping, [&] { return !c->input.empty() || c->browser_gone; });
    if (!c->input.empty()) {
      auto batch = std::move(c->input);
      c->input.clear();
      c->input_bytes = 0;
      l.unlock();
      for (const auto& m : batch) Apply(*c, m);
      l.lock();
      continue;
    }
    if (c->browser_gone) break;
    if (std::chrono::steady_clock::now() < next_ping) continue;
    next_ping += c->ping_interval;
    if (c->output_done) continue;
    l.unlock();
    c->Send("ping");
    l.lock();
  }
  c->cancel = true;
  l.unlock();
  (void)c->shell->CloseStdin();
  l.lock();
  c->cv.wait_for(l, c->drain_timeout, [&] { return c->output_done; });
  l.unlock();
  // Closing the connection too is what wakes a read that still waits.
  c->shell->Close();
  c->client->Close();
  output.join();
  // The socket's callbacks may hold the console a little longer; the SSH
  // side goes now, on this thread.
  c->shell.reset();
  c->client.reset();
  (void)c->ws->Close(net::kCloseNormal);
  // The table's entry goes last: a console in the table is one whose
  // threads still run.
  c->unregister();
  l.lock();
  RetireConsoleThread(std::move(c->control));
}

void OnMessage(Console& c, net::WsMessage m) {
  if (m.type != net::MessageType::kText) return;
  auto msg = DecodePTYMessage(m.data);
  if (!msg) {
    base::Logf("[PTY] [{}] Invalid message format: {}", c.addr, msg.error().message());
    return;
  }
  bool too_much = false;
  {
    std::lock_guard l(c.mu);
    c.input_bytes += msg->d.size();
    too_much = c.input_bytes > kMaxQueuedInput;
    if (!too_much) c.input.push_back(std::move(*msg));
    c.cv.notify_all();
  }
  if (too_much) {
    base::Logf("[PTY] [{}] Input arrives faster than the shell takes it; closing", c.addr);
    c.ws->Abort();
  }
}

void OnClose(Console& c, const net::CloseInfo& ci) {
  // No close frame (1006) is how most tabs go away: not worth a line either.
  if (ci.code != net::kCloseNormal && ci.code != net::kCloseGoingAway && ci.code != net::kCloseNoStatus &&
      ci.code != net::kCloseAbnormal)
    base::Logf("[PTY] [{}] WebSocket closed: {} {}", c.addr, ci.code, ci.reason);
  std::lock_guard l(c.mu);
  c.browser_gone = true;
  c.cv.notify_all();
}

void ServePTY(const ConsoleOptions& opts, net::Request& r, net::ResponseWriter& w) {
  if (shutting_down.load()) return net::Error(w, 503, "Server is shutting down");
  JoinRetiredConsoleThreads();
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
  auto unregister = RegisterWebSocket(ws.get(), [ws](std::chrono::steady_clock::time_point) {
    ws->Abort();
    return base::Status{};
  });
  // The table's entry goes last and with it the last reference to the
  // socket: a console in the table is one still being served.
  auto fail = [&](std::string_view text) {
    SendPTYMessage(*ws, "error", {}, text);
    (void)ws->Close(net::kCloseNormal);
    ws.reset();
    unregister();
  };

  // Dialling is one answer's wait, like any request to a node; only the
  // open console's life is handed to threads of its own below.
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
  SendPTYMessage(*ws, "connected");

  auto c = std::make_shared<Console>();
  c->addr = addr;
  c->ws = ws;
  c->client = std::move(*client);
  c->shell = std::move(*session);
  c->ping_interval = opts.ping_interval;
  c->drain_timeout = opts.drain_timeout;
  c->unregister = std::move(unregister);
  {
    // Held until the handle is stored, which the thread's last act takes.
    std::lock_guard l(c->mu);
    c->control = std::thread([c] { ControlLoop(c); });
  }
  ws->Start([c](net::WsMessage m) { OnMessage(*c, std::move(m)); },
            [c](net::CloseInfo ci) { OnClose(*c, ci); });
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

void SendPTYMessage(net::WebSocket& ws, std::string_view t, std::string_view d, std::string_view error) {
  boost::json::object o;
  o.emplace("t", t);
  if (!d.empty()) o.emplace("d", d);
  if (!error.empty()) o.emplace("error", error);
  auto text = apiv1::MarshalJSON(o);
  if (!text) return;
  if (auto st = ws.Write(*text, net::MessageType::kText); !st)
    base::Logf("[PTY] WriteServerMessage error: {}", st.error().message());
}

std::function<void()> RegisterWebSocket(const void* conn, CloseFunc close) {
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
  JoinRetiredConsoleThreads();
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

void RetireConsoleThread(std::thread t) {
  std::lock_guard l(retired_mu);
  Retired().push_back(std::move(t));
}

void JoinRetiredConsoleThreads() {
  std::vector<std::thread> done;
  {
    std::lock_guard l(retired_mu);
    done.swap(Retired());
  }
  for (auto& t : done) t.join();
}

size_t OpenConsoles() {
  std::lock_guard l(table_mu);
  return Table().size();
}

}  // namespace handlers
