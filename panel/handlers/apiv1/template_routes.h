// The template catalogue and template group routes:
//   GET  /api/v1/templates                 the catalogue (any logged-in account)
//   POST /api/v1/templates                 wake the download queue (admin)
//   POST /api/v1/templates/reset-failed    failed copies back to the queue (admin)
//   GET/POST /api/v1/template-groups       list / create (admin)
//   PATCH/DELETE /api/v1/template-groups/<name>  rename / delete (admin)
// The route table checks the method and the administrator rows before these run.
#pragma once

#include <functional>
#include <string>

#include "panel/handlers/apiv1/context.h"
#include "pkg/base/error.h"

namespace apiv1 {

struct TemplateRouteOptions {
  // Wakes the template queue (default: the process engine's wake-up).
  std::function<void()> trigger;
};

void ListTemplates(net::Request& r, net::ResponseWriter& w, Context& ctx);
void RunTemplateQueue(net::Request& r, net::ResponseWriter& w, Context& ctx, const TemplateRouteOptions& o = {});
void HandleTemplateResetFailed(net::Request& r, net::ResponseWriter& w, Context& ctx);

void ListTemplateGroups(net::Request& r, net::ResponseWriter& w, Context& ctx);
void CreateTemplateGroup(net::Request& r, net::ResponseWriter& w, Context& ctx);
void RenameTemplateGroup(net::Request& r, net::ResponseWriter& w, Context& ctx);
void DeleteTemplateGroup(net::Request& r, net::ResponseWriter& w, Context& ctx);

// The group request's name: a JSON body ({"name": ...}) when the
// Content-Type begins "application/json", else the form value "name".
base::Status ReadTemplateGroupBody(net::Request& r, std::string& name);

}  // namespace apiv1
