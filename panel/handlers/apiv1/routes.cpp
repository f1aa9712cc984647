/*
 * Holds the API's route table and the dispatcher that answers a request from it. Dispatch walks
 * the rows in table order and takes the first whose path matches. It then looks among the adjacent
 * rows with the same match rule and path for one whose methods take the request's method, checks
 * that row's guard and runs its handler. A path no row takes gets 404; a path taken but with no
 * row for its method gets 405. DefaultRoutes builds the table once, and Replace and ReplaceAll
 * change handlers on a Routes without touching order, paths or guards.
 */
#include "panel/handlers/apiv1/routes.h"

#include "panel/handlers/apiv1/account_routes.h"
#include "panel/handlers/apiv1/api_access_routes.h"
#include "panel/handlers/apiv1/container_routes.h"
#include "panel/handlers/apiv1/dashboard_routes.h"
#include "panel/handlers/apiv1/envelope.h"
#include "panel/handlers/apiv1/ippool_routes.h"
#include "panel/handlers/apiv1/log_routes.h"
#include "panel/handlers/apiv1/node_routes.h"
#include "panel/handlers/apiv1/profile_routes.h"
#include "panel/handlers/apiv1/session_routes.h"
#include "panel/handlers/apiv1/settings_routes.h"
#include "panel/handlers/apiv1/tasks.h"
#include "panel/handlers/apiv1/template_routes.h"
#include "panel/handlers/apiv1/vm_routes.h"

