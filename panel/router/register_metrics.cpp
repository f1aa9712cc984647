// Live VM and container statistics streams and the node agents' statistics WebSocket.
#include "panel/handlers/events/stats.h"
#include "panel/handlers/stats_ws.h"
#include "panel/router/router.h"

namespace router {

void RegisterMetricsStreams(Endpoints& e) {
  e.StatsWebSocket = handlers::StatsWebSocket;
  e.SSEVMStats = events::Bind(events::SSEVMStats, {});
  e.SSEContainerStats = events::Bind(events::SSEContainerStats, {});
}

}  // namespace router
