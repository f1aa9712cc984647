// Accounts, plans and server pools fill their slots here. The profile and
// API access slots stay empty (501) until their routes are built; the
// settings routes register themselves elsewhere.
#include "panel/handlers/apiv1/account_routes.h"
#include "panel/handlers/apiv1/routes.h"

namespace apiv1 {

void RegisterAccountRoutes(Routes& routes) {
  routes.HandleUsers = HandleUsers;
  routes.HandleUserByUsername = HandleUserByUsername;
  routes.HandlePlansCollection = HandlePlansCollection;
  routes.HandlePlanByName = HandlePlanByName;
  routes.HandleServerPoolsCollection = HandleServerPoolsCollection;
  routes.HandleServerPoolByName = HandleServerPoolByName;
}

}  // namespace apiv1
