#include "panel/handlers/console_container.h"

#include <fmt/format.h>

#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "panel/handlers/apiv1/json.h"
#include "panel/handlers/console.h"
#include "panel/handlers/console_message.h"
#include "panel/handlers/console_threads.h"
#include "panel/middleware/remote_addr.h"
#include "panel/services/console/console.h"
#include "panel/services/container/containerops/containerops.h"
#include "panel/services/incusapi/incusapi.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace handlers {
namespace {

const std::map<std::string, std::string> kShellEnv = {
    {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
    {"HOME", "/root"},
    {"TERM", "xterm-256color"},
    {"LANG", "C.UTF-8"},
};

// One open container console after its exec started. The browser side is
// read on the server's I/O thread (OnMessage/OnClose only queue); the
// control thread writes to the exec and pings, the output thread is the
// exec's only reader.
struct CtConsole {
  std::string addr, container;
  std::shared_ptr<net::WebSocket> ws;
  incusapi::ExecResult exec;
  std::shared_ptr<incusapi::Client> client;
  std::chrono::milliseconds ping_interval;
  std::chrono::steady_clock::time_point started;
  std::function<void()> unregister;

  // Orders every write to the browser and every write on the control socket.
  std::mutex write_mu;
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

void AuditEnd(const std::string& addr, const std::string& container, std::chrono::steady_clock::time_point started,
              std::string_view reason) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  containerops::containerConsoleAudit("bearer", container, "ct_console_end",
                                      fmt::format("{} duration_ms={} reason={}", addr, ms.count(), reason));
}

bool NormalClose(const std::optional<net::CloseInfo>& ci) {
  if (!ci) return true;  // the stream ended without a close frame
  return ci->code == net::kCloseNormal || ci->code == net::kCloseGoingAway || ci->code == net::kCloseNoStatus ||
         ci->code == net::kCloseAbnormal;
}

void OutputLoop(CtConsole& c) {
  std::string pending;  // an unfinished UTF-8 sequence from the last message
  for (;;) {
    auto m = c.exec.Data->Read();
    if (!m) {
      // Once the console closed the socket itself, a cut read is that close too.
      if (c.cancel || (base::Is(m.error(), net::ErrWebSocketClosed) && NormalClose(c.exec.Data->PeerClose())))
        base::Logf("[PTY-CT] [{}] incus session ended (shell exited)", c.addr);
      else
        base::Logf("[PTY-CT] [{}] incus read error: {}", c.addr, m.error().message());
      if (!c.cancel) {
        // Whatever is left can never be finished now; the encoder shows it as U+FFFD.
        if (!pending.empty()) c.Send("d", pending);
        std::lock_guard w(c.write_mu);
        SendPTYMessage(*c.ws, "disconnected", {}, "Shell session ended");
        c.said_disconnected = true;
      }
      break;
    }
    if (m->data.empty()) continue;
    pending += m->data;
    size_t ready = CompleteUTF8Prefix(pending);
    if (ready == 0) continue;
    c.Send("d", std::string_view(pending).substr(0, ready));
    pending.erase(0, ready);
  }
  std::lock_guard l(c.mu);
  c.output_done = true;
  c.cv.notify_all();
}

// False when the exec no longer takes keystrokes.
bool Apply(CtConsole& c, const PTYMessage& msg) {
  if (msg.t == "d") {
    auto bytes = base::Base64Decode(msg.d);
    if (!bytes) {
      base::Logf("[PTY-CT] [{}] Invalid base64 data: {}", c.addr, "illegal base64 data");
      return true;
    }
    if (auto st = c.exec.Data->Write(*bytes, net::MessageType::kBinary); !st) {
      base::Logf("[PTY-CT] [{}] incus write error: {}", c.addr, st.error().message());
      return false;
    }
  } else if (msg.t == "resize") {
    if (!c.exec.Control || msg.cols < 1 || msg.rows < 1) return true;
    boost::json::object o{{"command", "window-resize"},
                          {"args", boost::json::object{{"width", std::to_string(msg.cols)},
                                                       {"height", std::to_string(msg.rows)}}},
                          {"signal", 0}};
    auto text = apiv1::MarshalJSON(o);
    if (!text) {
      base::Logf("[PTY-CT] [{}] marshal window-resize: {}", c.addr, text.error().message());
      return true;
    }
    std::lock_guard l(c.write_mu);
    if (auto st = c.exec.Control->Write(*text, net::MessageType::kText); !st)
      base::Logf("[PTY-CT] [{}] control write error: {}", c.addr, st.error().message());
  } else if (msg.t == "pong") {
  } else {
    base::Logf("[PTY-CT] [{}] Unknown message type: {}", c.addr, msg.t);
  }
  return true;
}

// Feeds the exec what the browser sent and pings the browser until the
// browser leaves or a keystroke cannot be delivered; then takes the console
// down and writes its end row.
void ControlLoop(const std::shared_ptr<CtConsole>& c) {
  std::jthread output([&] { OutputLoop(*c); });
  auto next_ping = std::chrono::steady_clock::now() + c->ping_interval;
  bool write_failed = false;
  std::unique_lock l(c->mu);
  while (!write_failed) {
    c->cv.wait_until(l, next_ping, [&] { return !c->input.empty() || c->browser_gone; });
    if (!c->input.empty()) {
      auto batch = std::move(c->input);
      c->input.clear();
      c->input_bytes = 0;
      l.unlock();
      for (const auto& m : batch)
        if (!Apply(*c, m)) {
          write_failed = true;
          break;
        }
      l.lock();
      continue;
    }
    if (c->browser_gone) break;
    if (std::chrono::steady_clock::now() < next_ping) continue;
    next_ping += c->ping_interval;
    if (c->output_done) continue;
    l.unlock();
    {
      std::lock_guard w(c->write_mu);
      if (!c->said_disconnected) SendPTYMessage(*c->ws, "ping");
    }
    l.lock();
  }
  c->cancel = true;
  l.unlock();
  if (write_failed) {
    // The exec's socket is broken; nothing more will come out of it.
    c->exec.Data->Abort();
  } else {
    // Tell the container manager the terminal is gone and let the output
    // end with its answer; Close gives the peer a second before it cuts.
    (void)c->exec.Data->Close(net::kCloseNormal);
  }
  output.join();
  AuditEnd(c->addr, c->container, c->started, write_failed ? "write_error" : "client_closed");
  if (c->exec.Control) (void)c->exec.Control->Close(net::kCloseNormal);
  c->exec.Data->Abort();
  c->exec = {};
  c->client.reset();
  (void)c->ws->Close(net::kCloseNormal);
  // The table's entry goes last: a console in the table is one whose
  // threads still run.
  c->unregister();
  l.lock();
  RetireConsoleThread(std::move(c->control));
}

void OnMessage(CtConsole& c, net::WsMessage m) {
  if (m.type != net::MessageType::kText) return;
  auto msg = DecodePTYMessage(m.data);
  if (!msg) {
    base::Logf("[PTY-CT] [{}] Invalid message format: {}", c.addr, msg.error().message());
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
    base::Logf("[PTY-CT] [{}] Input arrives faster than the container takes it; closing", c.addr);
    c.ws->Abort();
  }
}

void OnClose(CtConsole& c, const net::CloseInfo& ci) {
  if (!NormalClose(ci)) base::Logf("[PTY-CT] [{}] browser read error: {} {}", c.addr, ci.code, ci.reason);
  std::lock_guard l(c.mu);
  c.browser_gone = true;
  c.cv.notify_all();
}

void ServeContainerPTY(const ContainerConsoleOptions& opts, net::Request& r, net::ResponseWriter& w) {
  if (ShuttingDown()) return net::Error(w, 503, "Server is shutting down");
  JoinRetiredConsoleThreads();
  std::string addr = middleware::GetRemoteAddr(r);
  std::string token = r.QueryValue("auth");
  if (!console::ValidToken(token)) {
    base::Logf("[PTY-CT] [{}] Invalid token format", addr);
    return net::Error(w, 400, "Invalid token");
  }
  auto grant = RegistryOf(opts.registry).Consume(token);
  if (!grant) {
    base::Logf("[PTY-CT] [{}] Session error: {}", addr, grant.error().message());
    return net::Error(w, 401, "Session not found or expired");
  }
  if (grant->ContainerName.empty()) {
    base::Logf("[PTY-CT] [{}] Token is for VM path, refusing on container endpoint", addr);
    return net::Error(w, 400, "Token not valid for container console");
  }
  const std::string container = grant->ContainerName, node = grant->NodeHostname;

  auto upgraded = w.UpgradeWebSocket(r, net::UpgradeOptions{});
  if (!upgraded) {
    base::Logf("[PTY-CT] [{}] WebSocket upgrade failed: {}", addr, upgraded.error().message());
    return;
  }
  auto ws = std::move(*upgraded);
  auto unregister = RegisterWebSocket(ws.get(), [ws](std::chrono::steady_clock::time_point) {
    ws->Abort();
    return base::Status{};
  });
  auto started = std::chrono::steady_clock::now();
  containerops::containerConsoleAudit("bearer", container, "ct_console_start", addr + " in-container-root");
  auto fail = [&](std::string_view text, std::string_view reason) {
    SendPTYMessage(*ws, "error", {}, text);
    AuditEnd(addr, container, started, reason);
    (void)ws->Close(net::kCloseNormal);
    ws.reset();
    unregister();
  };

  // Reaching the node and starting the exec is one answer's wait, like any
  // request to a node; only the open console's life goes to its threads.
  auto client = incusapi::ClientForNode(node);
  if (!client) {
    base::Logf("[PTY-CT] [{}] typed incus client for {}: {}", addr, node, client.error().message());
    return fail("incus client unavailable: " + client.error().message(), "incus_client");
  }
  auto conn = (*client)->Incus();
  if (!conn) {
    base::Logf("[PTY-CT] [{}] typed incus server for {}: {}", addr, node, conn.error().message());
    return fail("incusd unreachable: " + conn.error().message(), "incusd_unreachable");
  }
  auto exec = incusapi::ExecInteractive(**conn, container, {"/bin/bash", "-l"}, 0, 0, "/root", kShellEnv, 80, 24);
  if (!exec) {
    base::Logf("[PTY-CT] [{}] exec {}: {}", addr, container, exec.error().message());
    return fail("exec failed: " + exec.error().message(), "exec_failed");
  }
  base::Logf("[PTY-CT] [{}] interactive exec started for {} (in-container root, control={})", addr, container,
             exec->Control != nullptr);
  SendPTYMessage(*ws, "connected");

  auto c = std::make_shared<CtConsole>();
  c->addr = addr;
  c->container = container;
  c->ws = ws;
  c->exec = std::move(*exec);
  c->client = std::move(*client);
  c->ping_interval = opts.ping_interval;
  c->started = started;
  c->unregister = std::move(unregister);
  {
    // Held until the handle is stored, which the thread's last act takes.
    std::lock_guard l(c->mu);
    c->control = std::thread([c] { ControlLoop(c); });
  }
  ws->Start([c](net::WsMessage m) { OnMessage(*c, std::move(m)); },
            [c](net::CloseInfo ci) { OnClose(*c, ci); });
}

}  // namespace

net::Handler NewContainerPTYWebSocket(ContainerConsoleOptions options) {
  auto opts = std::make_shared<const ContainerConsoleOptions>(std::move(options));
  return [opts](net::Request& r, net::ResponseWriter& w) {
    auto keep = opts;
    ServeContainerPTY(*keep, r, w);
  };
}

void ContainerPTYWebSocket(net::Request& r, net::ResponseWriter& w) {
  static const ContainerConsoleOptions defaults;
  ServeContainerPTY(defaults, r, w);
}

}  // namespace handlers
