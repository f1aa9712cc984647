// The REST routes of accounts, plans and server pools. Each handler checks
// its method (405), the session user (401) and the caller's rights (403),
// in that order, before it reads a parameter; answers go through the
// envelope of envelope.h. register_account.cpp puts them in their slots.
#pragma once

#include "panel/handlers/apiv1/context.h"

namespace apiv1 {

// /api/v1/users and /api/v1/users/...
void HandleUserByUsername(net::Request& r, net::ResponseWriter& w, Context& ctx);
void Users(net::Request& r, net::ResponseWriter& w, Context& ctx);
void CreateUser(net::Request& r, net::ResponseWriter& w, Context& ctx);
void GetUserDetail(net::Request& r, net::ResponseWriter& w, Context& ctx);
void DeleteUser(net::Request& r, net::ResponseWriter& w, Context& ctx);
void SaveUserSetting(net::Request& r, net::ResponseWriter& w, Context& ctx);
void HandleUserAction(net::Request& r, net::ResponseWriter& w, Context& ctx);
void HandleUserBatchAction(net::Request& r, net::ResponseWriter& w, Context& ctx);

// /api/v1/plans and /api/v1/plans/{name}
void ListPlans(net::Request& r, net::ResponseWriter& w, Context& ctx);
void CreatePlan(net::Request& r, net::ResponseWriter& w, Context& ctx);
void UpdatePlan(net::Request& r, net::ResponseWriter& w, Context& ctx);
void DeletePlan(net::Request& r, net::ResponseWriter& w, Context& ctx);

// /api/v1/server-pools and /api/v1/server-pools/{name}
void ListServerPools(net::Request& r, net::ResponseWriter& w, Context& ctx);
void CreateServerPool(net::Request& r, net::ResponseWriter& w, Context& ctx);
void DeleteServerPool(net::Request& r, net::ResponseWriter& w, Context& ctx);

}  // namespace apiv1
