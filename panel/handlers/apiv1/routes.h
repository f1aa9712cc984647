// The REST API's route table. The table's paths, match kinds and order are
// fixed here; the handlers are slots that each subsystem fills in its own
// Register function (one file per subsystem, register_*.cpp), so a subsystem
// brings its routes in without touching another's. A slot left empty answers
// 501 "not_implemented".
//
// Matching (P is the URL path less one trailing "/"): the prefix rules in
// their order, then the exact paths; a prefix rule matches a P that begins
// with its prefix and is longer than it. Built once, read-only afterwards.
#pragma once

#include <string_view>

#include "panel/handlers/apiv1/context.h"

namespace apiv1 {

struct Routes {
  // Session, login and service routes.
  RouteHandler Health, Version, Session, Login, Logout, VerifyTwoFactor, HandleClientError;

  // Accounts, plans, pools and settings.
  RouteHandler SaveGeneralSetting, GeneralSettings, SMTPSettings, HandleSMTPSettingsAction;
  RouteHandler HandleIPv4PoolDetailRoute, HandleIPv6PoolDetailRoute, IPv4Pools, IPv6Pools, HandleIPPoolAction;
  RouteHandler HandleProfileRoute, HandleUsers, HandleUserByUsername;
  RouteHandler HandlePlansCollection, HandlePlanByName, HandleServerPoolsCollection, HandleServerPoolByName;
  RouteHandler HandleAPIAccessCollection, HandleAPIAccessByID;

  // Node fleet.
  RouteHandler HandleSyslogRoute, HandleNodeRoute, CreateNode, GetNodes, HandleLogs;

  // Metrics.
  RouteHandler Graph, Summary, AuditLog, BackupGraph;

  // Tasks and templates.
  RouteHandler HandleTaskRoute, HandleTemplates, HandleTemplateResetFailed;
  RouteHandler ListTemplateGroups, CreateTemplateGroup, RenameTemplateGroup, DeleteTemplateGroup;

  // Virtual machines, ISOs and backups.
  RouteHandler HandleVMs, HandleVMRoute, ISOs, HandleISOAction, HandleBackups;

  // Containers.
  RouteHandler Containers, HandleContainerAction, HandleContainerRegistries, HandleContainerRegistryItem;
};

// One per subsystem, each in its own register_*.cpp.
void RegisterSessionRoutes(Routes& routes);
void RegisterAccountRoutes(Routes& routes);
void RegisterSettingsRoutes(Routes& routes);
void RegisterIPPoolRoutes(Routes& routes);
void RegisterProfileRoutes(Routes& routes);
void RegisterNodeRoutes(Routes& routes);
void RegisterMetricsRoutes(Routes& routes);
void RegisterTaskRoutes(Routes& routes);
void RegisterTemplateRoutes(Routes& routes);
void RegisterVMRoutes(Routes& routes);
void RegisterContainerRoutes(Routes& routes);

// Every registration applied, built on first use.
const Routes& DefaultRoutes();

// Runs the route that P names (the health and version paths excluded: the
// front serves them before the session); 404 "not_found" when none does.
void Dispatch(const Routes& routes, std::string_view p, net::Request& r, net::ResponseWriter& w, Context& ctx);

}  // namespace apiv1
