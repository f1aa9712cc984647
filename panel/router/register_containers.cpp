// The container browser console and the deploy webhook.
#include "panel/handlers/console_container.h"
#include "panel/handlers/deploy_webhook.h"
#include "panel/router/router.h"

namespace router {

void RegisterContainerEndpoints(Endpoints& e) {
  e.ContainerPTYWebSocket = handlers::ContainerPTYWebSocket;
  e.HandleDeployWebhook = handlers::HandleDeployWebhook;
}

}  // namespace router
