/*
 * Serves the container console: a token grant that names a container and its node becomes an
 * interactive login-shell exec through the node's container manager, relayed like the VM console.
 * ExecOpener accepts only container grants. In Open it writes the audit start row and then opens
 * the exec, recording any failure's reason through Fail so that Failed writes the matching end
 * row. ExecEnd sends input on the exec's data socket and resizes as JSON on its control socket,
 * and in Finish it writes the end row and tears both sockets down. The start time and address
 * taken in Open are shared by both rows, so the logged duration runs from open to end.
 */
#include "panel/handlers/console_container.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "panel/handlers/apiv1/json.h"
#include "panel/handlers/console_session.h"
#include "panel/services/console/console.h"
#include "panel/services/container/containerops/containerops.h"
#include "panel/services/incusapi/incusapi.h"
#include "pkg/base/log.h"

namespace handlers {
namespace {

constexpr ConsoleWords kExecWords{.tag = "[PTY-CT]", .peer = "container", .close_event = "browser read error"};

// The exec's whole environment. The map keeps its keys sorted, so the request lists HOME, LANG,
// PATH and TERM in that order, as the test's expected body shows.
const std::map<std::string, std::string> kShellEnv = {
    {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
    {"HOME", "/root"},
    {"TERM", "xterm-256color"},
    {"LANG", "C.UTF-8"},
};

void AuditEnd(const std::string& addr, const std::string& container, std::chrono::steady_clock::time_point started,
              std::string_view reason) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  containerops::ContainerConsoleAudit("bearer", container, "ct_console_end",
                                      fmt::format("{} duration_ms={} reason={}", addr, ms.count(), reason));
}

// A missing close frame, or a close with code normal, going away, no status or abnormal, counts as
// an ordinary end; any other code is logged as a read error.
bool NormalPeerClose(const std::optional<net::CloseInfo>& ci) {
  if (!ci) return true;  // the stream ended without a close frame
  return ci->code == net::kCloseNormal || ci->code == net::kCloseGoingAway || ci->code == net::kCloseNoStatus ||
         ci->code == net::kCloseAbnormal;
}

// A login shell run as an interactive exec through the node's container
// manager: output and keystrokes on its data socket, the terminal's size on
// its control socket. The end's row goes to the audit when it closes.
class ExecEnd : public ConsoleEnd {
 public:
  ExecEnd(std::string addr, std::string container, std::chrono::steady_clock::time_point started,
          incusapi::ExecResult exec, std::shared_ptr<incusapi::Client> client)
      : addr_(std::move(addr)),
        container_(std::move(container)),
        started_(started),
        exec_(std::move(exec)),
        client_(std::move(client)) {}

  // Each message on the data socket is one chunk of output. When the read fails, the failure is
  // logged as the shell exiting if the console cancelled or the peer closed normally, and as a
  // read error otherwise.
  std::optional<std::string> Read(const std::atomic<bool>& cancel) override {
    auto m = exec_.Data->Read();
    if (m) return std::move(m->data);
    // Once the console closed the socket itself, a cut read is that close too.
    if (cancel || (base::Is(m.error(), net::ErrWebSocketClosed) && NormalPeerClose(exec_.Data->PeerClose())))
      base::Logf("[PTY-CT] [{}] incus session ended (shell exited)", addr_);
    else
      base::Logf("[PTY-CT] [{}] incus read error: {}", addr_, m.error().message());
    return std::nullopt;
  }

  // Input goes out as binary messages; a failed send is logged and reported as false.
  bool Write(std::string_view bytes) override {
    if (auto st = exec_.Data->Write(bytes, net::MessageType::kBinary); !st) {
      base::Logf("[PTY-CT] [{}] incus write error: {}", addr_, st.error().message());
      return false;
    }
    return true;
  }

  // Dropped when the exec has no control socket or when either size is below 1. For example, cols
  // 120 and rows 40 send
  // {"command":"window-resize","args":{"width":"120","height":"40"},"signal":0}, with the sizes as
  // strings.
  void Resize(int64_t cols, int64_t rows) override {
    if (!exec_.Control || cols < 1 || rows < 1) return;
    boost::json::object o{
        {"command", "window-resize"},
        {"args", boost::json::object{{"width", std::to_string(cols)}, {"height", std::to_string(rows)}}},
        {"signal", 0}};
    auto text = apiv1::MarshalJSON(o);
    if (!text) {
      base::Logf("[PTY-CT] [{}] marshal window-resize: {}", addr_, text.error().message());
      return;
    }
    if (auto st = exec_.Control->Write(*text, net::MessageType::kText); !st)
      base::Logf("[PTY-CT] [{}] control write error: {}", addr_, st.error().message());
  }

