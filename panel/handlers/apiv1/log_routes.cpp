#include "panel/handlers/apiv1/log_routes.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "panel/handlers/apiv1/envelope.h"
#include "panel/services/logs/logs.h"
#include "panel/services/syslogops/syslogops.h"
#include "pkg/base/strings.h"

namespace apiv1 {
namespace {

// The unread count and the mark fail as the account's absence (401) or as
// themselves (500), their text as the message.
void WriteSyslogError(net::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, syslogops::ErrNoUser)) return WriteError(w, 401, code::kUnauthorized, err.message());
  WriteError(w, 500, "syslog_action_failed", err.message());
}

}  // namespace

void HandleLogs(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  std::string type = base::ToLower(base::Trim(r.QueryValue("type")));
  if (type != "task" && type != "login" && type != "action" && type != "alerts" && type != "syslog")
    return WriteError(w, 400, "invalid_input", "Missing or unknown type");
  int64_t limit = base::ParseInt(r.QueryValue("limit")).value_or(0);
  if (limit < 1) limit = 100;
  int64_t offset = std::max<int64_t>(base::ParseInt(r.QueryValue("offset")).value_or(0), 0);

  if (type == "syslog") {
    logs::SyslogFilter f{r.QueryValue("hostname"), r.QueryValue("subsystem"),
                         static_cast<int>(base::ParseInt(r.QueryValue("severity")).value_or(0)),
                         r.QueryValue("search")};
    auto page = logs::SyslogList(limit, offset, f);
    if (!page) return RespondDBError(w, &r, &ctx, "load syslog", "Failed to load syslog", page.error());
    return WriteJSON(w, 200, logs::ToJSON(*page));
  }
  auto page = logs::List(type, limit, offset);
  if (!page) return RespondDBError(w, &r, &ctx, "load logs", "Failed to load logs", page.error());
  WriteJSON(w, 200, logs::ToJSON(*page));
}

void GetSyslogServers(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  auto hosts = logs::ListSyslogServers();
  if (!hosts) return RespondDBError(w, &r, &ctx, "load servers", "Failed to load servers", hosts.error());
  boost::json::array servers;
  for (const auto& h : *hosts) servers.push_back(boost::json::object{{"hostname", h}});
  WriteJSON(w, 200, boost::json::object{{"servers", std::move(servers)}});
}

void GetSyslogUnread(net::Request&, net::ResponseWriter& w, Context& ctx) {
  auto n = syslogops::Unread(ctx.User);
  if (!n) return WriteSyslogError(w, n.error());
  WriteJSON(w, 200, boost::json::object{{"unread", *n}});
}

void PostSyslogMarkSeen(net::Request&, net::ResponseWriter& w, Context& ctx) {
  auto status = syslogops::MarkSeen(ctx.User);
  if (!status) return WriteSyslogError(w, status.error());
  WriteJSON(w, 200, boost::json::object{{"status", *status}});
}

void HandleSyslogRoute(net::Request& r, net::ResponseWriter& w, Context&) {
  std::string_view action = r.path;
  action.remove_prefix(std::min(action.size(), std::string_view("/api/v1/syslog/").size()));
  if (action.empty() || action.find('/') != std::string_view::npos) return RouteNotFound(w);
  WriteError(w, 404, code::kNotFound, "Unknown syslog action");
}

}  // namespace apiv1
