// Live VM and container statistics streams and the node agents' statistics WebSocket.
// Until they are built their slots stay empty and answer 501.
#include "panel/router/router.h"

namespace router {

void RegisterMetricsStreams(Endpoints& /*e*/) {}

}  // namespace router
