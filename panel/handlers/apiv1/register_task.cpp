// Tasks: fills HandleTaskRoute (the template slots are register_templates.cpp's).
#include "panel/handlers/apiv1/routes.h"
#include "panel/handlers/apiv1/tasks.h"

namespace apiv1 {

void RegisterTaskRoutes(Routes& routes) {
  routes.HandleTaskRoute = [](net::Request& r, net::ResponseWriter& w, Context& ctx) { HandleTaskRoute(r, w, ctx); };
}

}  // namespace apiv1
