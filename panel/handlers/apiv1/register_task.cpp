// Tasks and templates: fills HandleTaskRoute, HandleTemplates, HandleTemplateResetFailed and the template group slots.
// Until these routes are built their slots stay empty and answer 501.
#include "panel/handlers/apiv1/routes.h"

namespace apiv1 {

void RegisterTaskRoutes(Routes& /*routes*/) {}

}  // namespace apiv1
