#include "panel/handlers/console_session.h"

#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "panel/handlers/apiv1/json.h"
#include "panel/handlers/console.h"
#include "panel/handlers/console_message.h"
#include "panel/middleware/remote_addr.h"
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

// ---- one console -----------------------------------------------------------

// One open console after its node end started. The browser side is read on
// the server's I/O thread (OnMessage/OnClose only queue); the node end is
// fed and the browser pinged by the control thread, and the node end is
// read by the output thread.
struct Relay {
  const ConsoleWords* words = nullptr;
  std::string addr;
  // The threads' hold on the socket, dropped before the console leaves the
  // table: once out of it, nothing here may outlive the server that owns
  // the socket's timers. The I/O thread reaches it through `browser`.
  std::shared_ptr<net::WebSocket> ws;
  std::weak_ptr<net::WebSocket> browser;
  std::unique_ptr<ConsoleEnd> end;
  std::chrono::milliseconds ping_interval;
  std::function<void()> unregister;

  std::mutex write_mu;             // the socket's write lock once "connected" went out
  bool said_disconnected = false;  // under write_mu: no ping may follow it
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

void OutputLoop(Relay& s) {
  std::string pending;  // an unfinished UTF-8 sequence from the last read
  for (;;) {
    auto piece = s.end->Read(s.cancel);
    if (!piece) {
      if (!s.cancel) {
        // Whatever is left can never be finished now; the encoder shows it as U+FFFD.
        if (!pending.empty()) s.Send("d", pending);
        std::lock_guard w(s.write_mu);
        SendPTYMessage(*s.ws, "disconnected", {}, "Shell session ended");
        s.said_disconnected = true;
      }
      break;
    }
    if (piece->empty()) continue;
    pending += *piece;
    size_t ready = CompleteUTF8Prefix(pending);
    if (ready == 0) continue;
    s.Send("d", std::string_view(pending).substr(0, ready));
    pending.erase(0, ready);
  }
  std::lock_guard l(s.mu);
  s.output_done = true;
  s.cv.notify_all();
}

// False when the node end no longer takes keystrokes.
bool Apply(Relay& s, const PTYMessage& msg) {
  if (msg.t == "d") {
    auto bytes = base::Base64Decode(msg.d);
    if (!bytes) {
      base::Logf("{} [{}] Invalid base64 data: {}", s.words->tag, s.addr, "illegal base64 data");
      return true;
    }
    return s.end->Write(*bytes);
  }
  if (msg.t == "resize") {
    s.end->Resize(msg.cols, msg.rows);
  } else if (msg.t == "pong") {
  } else {
    base::Logf("{} [{}] Unknown message type: {}", s.words->tag, s.addr, msg.t);
  }
  return true;
}

// Feeds the node end what the browser sent and pings the browser until the
// browser leaves or a keystroke cannot be delivered; then closes the node
// end and the socket.
void ControlLoop(const std::shared_ptr<Relay>& s) {
  std::jthread output([&] { OutputLoop(*s); });
  auto next_ping = std::chrono::steady_clock::now() + s->ping_interval;
  bool write_failed = false;
  std::unique_lock l(s->mu);
  while (!write_failed) {
    s->cv.wait_until(l, next_ping, [&] { return !s->input.empty() || s->browser_gone; });
    if (!s->input.empty()) {
      auto batch = std::move(s->input);
      s->input.clear();
      s->input_bytes = 0;
      l.unlock();
      for (const auto& m : batch)
        if (!Apply(*s, m)) {
          write_failed = true;
          break;
        }
      l.lock();
      continue;
    }
    if (s->browser_gone) break;
    if (std::chrono::steady_clock::now() < next_ping) continue;
    next_ping += s->ping_interval;
    if (s->output_done) continue;
    l.unlock();
    {
      std::lock_guard w(s->write_mu);
      if (!s->said_disconnected) SendPTYMessage(*s->ws, "ping");
    }
    l.lock();
  }
  s->cancel = true;
  l.unlock();
  auto drain = s->end->Hangup(write_failed);
  l.lock();
  s->cv.wait_for(l, drain, [&] { return s->output_done; });
  l.unlock();
  s->end->Cut();
  output.join();
  s->end->Finish();
  // The socket's callbacks may hold the relay a little longer; the node
  // end goes now, on this thread.
  s->end.reset();
  (void)s->ws->Close(net::kCloseNormal);
  s->ws.reset();
  // The table's entry goes last: a console in the table is one whose
  // threads still run or hold the socket.
  s->unregister();
  l.lock();
  RetireConsoleThread(std::move(s->control));
}

// No close frame (1006) is how most tabs go away: not worth a line either.
bool NormalClose(const net::CloseInfo& ci) {
  return ci.code == net::kCloseNormal || ci.code == net::kCloseGoingAway || ci.code == net::kCloseNoStatus ||
         ci.code == net::kCloseAbnormal;
}

void OnMessage(Relay& s, net::WsMessage m) {
  if (m.type != net::MessageType::kText) return;
  auto msg = DecodePTYMessage(m.data);
  if (!msg) {
    base::Logf("{} [{}] Invalid message format: {}", s.words->tag, s.addr, msg.error().message());
    return;
  }
  bool too_much = false;
  {
    std::lock_guard l(s.mu);
    s.input_bytes += msg->d.size();
    too_much = s.input_bytes > kMaxQueuedInput;
    if (!too_much) s.input.push_back(std::move(*msg));
    s.cv.notify_all();
  }
  if (too_much) {
    base::Logf("{} [{}] Input arrives faster than the {} takes it; closing", s.words->tag, s.addr, s.words->peer);
    if (auto ws = s.browser.lock()) ws->Abort();
  }
}

void OnClose(Relay& s, const net::CloseInfo& ci) {
  if (!NormalClose(ci)) base::Logf("{} [{}] {}: {} {}", s.words->tag, s.addr, s.words->close_event, ci.code, ci.reason);
  std::lock_guard l(s.mu);
  s.browser_gone = true;
  s.cv.notify_all();
}

}  // namespace

