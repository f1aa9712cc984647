// API access key routes: every account lists the keys it owns (an
// administrator every key); only administrators create, change and delete.
// Forms in, the API envelope out.
#pragma once

#include "panel/handlers/apiv1/context.h"

namespace apiv1 {

// GET lists, POST creates.
// PUT changes, DELETE deletes "/api/v1/api-access/{id}".

void ListAPIAccess(net::Request& r, net::ResponseWriter& w, Context& ctx);
void CreateAPIAccess(net::Request& r, net::ResponseWriter& w, Context& ctx);
void UpdateAPIAccess(net::Request& r, net::ResponseWriter& w, Context& ctx);
void DeleteAPIAccess(net::Request& r, net::ResponseWriter& w, Context& ctx);

}  // namespace apiv1
