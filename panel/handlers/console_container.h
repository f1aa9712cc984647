// The container console WebSocket on "/pty-container": a login shell as root
// inside the container, run through the node's container-manager proxy as
// an interactive exec, relayed in the messages of the VM console (console.h).
// The token comes from the container console-token route; a VM token is
// refused here (and spent). Start and end are audit rows of logs_vmaction.
//
// Like the VM console, an open container console holds no request worker:
// the browser side is read on the server's I/O thread, one thread of the
// console feeds the exec and pings the browser, another reads the exec's
// output.
#pragma once

#include <chrono>

#include "pkg/net/http.h"

namespace console {
class Registry;
}

namespace handlers {

struct ContainerConsoleOptions {
  console::Registry* registry = nullptr;  // null: console::GetRegistry()
  std::chrono::milliseconds ping_interval{std::chrono::seconds(30)};
};

net::Handler NewContainerPTYWebSocket(ContainerConsoleOptions options = {});
void ContainerPTYWebSocket(net::Request& r, net::ResponseWriter& w);

}  // namespace handlers
