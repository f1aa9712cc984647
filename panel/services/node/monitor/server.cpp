/*
 * Runs the Server's node primitives. Commands go through services::Nodes() and Answer turns each
 * into a CmdResult, and the success rule decides which standard-error lines get logged. The rest
 * are the shell commands that write node files, live events on the process's hub, and a multipart
 * form posted to the panel's loopback API. API draws its body from a shared pool of at most 16
 * reused buffers and hands the buffer back before the request is sent. The Incus health-check
 * factory wraps a node's incusapi client in a checker that forwards to it, and SleepFor is the
 * stop-aware wait the jobs pace themselves with.
 */
#include "panel/services/node/monitor/server.h"

#include <fmt/format.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "panel/services/events/hub.h"
#include "panel/services/incusapi/incusapi.h"
#include "panel/services/node_command.h"
#include "pkg/base/log.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"
#include "pkg/net/client.h"

namespace servermon {
namespace {

// Form bodies of API, reused: a node posts one on every VM restart request.
class BufferPool {
 public:
  // Hands out a cleared buffer that may still hold the capacity of an earlier form; a new empty
  // string when none is free.
  std::string Take() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return {};
    std::string b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  // Cleared before the lock is taken, so only the push is under the mutex; once 16 buffers are
  // kept, any further one is dropped and freed.
  void Give(std::string b) {
    b.clear();
    std::lock_guard lock(mu_);
    if (free_.size() < 16) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> free_;
};

BufferPool& Buffers() {
  // Allocated once and never deleted, so the pool is never destroyed and stays usable from threads
  // still running while statics are torn down.
  static BufferPool* pool = new BufferPool();
  return *pool;
}

// An incusapi client is both a health checker and an instance counter.
class ProxyChecker final : public IncusdHealthzer {
 public:
  // Forwards both calls to the shared client, which every copy of the checker keeps alive.
  explicit ProxyChecker(std::shared_ptr<incusapi::Client> c) : client_(std::move(c)) {}
  base::Status Healthz() override { return client_->Healthz(); }
  std::optional<base::Result<int>> ListInstances() override { return client_->ListInstances(); }

