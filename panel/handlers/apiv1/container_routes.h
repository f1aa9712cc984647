// The container routes under "/api/v1/containers": one dispatcher for every
// path below it, the creation route, the lifecycle routes (by name, in a
// batch, and by id) and the auto-update switch. Each handler only asks the
// container services to queue a task and answers at once with it; nothing
// here touches a node. Routes not built yet answer 501.
#pragma once

#include <string>

#include "panel/handlers/apiv1/context.h"
#include "pkg/base/error.h"
#include "pkg/net/http.h"

namespace apiv1 {

// Everything below "/api/v1/containers/".
void HandleContainerAction(net::Request& r, net::ResponseWriter& w, Context& ctx);
void HandleContainerBatchAction(net::Request& r, net::ResponseWriter& w, Context& ctx);

// The failure tables of the container routes.
void writeContainerActionError(net::ResponseWriter& w, const base::Error& err);
void writeContainerCreateError(net::ResponseWriter& w, const base::Error& err);
// The code of one failed row of a batch; empty for none.
std::string containerActionErrorToCode(const base::Error* err);

}  // namespace apiv1
