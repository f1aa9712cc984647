// The general, task and syslog streams and the task notification endpoint.
// Until they are built their slots stay empty and answer 501.
#include "panel/router/router.h"

namespace router {

void RegisterEventStreams(Endpoints& /*e*/) {}

}  // namespace router
