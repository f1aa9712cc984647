// Session, login and service routes: Health, Version, Session, Login, Logout,
// VerifyTwoFactor, HandleClientError.
#include "panel/handlers/apiv1/routes.h"
#include "panel/handlers/apiv1/session_routes.h"

namespace apiv1 {

void RegisterSessionRoutes(Routes& routes) {
  routes.Health = Health;
  routes.Version = Version;
  routes.Session = Session;
  routes.Login = Login;
  routes.Logout = Logout;
  routes.VerifyTwoFactor = VerifyTwoFactor;
  routes.HandleClientError = HandleClientError;
}

}  // namespace apiv1