 private:
  std::shared_ptr<incusapi::Client> client_;
};

}  // namespace

HealthzerFactory new_incusd_healthzer =
    [](const std::string& hostname) -> base::Result<std::shared_ptr<IncusdHealthzer>> {
  // A node without a usable client yields the client's error instead of a checker.
  auto client = incusapi::ClientForNode(hostname);
  if (!client) return base::Fail(client.error());
  return std::shared_ptr<IncusdHealthzer>(std::make_shared<ProxyChecker>(*client));
};

bool Debug() {
  // Read once, on the first call; later changes to DEBUG are not seen.
  static const bool kOn = [] {
    const char* v = std::getenv("DEBUG");
    return v != nullptr && *v != '\0';
  }();
  return kOn;
}

Server::Server(std::string hostname) : Hostname(std::move(hostname)) {}

void Server::SetAutoStart(const AutoStart& v) {
  autoStart = v;
  // Enabled is taken as given and only Wait is clamped: 0 or -5 become 1, 30 stays 30, 90 becomes
  // 60.
  autoStart.Wait = std::clamp(v.Wait, 1, 60);
}

namespace {

// A transport failure becomes Status "ERROR" with no output and the error text as the only
// standard-error line, logged under the host; otherwise the node's status and lines are moved
// through unchanged.
CmdResult Answer(const std::string& host, base::Result<sshpool::SSHResponse> r) {
  if (!r) {
    std::string text = r.error().message();
    base::Logf("[{}] SSH error: {}", host, text);
    return {"ERROR", {}, {text}};
  }
  return {r->Status, std::move(r->StdOut), std::move(r->StdErr)};
}

}  // namespace

CmdResult Server::RunCommand(const std::string& command) {
  return Answer(Hostname, services::Nodes().Run(Hostname, command));
}

// Even empty input is sent and closed: a command that reads its standard
// input must see its end.
CmdResult Server::RunCommandWithInput(const std::string& command, const std::string& input) {
  return Answer(Hostname, services::Nodes().RunWithInput(Hostname, command, input));
}

void WarnOnCommandError(const std::string& host, const std::string& label, const std::string& status,
                        const std::vector<std::string>&, const std::vector<std::string>& stderr_lines) {
  // The same rule as CommandSucceeded. Standard output is never looked at, and a failed status
  // with no standard-error lines logs nothing.
  if (status.empty() || status == "0" || status == "OK") return;
  for (const auto& line : stderr_lines) base::Logf("[{}] [FAIL] {} > {}", host, label, line);
}

std::string WriteFileCommand(const std::string& path, const std::string& content) {
  // The content travels base64-encoded, so quotes, newlines and any byte survive the shell: "hi"
  // becomes aGk=, and empty content gives echo ''.
  return fmt::format("echo {} | base64 -d > {}\n", base::ShellQuoteIfNeeded(base::Base64Encode(content)),
                     base::ShellQuoteIfNeeded(path));
}

std::string WriteFromInputCommand(const std::string& path, std::string_view mode) {
  std::string quoted = base::ShellQuoteIfNeeded(path);
  // The path is quoted once and used twice; the && keeps cat from writing when install failed.
  return fmt::format("install -m {} /dev/null {} && cat > {}", mode, quoted, quoted);
}

void PublishLiveEvent(const std::string& event, const VMUpdate& data) {
  boost::json::value v(
      boost::json::object{{"username", data.Username}, {"status", data.Status}, {"status_arp", data.StatusARP}});
  // The subject limits each broadcast to those who may see this VM.
  acl::EventSubject about = acl::VMEventOf(data.Username);
  // Empty filter in the hub space: reaches every hub stream the subject lets through.
  events::GetHub().Broadcast({event, v, "", events::Space::kHub, about});
  // Again to the VM's user name, as the task engine addresses its VM events:
  // the VM's own streams follow it.
  if (event == "vm_update")
    events::GetHub().Broadcast({event, v, data.Username, events::Space::kAccount, std::move(about)});
}

void PublishLiveEvent(const std::string& event, const boost::json::value& data) {
  // A "vm_update" without its record has no VM to address: nothing goes out.
  if (event == "vm_update") return;
  // Sent with the node subject, which only administrators' streams pass.
  events::GetHub().Broadcast({event, data, "", events::Space::kHub, acl::NodeEvent()});
}

APIResponse Server::API(const std::map<std::string, std::string>& fields) {
  std::string body = Buffers().Take();
  // 16 random bytes give a 32-character hex boundary, so the separator is unlikely to occur inside
  // a field value.
  auto random = crypto::RandomBytes(16);
  if (!random) {
    base::Logf("[{}] Failed to create form: {}", Hostname, random.error().message());
    Buffers().Give(std::move(body));
    return {"error", random.error().message()};
  }
  std::string boundary = base::HexEncode(*random);
  // Fields go out in key order, as they come from a std::map; each part is a boundary line, the
  // name header, a blank line and the value.
  for (const auto& [key, value] : fields)
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", boundary, key, value);
  // The closing delimiter is the boundary followed by two dashes.
  body += fmt::format("--{}--\r\n", boundary);

  net::ClientRequest req;
  req.method = "POST";
  req.url = api_url_;
  req.headers.Set("Content-Type", "multipart/form-data; boundary=" + boundary);
  req.body = body;
  Buffers().Give(std::move(body));
  auto resp = net::Fetch(req);
  // Random, transport and decode failures all answer Status "error" with the reason in Error.
  if (!resp) {
    base::Logf("[{}] API request failed: {}", Hostname, resp.error().message());
    return {"error", resp.error().message()};
  }
  boost::system::error_code ec;
  auto v = boost::json::parse(resp->body, ec);
  // Valid JSON that is not an object, such as an array, is refused as well.
  if (ec || !v.is_object()) {
    std::string why = ec ? ec.message() : "not a JSON object";
    base::Logf("[{}] Failed to decode API response: {}", Hostname, why);
    return {"error", why};
  }
  APIResponse out;
  const auto& o = v.as_object();
  // A missing or non-string status or error stays empty; a non-empty error is logged, and the
  // answer is still returned as it is.
  if (auto* s = o.if_contains("status"); s && s->is_string()) out.Status = s->as_string().c_str();
  if (auto* e = o.if_contains("error"); e && e->is_string()) out.Error = e->as_string().c_str();
  if (!out.Error.empty()) base::Logf("[{}] API Error: {}", Hostname, out.Error);
  return out;
}

bool SleepFor(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is always false, so wait_for returns false on both timeout and stop, and the
  // stop check alone decides: true after the full wait, false once stop is requested. The mutex
  // and variable are local to each call, so only the stop token can wake the wait early.
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

}  // namespace servermon
