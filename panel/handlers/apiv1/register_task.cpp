// Tasks and templates: fills HandleTaskRoute, HandleTemplates, HandleTemplateResetFailed and the template group slots.
// Slots still empty answer 501 until their routes are built.
#include "panel/handlers/apiv1/routes.h"
#include "panel/handlers/apiv1/tasks.h"

namespace apiv1 {

void RegisterTaskRoutes(Routes& routes) {
  routes.HandleTaskRoute = [](net::Request& r, net::ResponseWriter& w, Context& ctx) { HandleTaskRoute(r, w, ctx); };
}

}  // namespace apiv1
