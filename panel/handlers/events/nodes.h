// The node statistics stream "/events/nodes": administrators only. Every
// node's "server_stats" event carries an empty filter, so a stream opened
// with ?hostname= still receives all nodes'; the name only adds the events
// addressed to it.
#pragma once

#include "panel/handlers/events/streams.h"

namespace events {

void SSEServerStats(net::Request& r, net::ResponseWriter& w, handlers::RequestContext& ctx,
                    const StreamOptions& o = {});

}  // namespace events
