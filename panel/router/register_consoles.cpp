// The VM browser console and the loopback hand-over of console tokens.
#include "panel/handlers/console.h"
#include "panel/router/router.h"

namespace router {

void RegisterConsoles(Endpoints& e) {
  e.PTYWebSocket = handlers::PTYWebSocket;
  e.InternalConsoleConsume = handlers::InternalConsoleConsume;
}

}  // namespace router
