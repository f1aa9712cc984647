// Session, login and service routes: fills Health, Version, Session, Login, Logout, VerifyTwoFactor, HandleClientError.
// Until these routes are built their slots stay empty and answer 501.
#include "panel/handlers/apiv1/routes.h"

namespace apiv1 {

void RegisterSessionRoutes(Routes& /*routes*/) {}

}  // namespace apiv1
