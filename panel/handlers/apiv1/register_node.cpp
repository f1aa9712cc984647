// Node fleet: fills HandleSyslogRoute, HandleNodeRoute, CreateNode, GetNodes, HandleLogs.
// Until these routes are built their slots stay empty and answer 501.
#include "panel/handlers/apiv1/routes.h"

namespace apiv1 {

void RegisterNodeRoutes(Routes& /*routes*/) {}

}  // namespace apiv1
