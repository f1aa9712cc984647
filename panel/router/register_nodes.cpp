// The node statistics stream, on the process's event hub.
#include "panel/handlers/events/nodes.h"
#include "panel/router/router.h"

namespace router {

void RegisterNodeStreams(Endpoints& e) { e.SSEServerStats = events::Bind(events::SSEServerStats, {}); }

}  // namespace router
