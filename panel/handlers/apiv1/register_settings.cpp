// General and SMTP settings: fills the four settings slots.
#include "panel/handlers/apiv1/routes.h"
#include "panel/handlers/apiv1/settings_routes.h"

namespace apiv1 {

void RegisterSettingsRoutes(Routes& routes) {
  routes.GeneralSettings = GeneralSettings;
  routes.SaveGeneralSetting = SaveGeneralSetting;
  routes.SMTPSettings = SMTPSettings;
  routes.HandleSMTPSettingsAction = HandleSMTPSettingsAction;
}

}  // namespace apiv1
