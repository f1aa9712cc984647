// The node routes: list and register nodes, show a node and its read-only
// views, and run the administrator's node actions. Administrators only;
// every handler checks its method, then the session, then the level.
#pragma once

#include "panel/handlers/apiv1/context.h"
#include "panel/services/node/manager/nodeops.h"

namespace apiv1 {

// What the node handlers reach the node, the task engine and the monitor
// manager through; the panel's own by default.
struct NodeRouteOptions {
  servermgr::NodeOpsDeps deps = servermgr::PanelNodeOpsDeps();
};

void GetNodes(net::Request& r, net::ResponseWriter& w, Context& ctx);
void CreateNode(net::Request& r, net::ResponseWriter& w, Context& ctx, const NodeRouteOptions& o = {});
// Every path below /api/v1/nodes/: the detail, the views and the actions.
void HandleNodeRoute(net::Request& r, net::ResponseWriter& w, Context& ctx, const NodeRouteOptions& o = {});

}  // namespace apiv1