namespace apiv1 {
namespace {

bool Matches(const Route& row, std::string_view p, Context& ctx) {
  return PathMatches(row.match, row.path, p, ctx.PathParams);
}

// Only the role checks happen here: kReachesVM and kHandlerDecides pass every caller and leave the
// rule to the handler, and kReachesContainer asks only for a login. On false Dispatch returns
// without writing, so any refusal answer comes from the Require helper. kUnset also passes; the
// guard tests expect every row to set a guard.
bool Admitted(Guard guard, net::ResponseWriter& w, const Context& ctx) {
  switch (guard) {
    case Guard::kUnset:
    case Guard::kPublic:
    case Guard::kReachesVM:
    case Guard::kHandlerDecides:
      return true;
    case Guard::kLoggedIn:
    case Guard::kReachesContainer:
      return RequireLogin(w, ctx);
    case Guard::kAdmin:
      return RequireAdmin(w, ctx);
    case Guard::kAdminOrReseller:
      return RequireAdminOrReseller(w, ctx);
  }
  // Any value outside the enum is refused.
  return false;
}

// A handler that answers 404, for table rows that close off a subtree.
void NotFoundRoute(net::Request&, net::ResponseWriter& w, Context&) { RouteNotFound(w); }

// Short names so that each table row fits on a line.
constexpr Match kPrefix = Match::kPrefix, kExact = Match::kExact, kPattern = Match::kPattern;
constexpr Guard kPublic = Guard::kPublic, kLoggedIn = Guard::kLoggedIn, kAdmin = Guard::kAdmin,
                kAdminOrReseller = Guard::kAdminOrReseller, kReachesVM = Guard::kReachesVM,
                kReachesContainer = Guard::kReachesContainer, kHandlerDecides = Guard::kHandlerDecides;

// Order is meaning: Dispatch stops at the first row whose path matches, so narrower rows must come
// before wider prefixes, and rows that share a match rule and path must be adjacent to be tried
// for each method. E.g. the "/api/v1/ip-pools/ipv4/" NotFound row sits after the ipv4 patterns and
// before HandleIPPoolAction's "/api/v1/ip-pools/" prefix, so a POST to "/api/v1/ip-pools/ipv4/7/x"
// gets 404 instead of reaching the pool action handler.
std::vector<Route> Table() {
  // clang-format off
  return {
      {"Health", "", kExact, "/api/v1", Health, kPublic},
      {"Health", "", kExact, "/api/v1/health", Health, kPublic},
      {"Version", "", kExact, "/api/v1/version", Version, kPublic},

      // Prefix rules, in order.
      {"SaveGeneralSetting", "PUT", kPrefix, "/api/v1/settings/general/", SaveGeneralSetting, kAdmin},
      {"HandleContainerAction", "", kPrefix, "/api/v1/containers/", HandleContainerAction, kReachesContainer},
      {"HandleContainerRegistryItem", "", kPrefix, "/api/v1/container-registries/", HandleContainerRegistryItem,
       kHandlerDecides, "admins and resellers, refused in the registries' own words; a reseller's own registries only"},
      {"HandleContainerRegistries", "", kExact, "/api/v1/container-registries", HandleContainerRegistries,
       kHandlerDecides, "admins and resellers, refused in the registries' own words"},
      {"HandleISOAction", "POST", kPrefix, "/api/v1/isos/", HandleISOAction, kAdmin},
      {"GetIPv4Pool", "GET", kPattern, "/api/v1/ip-pools/ipv4/{id}", GetIPv4Pool, kAdmin},
      {"UpdateIPv4Pool", "PATCH", kPattern, "/api/v1/ip-pools/ipv4/{id}", UpdateIPv4Pool, kAdmin},
      {"AddIPv4PoolIPs", "POST", kPattern, "/api/v1/ip-pools/ipv4/{id}/ips", AddIPv4PoolIPs, kAdmin},
      {"DeleteIPv4PoolIP", "DELETE", kPattern, "/api/v1/ip-pools/ipv4/{id}/ips/{ip}", DeleteIPv4PoolIP, kAdmin},
      {"NotFound", "", kPrefix, "/api/v1/ip-pools/ipv4/", NotFoundRoute, kPublic},
      {"GetIPv6Pool", "GET", kPattern, "/api/v1/ip-pools/ipv6/{id}", GetIPv6Pool, kAdmin},
      {"UpdateIPv6Pool", "PATCH", kPattern, "/api/v1/ip-pools/ipv6/{id}", UpdateIPv6Pool, kAdmin},
      {"NotFound", "", kPrefix, "/api/v1/ip-pools/ipv6/", NotFoundRoute, kPublic},
      {"IPv4Pools", "GET", kExact, "/api/v1/ip-pools/ipv4", IPv4Pools, kAdmin},
      {"IPv6Pools", "GET", kExact, "/api/v1/ip-pools/ipv6", IPv6Pools, kAdmin},
      {"HandleIPPoolAction", "POST", kPrefix, "/api/v1/ip-pools/", HandleIPPoolAction, kAdmin},
      {"GetSyslogServers", "GET", kExact, "/api/v1/syslog/servers", GetSyslogServers, kAdmin},
      {"GetSyslogUnread", "GET", kExact, "/api/v1/syslog/unread", GetSyslogUnread, kAdmin},
      {"PostSyslogMarkSeen", "POST", kExact, "/api/v1/syslog/mark-seen", PostSyslogMarkSeen, kAdmin},
      {"HandleSyslogRoute", "", kPrefix, "/api/v1/syslog/", HandleSyslogRoute, kPublic},
      {"HandleProfileRoute", "", Match::kPathOrPrefix, "/api/v1/profile", HandleProfileRoute, kHandlerDecides,
       "logged in, checked after the sub-path's method; a VM login may only read"},
      {"SaveSMTPSetting", "PUT", kPrefix, "/api/v1/settings/smtp/", SaveSMTPSetting, kAdmin},
      {"TestSMTPSetting", "POST", kPrefix, "/api/v1/settings/smtp/", TestSMTPSetting, kAdmin},
      {"UpdatePlan", "PUT", kPrefix, "/api/v1/plans/", UpdatePlan, kAdminOrReseller},
      {"DeletePlan", "DELETE", kPrefix, "/api/v1/plans/", DeletePlan, kAdminOrReseller},
      {"DeleteServerPool", "DELETE", kPrefix, "/api/v1/server-pools/", DeleteServerPool, kAdmin},
      {"UpdateAPIAccess", "PUT", kPrefix, "/api/v1/api-access/", UpdateAPIAccess, kAdmin},
      {"DeleteAPIAccess", "DELETE", kPrefix, "/api/v1/api-access/", DeleteAPIAccess, kAdmin},
      {"HandleVMRoute", "", kPrefix, "/api/v1/vms/", HandleVMRoute, kReachesVM},
      {"HandleNodeRoute", "", kPrefix, "/api/v1/nodes/",
       [](net::Request& r, net::ResponseWriter& w, Context& ctx) { HandleNodeRoute(r, w, ctx); }, kHandlerDecides,
       "admin, checked after the sub-path's shape and method"},
      {"CreateNode", "POST", kExact, "/api/v1/nodes",
       [](net::Request& r, net::ResponseWriter& w, Context& ctx) { CreateNode(r, w, ctx); }, kAdmin},
      {"GetNodes", "GET", kExact, "/api/v1/nodes", GetNodes, kAdmin},
      {"DeleteTemplateGroup", "DELETE", kPrefix, "/api/v1/template-groups/", DeleteTemplateGroup, kAdmin},
      {"RenameTemplateGroup", "PATCH", kPrefix, "/api/v1/template-groups/", RenameTemplateGroup, kAdmin},
      {"HandleTaskRoute", "", Match::kPathOrSubpath, "/api/v1/tasks",
       [](net::Request& r, net::ResponseWriter& w, Context& ctx) { HandleTaskRoute(r, w, ctx); }, kHandlerDecides,
       "logged in, checked after the sub-path's shape and method; taskops holds the caller to its tasks"},
      {"HandleUserByUsername", "", kPrefix, "/api/v1/users/", HandleUserByUsername, kHandlerDecides,
       "by the sub-path's shape and method: admin, or for one account's page admin or reseller and acl"},

      // Exact paths.
      {"HandleVMs", "GET POST", kExact, "/api/v1/vms", HandleVMs, kLoggedIn},
      {"ISOs", "GET", kExact, "/api/v1/isos", ISOs, kLoggedIn},
      {"HandleLogs", "GET", kExact, "/api/v1/logs", HandleLogs, kAdmin},
      {"ListPlans", "GET", kExact, "/api/v1/plans", ListPlans, kAdminOrReseller},
      {"CreatePlan", "POST", kExact, "/api/v1/plans", CreatePlan, kAdminOrReseller},
      {"Users", "GET", kExact, "/api/v1/users", Users, kAdminOrReseller},
      {"CreateUser", "POST", kExact, "/api/v1/users", CreateUser, kAdmin},
      {"HandleBackups", "GET", kExact, "/api/v1/backups", HandleBackups, kAdmin},
      {"ListTemplates", "GET", kExact, "/api/v1/templates", ListTemplates, kLoggedIn},
      {"RunTemplateQueue", "POST", kExact, "/api/v1/templates",
       [](net::Request& r, net::ResponseWriter& w, Context& ctx) { RunTemplateQueue(r, w, ctx); }, kAdmin},
      {"ListAPIAccess", "GET", kExact, "/api/v1/api-access", ListAPIAccess, kLoggedIn},
      {"CreateAPIAccess", "POST", kExact, "/api/v1/api-access", CreateAPIAccess, kAdmin},
      {"Login", "POST", kExact, "/api/v1/auth/login", Login, kPublic},
      {"Containers", "GET", kExact, "/api/v1/containers", Containers, kLoggedIn},
      {"Logout", "POST", kExact, "/api/v1/auth/logout", Logout, kPublic},
      {"Session", "GET", kExact, "/api/v1/auth/session", Session, kPublic},
      {"HandleClientError", "POST", kExact, "/api/v1/client-error", HandleClientError, kLoggedIn},
      {"ListServerPools", "GET", kExact, "/api/v1/server-pools", ListServerPools, kAdminOrReseller},
      {"CreateServerPool", "POST", kExact, "/api/v1/server-pools", CreateServerPool, kAdmin},
      {"SMTPSettings", "GET", kExact, "/api/v1/settings/smtp", SMTPSettings, kAdmin},
      {"Graph", "GET", kExact, "/api/v1/dashboard/graph", Graph, kAdmin},
      {"CreateTemplateGroup", "POST", kExact, "/api/v1/template-groups", CreateTemplateGroup, kAdmin},
      {"ListTemplateGroups", "GET", kExact, "/api/v1/template-groups", ListTemplateGroups, kAdmin},
      {"GeneralSettings", "GET", kExact, "/api/v1/settings/general", GeneralSettings, kAdminOrReseller},
      {"Summary", "GET", kExact, "/api/v1/dashboard/summary", Summary, kLoggedIn},
      {"AuditLog", "GET", kExact, "/api/v1/dashboard/audit-log", AuditLog, kAdmin},
      {"VerifyTwoFactor", "POST", kExact, "/api/v1/auth/two-factor/verify", VerifyTwoFactor, kPublic},
      {"BackupGraph", "GET", kExact, "/api/v1/dashboard/backup-graph", BackupGraph, kAdmin},
      {"HandleTemplateResetFailed", "POST", kExact, "/api/v1/templates/reset-failed", HandleTemplateResetFailed, kAdmin},
  };
  // clang-format on
}

}  // namespace

// Sets the handler of every row with this name, so a name used by more than one row ("Health",
// "NotFound") changes all of them; a name no row has changes nothing. Returns the table for
// chaining.
Routes& Routes::Replace(std::string_view name, RouteHandler h) {
  for (Route& row : rows_)
    if (row.name == name) row.handler = h;
  return *this;
}

Routes& Routes::ReplaceAll(const std::function<RouteHandler(const Route&)>& make) {
  for (Route& row : rows_) row.handler = make(row);
  return *this;
}

// Row paths carry the "/api/v1" prefix, so p is the whole request path.
void Dispatch(const Routes& routes, std::string_view p, net::Request& r, net::ResponseWriter& w, Context& ctx) {
  const auto& rows = routes.Rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!Matches(rows[i], p, ctx)) continue;
    // Only the run of rows starting at i with the same rule and path is searched for the method.
    // E.g. GET "/api/v1/settings/smtp/x" first matches SaveSMTPSetting (PUT), then tries
    // TestSMTPSetting (POST), and stops there with 405, never reaching later rows.
    for (size_t j = i; j < rows.size() && rows[j].match == rows[i].match && rows[j].path == rows[i].path; ++j) {
      const Route& row = rows[j];
      if (!TakesMethod(row.methods, r.method)) continue;
      // A refused caller gets the guard's answer and no later row is tried.
      if (!Admitted(row.guard, w, ctx)) return;
      return row.handler(r, w, ctx);
    }
    // The path matched but no row of its run takes the method.
    return MethodNotAllowed(w);
  }
  RouteNotFound(w);
}

// Built on first call and shared read-only; the route tests copy it before replacing handlers.
const Routes& DefaultRoutes() {
  static const Routes kRoutes(Table());
  return kRoutes;
}

}  // namespace apiv1
