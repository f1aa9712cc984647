// `vm vnc`: the HTTPS relay on port 443 through which browsers reach a VM's
// graphical console. "/vnc?port=N" takes the browser's WebSocket over and
// carries it, handshake included, to QEMU's TLS WebSocket listener on
// 127.0.0.1:N, when N is a running VM's; "/ping" lets a browser see that the relay answers. HTTP/1.1
// only, no time limits: a console stays open as long as both ends do.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "pkg/base/error.h"
#include "pkg/net/server.h"

namespace vm {

inline constexpr const char* kVNCCertPath = "/etc/tavrinx/ssl/server-cert.pem";
inline constexpr const char* kVNCKeyPath = "/etc/tavrinx/ssl/server-key.pem";

// The VNC WebSocket ports of the running QEMU processes under proc_dir: the
// port of "websocket=" in each one's "-vnc" option, as the start script
// gives every VM's display its own. No other local service is one of them.
std::set<int> VNCWebSocketPorts(const std::string& proc_dir = "/proc");

// The ports a relay may reach, asked again for every request.
using VNCPortSource = std::function<std::set<int>()>;

// Registers the relay's routes on the process's table and serves it on
// listen with the certificate files read once, here. Unset, ports are the
// running VMs' (VNCWebSocketPorts).
base::Result<std::unique_ptr<net::Server>> StartVNCRelay(const std::string& listen = ":443",
                                                         const std::string& cert = kVNCCertPath,
                                                         const std::string& key = kVNCKeyPath,
                                                         VNCPortSource ports = {});

// The subcommand: serves until the process is stopped; a relay that cannot
// start ends the process with a log line and status 1.
[[noreturn]] void VNC();

}  // namespace vm
