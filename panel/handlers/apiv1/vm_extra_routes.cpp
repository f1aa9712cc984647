#include "panel/handlers/apiv1/envelope.h"
#include "panel/handlers/apiv1/vm_routes.h"

namespace apiv1 {

void HandleVMNotes(net::Request& r, net::ResponseWriter& w, Context& ctx) { NotImplemented(r, w, ctx); }
void HandleVMTags(net::Request& r, net::ResponseWriter& w, Context& ctx) { NotImplemented(r, w, ctx); }
void CreateVM(net::Request& r, net::ResponseWriter& w, Context& ctx) { NotImplemented(r, w, ctx); }
void ISOs(net::Request& r, net::ResponseWriter& w, Context& ctx) { NotImplemented(r, w, ctx); }
void HandleISOAction(net::Request& r, net::ResponseWriter& w, Context& ctx) { NotImplemented(r, w, ctx); }
void HandleBackups(net::Request& r, net::ResponseWriter& w, Context& ctx) { NotImplemented(r, w, ctx); }

}  // namespace apiv1
