#include "panel/handlers/apiv1/routes.h"

#include <array>
#include <utility>

#include "panel/handlers/apiv1/envelope.h"

namespace apiv1 {
namespace {

enum class Match {
  kPrefix,          // P begins with the path and is longer than it
  kExact,           // P is the path
  kPathOrPrefix,    // P begins with the path (the path itself included)
  kPathOrSubpath,   // P is the path or begins with the path and "/"
};

using Slot = RouteHandler Routes::*;

struct Rule {
  Match match;
  std::string_view path;
  Slot handler;  // null: 405 from the front
  // Methods sent to their own handler before the rule's handler.
  std::array<std::pair<std::string_view, Slot>, 2> by_method{};
};

bool Matches(const Rule& rule, std::string_view p) {
  switch (rule.match) {
    case Match::kPrefix: return p.size() > rule.path.size() && p.starts_with(rule.path);
    case Match::kExact: return p == rule.path;
    case Match::kPathOrPrefix: return p.starts_with(rule.path);
    case Match::kPathOrSubpath:
      return p == rule.path || (p.starts_with(rule.path) && p.size() > rule.path.size() && p[rule.path.size()] == '/');
  }
  return false;
}

// clang-format off
const Rule kRules[] = {
    // Prefix rules, in order.
    {Match::kPrefix, "/api/v1/settings/general/", &Routes::SaveGeneralSetting},
    {Match::kPrefix, "/api/v1/containers/", &Routes::HandleContainerAction},
    {Match::kPrefix, "/api/v1/container-registries/", &Routes::HandleContainerRegistryItem},
    {Match::kExact, "/api/v1/container-registries", &Routes::HandleContainerRegistries},
    {Match::kPrefix, "/api/v1/isos/", &Routes::HandleISOAction},
    {Match::kPrefix, "/api/v1/ip-pools/ipv4/", &Routes::HandleIPv4PoolDetailRoute},
    {Match::kPrefix, "/api/v1/ip-pools/ipv6/", &Routes::HandleIPv6PoolDetailRoute},
    {Match::kExact, "/api/v1/ip-pools/ipv4", &Routes::IPv4Pools},
    {Match::kExact, "/api/v1/ip-pools/ipv6", &Routes::IPv6Pools},
    {Match::kPrefix, "/api/v1/ip-pools/", &Routes::HandleIPPoolAction},
    {Match::kPrefix, "/api/v1/syslog/", &Routes::HandleSyslogRoute},
    {Match::kPathOrPrefix, "/api/v1/profile", &Routes::HandleProfileRoute},
    {Match::kPrefix, "/api/v1/settings/smtp/", &Routes::HandleSMTPSettingsAction},
    {Match::kPrefix, "/api/v1/plans/", &Routes::HandlePlanByName},
    {Match::kPrefix, "/api/v1/server-pools/", &Routes::HandleServerPoolByName},
    {Match::kPrefix, "/api/v1/api-access/", &Routes::HandleAPIAccessByID},
    {Match::kPrefix, "/api/v1/vms/", &Routes::HandleVMRoute},
    {Match::kPrefix, "/api/v1/nodes/", &Routes::HandleNodeRoute},
    {Match::kExact, "/api/v1/nodes", &Routes::GetNodes, {{{"POST", &Routes::CreateNode}}}},
    {Match::kPrefix, "/api/v1/template-groups/", nullptr,
     {{{"DELETE", &Routes::DeleteTemplateGroup}, {"PATCH", &Routes::RenameTemplateGroup}}}},
    {Match::kPathOrSubpath, "/api/v1/tasks", &Routes::HandleTaskRoute},
    {Match::kPrefix, "/api/v1/users/", &Routes::HandleUserByUsername},

    // Exact paths.
    {Match::kExact, "/api/v1/vms", &Routes::HandleVMs},
    {Match::kExact, "/api/v1/isos", &Routes::ISOs},
    {Match::kExact, "/api/v1/logs", &Routes::HandleLogs},
    {Match::kExact, "/api/v1/plans", &Routes::HandlePlansCollection},
    {Match::kExact, "/api/v1/users", &Routes::HandleUsers},
    {Match::kExact, "/api/v1/backups", &Routes::HandleBackups},
    {Match::kExact, "/api/v1/templates", &Routes::HandleTemplates},
    {Match::kExact, "/api/v1/api-access", &Routes::HandleAPIAccessCollection},
    {Match::kExact, "/api/v1/auth/login", &Routes::Login},
    {Match::kExact, "/api/v1/containers", &Routes::Containers},
    {Match::kExact, "/api/v1/auth/logout", &Routes::Logout},
    {Match::kExact, "/api/v1/auth/session", &Routes::Session},
    {Match::kExact, "/api/v1/client-error", &Routes::HandleClientError},
    {Match::kExact, "/api/v1/server-pools", &Routes::HandleServerPoolsCollection},
    {Match::kExact, "/api/v1/settings/smtp", &Routes::SMTPSettings},
    {Match::kExact, "/api/v1/dashboard/graph", &Routes::Graph},
    {Match::kExact, "/api/v1/template-groups", &Routes::ListTemplateGroups, {{{"POST", &Routes::CreateTemplateGroup}}}},
    {Match::kExact, "/api/v1/settings/general", &Routes::GeneralSettings},
    {Match::kExact, "/api/v1/dashboard/summary", &Routes::Summary},
    {Match::kExact, "/api/v1/dashboard/audit-log", &Routes::AuditLog},
    {Match::kExact, "/api/v1/auth/two-factor/verify", &Routes::VerifyTwoFactor},
    {Match::kExact, "/api/v1/dashboard/backup-graph", &Routes::BackupGraph},
    {Match::kExact, "/api/v1/templates/reset-failed", &Routes::HandleTemplateResetFailed},
};
// clang-format on

void Run(const Routes& routes, Slot slot, net::Request& r, net::ResponseWriter& w, Context& ctx) {
  const RouteHandler& h = routes.*slot;
  if (h)
    h(r, w, ctx);
  else
    NotImplemented(r, w, ctx);
}

}  // namespace

void Dispatch(const Routes& routes, std::string_view p, net::Request& r, net::ResponseWriter& w, Context& ctx) {
  for (const Rule& rule : kRules) {
    if (!Matches(rule, p)) continue;
    for (const auto& [method, slot] : rule.by_method)
      if (slot && r.method == method) return Run(routes, slot, r, w, ctx);
    if (!rule.handler) return WriteError(w, 405, code::kMethodNotAllowed, "Method not allowed");
    return Run(routes, rule.handler, r, w, ctx);
  }
  WriteError(w, 404, code::kNotFound, "API route not found");
}

const Routes& DefaultRoutes() {
  static const Routes routes = [] {
    Routes r;
    RegisterSessionRoutes(r);
    RegisterAccountRoutes(r);
    RegisterSettingsRoutes(r);
    RegisterIPPoolRoutes(r);
    RegisterProfileRoutes(r);
    RegisterNodeRoutes(r);
    RegisterMetricsRoutes(r);
    RegisterTaskRoutes(r);
    RegisterTemplateRoutes(r);
    RegisterVMRoutes(r);
    RegisterContainerRoutes(r);
    return r;
  }();
  return routes;
}

}  // namespace apiv1
