// The ports a node answers on itself at the address its port forwards
// listen on. A forward onto one of them would hand the node's own service
// (the panel's SSH to it, the console relay, the certificate challenge) to
// a VM, so no forward may take one, however it got stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "panel/models/models.h"

namespace services {

struct ServedPort {
  std::string_view proto;  // "TCP" or "UDP", as forwards store it
  int64_t port;
  std::string_view service;
};

// SSH on 22 and on the row's own port, the node agent's console relay
// (HTTPS, 443) and its certificate challenge forwarder (HTTP, 80). The
// agent's container API proxy and QEMU's VNC sockets listen on loopback
// only, which a forward from the node's address never reaches, and the
// statistics and syslog channels are connections the node makes, not ones
// it takes.
std::vector<ServedPort> NodeServedPorts(const models::Node& node);

// The node's service on that protocol (either case) and port, if any.
std::optional<ServedPort> NodeServes(const models::Node& node, std::string_view proto, int64_t port);

}  // namespace services