  // Remembers whether a write failed so Finish can pick the audit reason. The returned wait is
  // zero.
  std::chrono::milliseconds Hangup(bool write_failed) override {
    write_failed_ = write_failed;
    if (write_failed) {
      // The exec's socket is broken; nothing more will come out of it.
      exec_.Data->Abort();
    } else {
      // Tell the container manager the terminal is gone and let the output
      // end with its answer; Close gives the peer a second before it cuts.
      (void)exec_.Data->Close(net::kCloseNormal);
    }
    return {};
  }

  // Writes the end row with reason write_error or client_closed, closes the control socket, aborts
  // the data socket and drops the exec and the client so their connections are released.
  void Finish() override {
    AuditEnd(addr_, container_, started_, write_failed_ ? "write_error" : "client_closed");
    if (exec_.Control) (void)exec_.Control->Close(net::kCloseNormal);
    exec_.Data->Abort();
    exec_ = {};
    client_.reset();
  }

 private:
  std::string addr_, container_;
  std::chrono::steady_clock::time_point started_;
  incusapi::ExecResult exec_;
  std::shared_ptr<incusapi::Client> client_;
  bool write_failed_ = false;
};

class ExecOpener : public ConsoleOpener {
 public:
  // A grant without a container name is a VM grant and gets a 400. The grant is already spent by
  // then, so the refused token cannot be used again.
  bool Admit(console::Session& grant, const std::string& addr, net::ResponseWriter& w) override {
    if (grant.ContainerName.empty()) {
      base::Logf("[PTY-CT] [{}] Token is for VM path, refusing on container endpoint", addr);
      net::Error(w, 400, "Token not valid for container console");
      return false;
    }
    container_ = grant.ContainerName;
    node_ = grant.NodeHostname;
    return true;
  }

  // The start row is written before any connection attempt. Each failure below goes through Fail,
  // so Failed can write the matching end row. The shell runs as user and group 0 in /root, with an
  // 80x24 terminal.
  Opened Open(const std::string& addr) override {
    addr_ = addr;
    started_ = std::chrono::steady_clock::now();
    containerops::ContainerConsoleAudit("bearer", container_, "ct_console_start", addr + " in-container-root");
    auto client = incusapi::ClientForNode(node_);
    if (!client) {
      base::Logf("[PTY-CT] [{}] typed incus client for {}: {}", addr, node_, client.error().message());
      return Fail("incus client unavailable: " + client.error().message(), "incus_client");
    }
    auto conn = (*client)->Incus();
    if (!conn) {
      base::Logf("[PTY-CT] [{}] typed incus server for {}: {}", addr, node_, conn.error().message());
      return Fail("incusd unreachable: " + conn.error().message(), "incusd_unreachable");
    }
    auto exec = incusapi::ExecInteractive(**conn, container_, {"/bin/bash", "-l"}, 0, 0, "/root", kShellEnv, 80, 24);
    if (!exec) {
      base::Logf("[PTY-CT] [{}] exec {}: {}", addr, container_, exec.error().message());
      return Fail("exec failed: " + exec.error().message(), "exec_failed");
    }
    base::Logf("[PTY-CT] [{}] interactive exec started for {} (in-container root, control={})", addr, container_,
               exec->Control != nullptr);
    return {std::make_unique<ExecEnd>(addr, container_, started_, std::move(*exec), std::move(*client)), {}};
  }

  void Failed() override { AuditEnd(addr_, container_, started_, failure_); }

 private:
  // Every caller passes a string literal, which is what lets failure_ be a string_view.
  Opened Fail(std::string text, std::string_view reason) {
    failure_ = reason;
    return {nullptr, std::move(text)};
  }

  std::string container_, node_, addr_;
  std::chrono::steady_clock::time_point started_;
  std::string_view failure_;
};

void ServeContainerPTY(const ContainerConsoleOptions& opts, net::Request& r, net::ResponseWriter& w) {
  ExecOpener opener;
  ServeConsole(kExecWords, RegistryOf(opts.registry), opts.ping_interval, opener, r, w);
}

}  // namespace

net::Handler NewContainerPTYWebSocket(ContainerConsoleOptions options) {
  // The options sit in a shared pointer that each request copies, so a console keeps them even if
  // the handler is destroyed first.
  auto opts = std::make_shared<const ContainerConsoleOptions>(std::move(options));
  return [opts](net::Request& r, net::ResponseWriter& w) {
    auto keep = opts;
    ServeContainerPTY(*keep, r, w);
  };
}

void ContainerPTYWebSocket(net::Request& r, net::ResponseWriter& w) {
  // A static, so the options reference stays valid for the program's life.
  static const ContainerConsoleOptions kDefaults;
  ServeContainerPTY(kDefaults, r, w);
}

}  // namespace handlers
