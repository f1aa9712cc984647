// Templates: fills HandleTemplates, HandleTemplateResetFailed and the four
// template group slots.
#include "panel/handlers/apiv1/routes.h"
#include "panel/handlers/apiv1/template_routes.h"

namespace apiv1 {

void RegisterTemplateRoutes(Routes& routes) {
  routes.HandleTemplates = [](net::Request& r, net::ResponseWriter& w, Context& ctx) { HandleTemplates(r, w, ctx); };
  routes.HandleTemplateResetFailed = HandleTemplateResetFailed;
  routes.ListTemplateGroups = ListTemplateGroups;
  routes.CreateTemplateGroup = CreateTemplateGroup;
  routes.RenameTemplateGroup = RenameTemplateGroup;
  routes.DeleteTemplateGroup = DeleteTemplateGroup;
}

}  // namespace apiv1
