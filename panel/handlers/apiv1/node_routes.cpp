#include "panel/handlers/apiv1/node_routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>

#include "panel/handlers/apiv1/envelope.h"
#include "panel/services/secrets.h"
#include "panel/services/syslog/token.h"
#include "panel/utils/random.h"
#include "panel/utils/validate.h"
#include "pkg/base/strings.h"

namespace apiv1 {
namespace {

namespace json = boost::json;
using servermgr::NodeOps;

constexpr std::string_view kNodesPrefix = "/api/v1/nodes/";

// The handler's own checks, in the API's order: method, session, level.
bool AdminCall(const net::Request& r, net::ResponseWriter& w, const Context& ctx, std::string_view method) {
  return Method(r, w, method) && RequireAdmin(w, ctx);
}

// The leading decimal integer of s; 0 when it begins with none.
int64_t LeadingInt(std::string_view s) {
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v, 10);
  return v;
}

struct CreateRequest {
  std::string hostname, ip_address, pool;
  int64_t ssh_port = 0;
};

// The registration body: JSON when the client says so, else a form.
std::optional<CreateRequest> ReadJSONOrForm(net::Request& r) {
  CreateRequest req;
  if (r.Header("Content-Type").starts_with("application/json")) {
    auto body = r.Body();
    if (!body) return std::nullopt;
    boost::system::error_code ec;
    json::value v = json::parse(*body, ec);
    if (ec || !v.is_object()) return std::nullopt;
    const auto& o = v.as_object();
    auto text = [&](const char* key, std::string& out) {
      auto* f = o.if_contains(key);
      if (!f || f->is_null()) return true;
      if (!f->is_string()) return false;
      out = std::string(f->as_string());
      return true;
    };
    if (!text("hostname", req.hostname) || !text("ip_address", req.ip_address) || !text("pool", req.pool))
      return std::nullopt;
    if (auto* p = o.if_contains("ssh_port"); p && !p->is_null()) {
      if (!p->is_int64() && !p->is_uint64()) return std::nullopt;
      req.ssh_port = p->to_number<int64_t>();
    }
    return req;
  }
  auto form = r.Form();
  if (!form) return std::nullopt;
  req.hostname = net::FirstValue(*form, "hostname");
  req.ip_address = net::FirstValue(*form, "ip_address");
  if (req.ip_address.empty()) req.ip_address = net::FirstValue(*form, "ipv4");
  req.pool = net::FirstValue(*form, "pool");
  if (auto port = net::FirstValue(*form, "ssh_port"); !port.empty()) req.ssh_port = LeadingInt(port);
  return req;
}

void Register(net::Request& r, net::ResponseWriter& w, Context& ctx, const NodeRouteOptions& o) {
  auto req = ReadJSONOrForm(r);
  if (!req) return WriteError(w, 400, code::kInvalidJSON, "Invalid JSON body");
  std::string host = base::ToLower(base::Trim(req->hostname));
  std::string ip = base::Trim(req->ip_address);
  int64_t port = req->ssh_port == 0 ? 22 : req->ssh_port;
  if (!utils::ValidIPv4(ip)) return WriteError(w, 400, "invalid_ipv4", "Invalid IPv4 address");
  if (!utils::ValidHostname(host)) return WriteError(w, 400, "invalid_hostname", "Invalid hostname");
  auto taken = servermgr::CountNodesNamed(host);
  if (!taken)
    return RespondDBError(w, &r, &ctx, "check hostname uniqueness", "Failed to check hostname uniqueness",
                          taken.error());
  if (*taken > 0) return WriteError(w, 409, "duplicate_hostname", "A node with this hostname already exists");
  auto keys = services::GenerateSSHKeyPair();
  if (!keys)
    return WriteError(w, 500, "ssh_key_generation_failed",
                      fmt::format("Failed to generate SSH keys: {}", keys.error().message()));
  servermgr::NewNode n;
  n.hostname = host;
  n.ip_address = ip;
  n.pool = req->pool;
  n.ssh_port = port;
  n.ssh_privatekey = keys->private_key;
  n.ssh_publickey = keys->public_key;
  // A placeholder until the node's setup makes its syslog token: in the one
  // form the receiver reads, so a forged record naming the node costs no
  // slow check; nothing keeps the text, so no token matches it.
  n.secret = syslog::StoredTokenForm(utils::RandStr(16, true));
  auto id = servermgr::InsertNode(n);
  if (!id) return RespondDBError(w, &r, &ctx, "add node", "Failed to add node", id.error());
  // Brought up now rather than at the panel's next start; until the node
  // trusts its new key the monitor waits for SSH and tries again.
  if (o.deps.start_monitor) o.deps.start_monitor(host);
  WriteJSON(w, 201, json::object{{"id", *id}, {"hostname", host}});
}

void WriteNodeActionError(net::ResponseWriter& w, const base::Error& err) {
  using namespace servermgr;
  for (const base::Sentinel* s :
       {&ErrHostnameRequired, &ErrInvalidSetting, &ErrInvalidCPU, &ErrCPUPinArgs, &ErrPoolOwnerArgs,
        &ErrTemplateVerifyArgs, &ErrTemplateNotFound, &ErrTemplateSettings, &ErrNotPendingInstall, &ErrNoSuchAccount})
    if (base::Is(err, *s)) return WriteError(w, 400, "invalid_input", err.message());
  if (base::Is(err, ErrNodeNotFound)) return WriteError(w, 404, "node_not_found", err.message());
  if (base::Is(err, ErrNodeHasVMs)) return WriteError(w, 409, "node_has_vms", err.message());
  WriteError(w, 500, "node_action_failed", err.message());
}

json::value Status(const char* s) { return json::object{{"status", s}}; }

void HandleNodeAction(net::Request& r, net::ResponseWriter& w, Context& ctx, const NodeRouteOptions& o) {
  if (!AdminCall(r, w, ctx, "POST")) return;
  std::string_view rest = r.path;
  rest.remove_prefix(kNodesPrefix.size());
  size_t slash = rest.find('/');
  std::string host(rest.substr(0, slash));
  std::string action(slash == std::string_view::npos ? "" : rest.substr(slash + 1));
  if (host.empty() || action.empty()) return RouteNotFound(w);
  // A registration reads its own body, which may be JSON.
  if (action == "add") return Register(r, w, ctx, o);
  auto form = ParseForm(r, w);
  if (!form) return;
  auto field = [&](const char* name) { return net::FirstValue(*form, name); };

  NodeOps ops(o.deps);
  auto done = [&](const base::Status& st, json::value data) {
    if (!st) return WriteNodeActionError(w, st.error());
    WriteJSON(w, 200, data);
  };
  if (action == "cli") {
    auto out = ops.CLI(host, field("command"));
    if (!out) return WriteNodeActionError(w, out.error());
    return WriteJSON(w, 200, json::object{{"output", *out}});
  }
  if (action == "save") {
    std::string setting = field("setting");
    auto st = setting == "bw_throttle_speed_mbps" ? ops.SaveBandwidthThrottle(host, field("value"))
                                                  : ops.Save(host, setting, field("value"));
    return done(st, Status("ok"));
  }
  if (action == "delete") return done(ops.Delete(host), Status("ok"));
  if (action == "cpu-pin") return done(ops.CPUSet(host, field("vm"), field("cpu")), Status("ok"));
  if (action == "cpu-reset") return done(ops.CPUReset(host, field("vm")), Status("ok"));
  if (action == "create-creds") {
    auto c = ops.CreateCreds(host);
    if (!c) return WriteNodeActionError(w, c.error());
    return WriteJSON(w, 200, json::object{{"username", c->username}, {"password", c->password}});
  }
  if (action == "console-token") {
    auto t = ops.ConsoleToken(host);
    if (!t) return WriteNodeActionError(w, t.error());
    return WriteJSON(w, 200, json::object{{"token", t->token}, {"user", t->user}});
  }
  auto text = [&](const base::Result<std::string>& res) {
    if (!res) return WriteNodeActionError(w, res.error());
    WriteJSON(w, 200, json::object{{"status", *res}});
  };
  if (action == "restart-monitor") return text(ops.RestartMonitor(host));
  if (action == "complete-install") return text(ops.CompleteInstall(host));
  if (action == "reinstall-ssh-key") return text(ops.ReinstallSSHKey(host));
  if (action == "template-verify") {
    auto v = ops.TemplateVerify(host, field("template_group"), field("arch"));
    if (!v) return WriteNodeActionError(w, v.error());
    return WriteJSON(w, 200, json::object{{"task_id", v->task_id}, {"message", v->message}});
  }
  if (action == "pool-change-owner") return done(ops.PoolChangeOwner(field("pool"), field("username")), Status("ok"));
  WriteError(w, 404, code::kNotFound, "Unknown node action");
}

// The views: GET only; an unknown node is 404, any other failure 500 with
// the view's own code.
void View(net::Request& r, net::ResponseWriter& w, Context& ctx, const NodeRouteOptions& o, const std::string& view) {
  if (!AdminCall(r, w, ctx, "GET")) return;
  std::string host = PathParamAfter(r.path, kNodesPrefix);
  NodeOps ops(o.deps);
  auto answer = [&](const auto& res, const char* code, auto data) {
    if (!res) {
      if (base::Is(res.error(), servermgr::ErrNodeViewNotFound))
        return WriteError(w, 404, "node_not_found", "Node not found");
      return WriteError(w, 500, code, res.error().message());
    }
    WriteJSON(w, 200, data(*res));
  };
  if (view == "cpu-pins")
    return answer(ops.ListCPUPins(host), "node_cpu_pins_failed",
                  [](const servermgr::CPUPinsResult& p) { return servermgr::ToJSON(p); });
  if (view == "templates")
    return answer(ops.ListTemplates(host), "node_templates_failed",
                  [](const servermgr::TemplatesResult& t) { return servermgr::ToJSON(t); });
  if (view == "ssh-keys")
    return answer(ops.ReadSSHKeys(host), "node_ssh_keys_failed", [](const std::string& k) {
      return json::value(json::object{{"public_key", k}});
    });
  if (view == "monitor-log")
    return answer(ops.ReadMonitorLog(host), "node_monitor_log_failed", [](const NodeOps::MonitorLog& l) {
      return json::value(json::object{{"status", l.status}, {"log", l.log}});
    });
  answer(ops.ReadSmart(host), "node_smart_failed", servermgr::SmartJSON);
}

void GetNode(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!AdminCall(r, w, ctx, "GET")) return;
  auto d = servermgr::GetNodeDetail(PathParamAfter(r.path, kNodesPrefix));
  if (!d) return RespondDBError(w, &r, &ctx, "load node", "Failed to load node", d.error());
  if (!*d) return WriteError(w, 404, "node_not_found", "Node not found");
  WriteJSON(w, 200, servermgr::ToJSON(**d));
}

}  // namespace

