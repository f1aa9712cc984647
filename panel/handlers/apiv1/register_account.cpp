// Accounts, plans, pools and settings: fills the account, plan, pool, API access and settings slots.
// Until these routes are built their slots stay empty and answer 501.
#include "panel/handlers/apiv1/routes.h"

namespace apiv1 {

void RegisterAccountRoutes(Routes& /*routes*/) {}

}  // namespace apiv1
