// The container browser console and the deploy webhook.
// Until they are built their slots stay empty and answer 501.
#include "panel/router/router.h"

namespace router {

void RegisterContainerEndpoints(Endpoints& /*e*/) {}

}  // namespace router
