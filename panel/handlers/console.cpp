/*
 * Serves the VM console and the loopback hand-over of a console token's grant. On "/pty",
 * ShellOpener takes the grant in Admit, parsing and then wiping its private key, and in Open dials
 * SSH to the node, asks for a pseudo-terminal and starts a shell. Open returns a ShellEnd that
 * relays the shell's output, input, resizes and hangup for ServeConsole. ServeConsume spends a
 * token and answers with its grant as JSON, cleansing each copy of the key once it has been
 * written. The public handlers run both paths, either with options captured in a shared pointer or
 * with static defaults.
 */
#include "panel/handlers/console.h"

#include <openssl/crypto.h>

#include <boost/json.hpp>
#include <climits>
#include <vector>

#include "panel/handlers/apiv1/json.h"
#include "panel/handlers/console_session.h"
#include "panel/services/console/console.h"
#include "panel/services/node/ssh/sshpool.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace handlers {
namespace {

constexpr ConsoleWords kShellWords{.tag = "[PTY]", .peer = "shell", .close_event = "WebSocket closed"};

// OPENSSL_cleanse overwrites the bytes in place; clear alone would only reset the size and leave
// the key in the buffer.
void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// ---- one VM console ----------------------------------------------------------

// A shell with a pseudo-terminal over SSH on the node.
class ShellEnd : public ConsoleEnd {
 public:
  ShellEnd(std::string addr, std::shared_ptr<ssh::Client> client, std::unique_ptr<ssh::Session> shell,
           std::chrono::milliseconds drain_timeout)
      : addr_(std::move(addr)), client_(std::move(client)), shell_(std::move(shell)), drain_timeout_(drain_timeout) {}

  // Returns one chunk of at most 4096 bytes; nullopt ends the output. The cancel flag is checked
  // before and after the blocking read, so a read woken by Cut ends quietly instead of being
  // logged as an error. A read of zero bytes is logged as the shell exiting, and an error is
  // logged with its message.
  std::optional<std::string> Read(const std::atomic<bool>& cancel) override {
    if (cancel) return std::nullopt;
    auto n = shell_->Read(ssh::Stream::kStdout, buf_.data(), buf_.size());
    if (n && *n > 0) return std::string(buf_.data(), *n);
    if (cancel) return std::nullopt;
    if (!n)
      base::Logf("[PTY] [{}] SSH stdout error: {}", addr_, n.error().message());
    else
      base::Logf("[PTY] [{}] SSH session ended (shell exited)", addr_);
    return std::nullopt;
  }

  // The session's write result is discarded and success is always reported, so input never makes
  // this end report a failed write.
  bool Write(std::string_view bytes) override {
    (void)shell_->Write(bytes);
    return true;
  }

  // WindowChange takes ints in the order rows, then cols, so both values must lie between 1 and
  // INT_MAX. For example, cols 120 and rows 40 become WindowChange(40, 120); a zero or negative
  // size is dropped.
  void Resize(int64_t cols, int64_t rows) override {
    if (cols >= 1 && rows >= 1 && cols <= INT_MAX && rows <= INT_MAX)
      if (auto st = shell_->WindowChange(static_cast<int>(rows), static_cast<int>(cols)); !st)
        base::Logf("[PTY] [{}] Window resize error: {}", addr_, st.error().message());
  }

  // Closing stdin lets the shell see the end of its input while its output drains. The returned
  // drain timeout bounds that drain, and the write-failure flag is not used here.
  std::chrono::milliseconds Hangup(bool) override {
    (void)shell_->CloseStdin();
    return drain_timeout_;
  }

  // Closing the connection too is what wakes a read that still waits.
  void Cut() override {
    shell_->Close();
    client_->Close();
  }

 private:
  std::string addr_;
  std::shared_ptr<ssh::Client> client_;
  std::unique_ptr<ssh::Session> shell_;
  std::chrono::milliseconds drain_timeout_;
  // One buffer, reused by every Read.
  std::vector<char> buf_ = std::vector<char>(4096);
};

class ShellOpener : public ConsoleOpener {
 public:
  explicit ShellOpener(const ConsoleOptions& opts) : opts_(opts) {}