void ServeConsole(const ConsoleWords& words, console::Registry& registry, std::chrono::milliseconds ping_interval,
                  ConsoleOpener& opener, net::Request& r, net::ResponseWriter& w) {
  if (shutting_down.load()) return net::Error(w, 503, "Server is shutting down");
  JoinRetiredConsoleThreads();
  std::string addr = middleware::GetRemoteAddr(r);
  std::string token = r.QueryValue("auth");
  if (!console::ValidToken(token)) {
    base::Logf("{} [{}] Invalid token format", words.tag, addr);
    return net::Error(w, 400, "Invalid token");
  }
  auto grant = registry.Consume(token);
  if (!grant) {
    base::Logf("{} [{}] Session error: {}", words.tag, addr, grant.error().message());
    return net::Error(w, 401, "Session not found or expired");
  }
  if (!opener.Admit(*grant, addr, w)) return;

  auto upgraded = w.UpgradeWebSocket(r, net::UpgradeOptions{});
  if (!upgraded) {
    base::Logf("{} [{}] WebSocket upgrade failed: {}", words.tag, addr, upgraded.error().message());
    return;
  }
  auto ws = std::move(*upgraded);
  auto unregister = RegisterWebSocket(ws.get(), [ws](std::chrono::steady_clock::time_point) {
    ws->Abort();
    return base::Status{};
  });

  // Reaching the node is one answer's wait, like any request to a node;
  // only the open console's life is handed to threads of its own below.
  auto opened = opener.Open(addr);
  if (!opened.end) {
    // The table's entry goes last and with it the last reference to the
    // socket: a console in the table is one still being served.
    SendPTYMessage(*ws, "error", {}, opened.error);
    opener.Failed();
    (void)ws->Close(net::kCloseNormal);
    ws.reset();
    unregister();
    return;
  }
  SendPTYMessage(*ws, "connected");

  auto s = std::make_shared<Relay>();
  s->words = &words;
  s->addr = addr;
  s->ws = ws;
  s->browser = ws;
  s->end = std::move(opened.end);
  s->ping_interval = ping_interval;
  s->unregister = std::move(unregister);
  {
    // Held until the handle is stored, which the thread's last act takes.
    std::lock_guard l(s->mu);
    s->control = std::thread([s] { ControlLoop(s); });
  }
  ws->Start([s](net::WsMessage m) { OnMessage(*s, std::move(m)); }, [s](net::CloseInfo ci) { OnClose(*s, ci); });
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
