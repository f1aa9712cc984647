#include "panel/handlers/apiv1/envelope.h"
#include "panel/handlers/apiv1/vm_routes.h"

namespace apiv1 {

void HandleVMAction(net::Request& r, net::ResponseWriter& w, Context& ctx) { NotImplemented(r, w, ctx); }
void HandleVMBatchAction(net::Request& r, net::ResponseWriter& w, Context& ctx) { NotImplemented(r, w, ctx); }
void GetVMAvailablePCI(net::Request& r, net::ResponseWriter& w, Context& ctx) { NotImplemented(r, w, ctx); }
void GetVMPassword(net::Request& r, net::ResponseWriter& w, Context& ctx) { NotImplemented(r, w, ctx); }
void GetVMIPv4Available(net::Request& r, net::ResponseWriter& w, Context& ctx) { NotImplemented(r, w, ctx); }
void GetVMIPv6Available(net::Request& r, net::ResponseWriter& w, Context& ctx) { NotImplemented(r, w, ctx); }
void GetVMConsoleToken(net::Request& r, net::ResponseWriter& w, Context& ctx) { NotImplemented(r, w, ctx); }

}  // namespace apiv1
