// The general, task and syslog streams and the task notification endpoint,
// all on the process's event hub.
#include "panel/handlers/events/streams.h"
#include "panel/router/router.h"

namespace router {

void RegisterEventStreams(Endpoints& e) {
  e.SSEEvents = events::Bind(events::SSEEvents, {});
  e.SSETasks = events::Bind(events::SSETasks, {});
  e.SSESyslog = events::Bind(events::SSESyslog, {});
  e.InternalTaskNotify = [](net::Request& r, net::ResponseWriter& w, const std::string&) {
    events::InternalTaskNotify(r, w);
  };
}

}  // namespace router
