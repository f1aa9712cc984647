// Live VM and container statistics streams and the node agents' statistics WebSocket.
// Slots still empty answer 501.
#include "panel/handlers/stats_ws.h"
#include "panel/router/router.h"

namespace router {

void RegisterMetricsStreams(Endpoints& e) { e.StatsWebSocket = handlers::StatsWebSocket; }

}  // namespace router
