/*
 * Answers the administrators' dashboard routes by asking the dashboard service for counts, metric
 * graphs, daily backup graphs or a page of the action log, and writing the result as the JSON data
 * envelope. Query values are trimmed and given their first checks here. The service checks graph
 * types and time ranges itself, and its refusals become 400 invalid_graph. Database failures of
 * the summary and the log go through RespondDBError.
 */
#include "panel/handlers/apiv1/dashboard_routes.h"

#include "panel/handlers/apiv1/envelope.h"
#include "panel/services/dashboard/dashboard.h"
#include "pkg/base/strings.h"

namespace apiv1 {

void Summary(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  auto s = dashboard::SummaryCounts();
  if (!s) return RespondDBError(w, &r, &ctx, "load dashboard summary", "Failed to load dashboard summary", s.error());
  WriteJSON(w, 200, dashboard::ToJSON(*s));
}

void Graph(net::Request& r, net::ResponseWriter& w, Context&) {
  std::string type = base::Trim(r.QueryValue("type"));
  if (type.empty()) return WriteError(w, 400, "invalid_graph_type", "type is required");
  std::string scope = base::Trim(r.QueryValue("scope"));
  std::string owner;
  // An owner is taken only when scope is empty. With scope "container" any owner in the query is
  // ignored.
  if (scope.empty())
    owner = r.QueryValue("owner");
  else if (scope != "container")
    return WriteError(w, 400, "invalid_scope", "scope must be empty or \"container\"");
  auto g = dashboard::LoadGraph(type, r.QueryValue("time"), owner, "", "");
  if (!g) return WriteError(w, 400, "invalid_graph", g.error().message());
  WriteJSON(w, 200, dashboard::ToJSON(*g));
}

void BackupGraph(net::Request& r, net::ResponseWriter& w, Context&) {
  std::string type = base::Trim(r.QueryValue("type"));
  if (type.empty()) return WriteError(w, 400, "invalid_graph_type", "type is required");
  auto g = dashboard::LoadBackupGraph(type, r.QueryValue("time"), r.QueryValue("node"));
  if (!g) return WriteError(w, 400, "invalid_graph", g.error().message());
  WriteJSON(w, 200, dashboard::ToJSON(*g));
}

void AuditLog(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  // A missing, non-numeric or sub-1 limit becomes 20, and a missing, non-numeric or negative
  // offset becomes 0. Any upper bound on limit is left to ListAuditLog.
  int64_t limit = base::ParseInt(r.QueryValue("limit")).value_or(0);
  if (limit < 1) limit = 20;
  int64_t offset = std::max<int64_t>(base::ParseInt(r.QueryValue("offset")).value_or(0), 0);
  auto page = dashboard::ListAuditLog(limit, offset);
  if (!page) return RespondDBError(w, &r, &ctx, "load audit log", "Failed to load audit log", page.error());
  WriteJSON(w, 200, dashboard::ToJSON(*page));
}

}  // namespace apiv1
