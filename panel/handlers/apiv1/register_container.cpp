// Containers: fills Containers, HandleContainerAction, HandleContainerRegistries, HandleContainerRegistryItem.
// Until these routes are built their slots stay empty and answer 501.
#include "panel/handlers/apiv1/routes.h"

namespace apiv1 {

void RegisterContainerRoutes(Routes& /*routes*/) {}

}  // namespace apiv1