void GetNodes(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!Method(r, w, "GET")) return;
  auto limit = base::ParseInt(r.QueryValue("limit"));
  int64_t lim = limit && *limit >= 1 && *limit <= 200 ? *limit : 30;
  auto offset = base::ParseInt(r.QueryValue("offset"));
  int64_t off = offset && *offset >= 0 ? *offset : 0;
  std::string search = base::Trim(r.QueryValue("search"));
  auto nodes = servermgr::ListNodes(search);
  if (!nodes) return RespondDBError(w, &r, &ctx, "load nodes", "Failed to load nodes", nodes.error());
  auto total = servermgr::CountNodes(search);
  if (!total) return RespondDBError(w, &r, &ctx, "count nodes", "Failed to count nodes", total.error());
  json::array rows;
  for (int64_t i = off; i < int64_t(nodes->size()) && i < off + lim; ++i) {
    const models::Node& n = (*nodes)[size_t(i)];
    servermgr::DetailStats s = servermgr::LiveStats(n.Hostname);
    rows.push_back(json::object{{"id", n.ID},
                                {"hostname", n.Hostname},
                                {"ip_address", n.IPAddress},
                                {"node_type", n.NodeType},
                                {"enabled", n.Enabled == 1},
                                {"pool", n.Pool},
                                {"down_since", n.DownSince},
                                {"ssh_status", n.SSHStatus},
                                {"totalmem", n.TotalMem},
                                {"totaldisk", n.TotalDisk},
                                {"cpu_num", n.CPUNum},
                                {"loadavg", n.LoadAvg},
                                {"diskpaths", n.DiskPaths},
                                {"uptime", n.Uptime},
                                {"mantinencemode", n.MaintenanceMode},
                                {"vm_count", servermgr::NodeVMCount(n.Hostname)},
                                {"cpu_user", s.cpu_user},
                                {"cpu_sys", s.cpu_sys},
                                {"cpu_steal", s.cpu_steal},
                                {"ram_used", s.ram_used},
                                {"ram_buffers", s.ram_buffers},
                                {"lvm_data", s.lvm_data},
                                {"lvm_meta", s.lvm_meta},
                                {"incoming_unmetered", n.IncomingUnmetered}});
  }
  WriteJSON(w, 200, json::object{{"rows", std::move(rows)}, {"total", *total}});
}

void CreateNode(net::Request& r, net::ResponseWriter& w, Context& ctx, const NodeRouteOptions& o) {
  if (!Method(r, w, "POST")) return;
  Register(r, w, ctx, o);
}

void HandleNodeRoute(net::Request& r, net::ResponseWriter& w, Context& ctx, const NodeRouteOptions& o) {
  std::string_view rest = r.path;
  if (!rest.starts_with(kNodesPrefix)) return RouteNotFound(w);
  rest.remove_prefix(kNodesPrefix.size());
  auto parts = base::Split(rest, "/");
  bool any_empty = std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return p.empty(); });
  if (rest.empty() || any_empty || parts.size() > 2) return RouteNotFound(w);
  if (parts.size() == 1) return GetNode(r, w, ctx);
  static constexpr std::string_view kViews[] = {"cpu-pins", "templates", "ssh-keys", "monitor-log", "smart"};
  if (std::find(std::begin(kViews), std::end(kViews), parts[1]) != std::end(kViews))
    return View(r, w, ctx, o, parts[1]);
  HandleNodeAction(r, w, ctx, o);
}

}  // namespace apiv1