  // The grant's key is wiped whether or not parsing succeeds. On failure, a 500 is written and
  // false is returned; on success, the key and the dial target are kept for Open.
  bool Admit(console::Session& grant, const std::string& addr, net::ResponseWriter& w) override {
    auto key = ssh::PrivateKey::Parse(grant.PrivateKey);
    Wipe(grant.PrivateKey);
    if (!key) {
      base::Logf("[PTY] [{}] Failed to parse SSH key: {}", addr, key.error().message());
      net::Error(w, 500, "Invalid SSH key");
      return false;
    }
    key_ = std::move(*key);
    host_ = grant.Host;
    port_ = grant.Port;
    user_ = grant.User;
    return true;
  }

  // Needs a successful Admit first, because it moves the parsed key out of key_; one Admit serves
  // one Open. Each failure after Dial closes what was already opened and returns a null end with
  // the text for the browser. The terminal starts at 80x24.
  Opened Open(const std::string& addr) override {
    std::string dialled = fmt::format("{}:{}", host_, port_);
    ssh::Config cfg;
    cfg.host = host_;
    cfg.port = std::to_string(port_);
    cfg.user = user_;
    cfg.key = std::move(*key_);
    cfg.connect_timeout = opts_.connect_timeout;
    cfg.host_key_callback = opts_.host_key_callback;
    // Without a configured check, the host key goes through sshpool's trust-on-first-use check.
    if (!cfg.host_key_callback)
      cfg.host_key_callback = [](const std::string& d, const std::string& p, const ssh::HostKey& k) {
        return sshpool::HostKeyCallbackTOFU(d, p, k);
      };
    auto client = ssh::Client::Dial(std::move(cfg));
    if (!client) {
      base::Logf("[PTY] [{}] SSH connection failed: {}", addr, client.error().message());
      return {nullptr, "SSH connection failed: " + client.error().message()};
    }
    auto session = (*client)->NewSession();
    if (!session) {
      base::Logf("[PTY] [{}] Failed to create SSH session: {}", addr, session.error().message());
      (*client)->Close();
      return {nullptr, "Failed to create session"};
    }
    auto close_ssh = [&] {
      (*session)->Close();
      (*client)->Close();
    };
    if (auto st = (*session)->RequestPty("xterm-256color", 80, 24); !st) {
      base::Logf("[PTY] [{}] Failed to request PTY: {}", addr, st.error().message());
      close_ssh();
      return {nullptr, "Failed to allocate terminal"};
    }
    if (auto st = (*session)->Shell(); !st) {
      base::Logf("[PTY] [{}] Failed to start shell: {}", addr, st.error().message());
      close_ssh();
      return {nullptr, "Failed to start shell"};
    }
    base::Logf("[PTY] [{}] SSH shell started for {}@{}", addr, user_, dialled);
    // The client is handed to the end with the session, so the connection lives as long as the
    // end.
    return {std::make_unique<ShellEnd>(addr, std::move(*client), std::move(*session), opts_.drain_timeout), {}};
  }

 private:
  // A reference only: the options must outlive the opener, which ServePTY's callers keep either in
  // a shared pointer or in a static.
  const ConsoleOptions& opts_;
  std::optional<ssh::PrivateKey> key_;
  std::string host_, user_;
  int port_ = 0;
};

void ServePTY(const ConsoleOptions& opts, net::Request& r, net::ResponseWriter& w) {
  ShellOpener opener(opts);
  ServeConsole(kShellWords, RegistryOf(opts.registry), opts.ping_interval, opener, r, w);
}

// Each error the registry reports for the token gets its own status: 404 not found, 410 expired,
// 409 already used, and 400 for anything else. The key goes out Base64-encoded. The grant's copy
// is wiped once it is in the object, and the object's copy and the serialised body are wiped after
// use.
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
  // A function-local static, so the reference the opener keeps stays valid for the life of the
  // program.
  static const ConsoleOptions kDefaults;
  ServePTY(kDefaults, r, w);
}

net::Handler NewInternalConsoleConsume(console::Registry* registry) {
  // The registry pointer is captured as given and passed through RegistryOf on each request.
  return [registry](net::Request& r, net::ResponseWriter& w) { ServeConsume(RegistryOf(registry), r, w); };
}

void InternalConsoleConsume(net::Request& r, net::ResponseWriter& w) { ServeConsume(console::GetRegistry(), r, w); }

}  // namespace handlers
