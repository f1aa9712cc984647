#include "panel/handlers/apiv1/envelope.h"
#include "panel/handlers/apiv1/vm_routes.h"

namespace apiv1 {

void ListVMs(net::Request& r, net::ResponseWriter& w, Context& ctx) { NotImplemented(r, w, ctx); }
void GetVMStats(net::Request& r, net::ResponseWriter& w, Context& ctx) { NotImplemented(r, w, ctx); }
void GetVM(net::Request& r, net::ResponseWriter& w, Context& ctx) { NotImplemented(r, w, ctx); }
void GetVMAuditLog(net::Request& r, net::ResponseWriter& w, Context& ctx) { NotImplemented(r, w, ctx); }
void GetVMBandwidthP95(net::Request& r, net::ResponseWriter& w, Context& ctx) { NotImplemented(r, w, ctx); }
void GetVMBackups(net::Request& r, net::ResponseWriter& w, Context& ctx) { NotImplemented(r, w, ctx); }
void GetVMGraph(net::Request& r, net::ResponseWriter& w, Context& ctx) { NotImplemented(r, w, ctx); }
void GetVMVNC(net::Request& r, net::ResponseWriter& w, Context& ctx) { NotImplemented(r, w, ctx); }

}  // namespace apiv1
