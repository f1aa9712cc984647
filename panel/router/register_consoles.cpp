// The VM browser console and the console token endpoint.
// Until they are built their slots stay empty and answer 501.
#include "panel/router/router.h"

namespace router {

void RegisterConsoles(Endpoints& /*e*/) {}

}  // namespace router
