// Virtual machines, ISOs and backups: fills HandleVMs, HandleVMRoute, ISOs, HandleISOAction, HandleBackups.
// Until these routes are built their slots stay empty and answer 501.
#include "panel/handlers/apiv1/routes.h"

namespace apiv1 {

void RegisterVMRoutes(Routes& /*routes*/) {}

}  // namespace apiv1
