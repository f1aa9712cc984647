// The live statistics streams of one VM ("/events/vm", "/events/vms") and of
// one container ("/events/container"): the hub's "vm_stats" or
// "container_stats" events of the named entity, and the unfiltered ones. For
// as long as a named stream is open, the entity's node agent is asked to
// report it every 5 s instead of every minute.
#pragma once

#include "panel/handlers/events/streams.h"

namespace events {

void SSEVMStats(net::Request& r, net::ResponseWriter& w, handlers::RequestContext& ctx, const StreamOptions& o = {});
void SSEContainerStats(net::Request& r, net::ResponseWriter& w, handlers::RequestContext& ctx,
                       const StreamOptions& o = {});

}  // namespace events
