// The account's own profile and the API access keys: fills their slots.
#include "panel/handlers/apiv1/api_access_routes.h"
#include "panel/handlers/apiv1/profile_routes.h"
#include "panel/handlers/apiv1/routes.h"

namespace apiv1 {

void RegisterProfileRoutes(Routes& routes) {
  routes.HandleProfileRoute = HandleProfileRoute;
  routes.HandleAPIAccessCollection = HandleAPIAccessCollection;
  routes.HandleAPIAccessByID = HandleAPIAccessByID;
}

}  // namespace apiv1
