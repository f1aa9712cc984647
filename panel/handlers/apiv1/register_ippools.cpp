// IPv4 and IPv6 address pools: fills the five pool slots.
#include "panel/handlers/apiv1/ippool_routes.h"
#include "panel/handlers/apiv1/routes.h"

namespace apiv1 {

void RegisterIPPoolRoutes(Routes& routes) {
  routes.IPv4Pools = IPv4Pools;
  routes.IPv6Pools = IPv6Pools;
  routes.HandleIPPoolAction = HandleIPPoolAction;
  routes.HandleIPv4PoolDetailRoute = HandleIPv4PoolDetailRoute;
  routes.HandleIPv6PoolDetailRoute = HandleIPv6PoolDetailRoute;
}

}  // namespace apiv1
