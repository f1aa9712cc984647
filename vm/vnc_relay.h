// `vm vnc`: the HTTPS relay on port 443 through which browsers reach a VM's
// graphical console. "/vnc?port=N" takes the browser's WebSocket over and
// carries it, handshake included, to QEMU's TLS WebSocket listener on
// 127.0.0.1:N; "/ping" lets a browser see that the relay answers. HTTP/1.1
// only, no time limits: a console stays open as long as both ends do.
#pragma once

#include <memory>
#include <string>

#include "pkg/base/error.h"
#include "pkg/net/server.h"

namespace vm {

inline constexpr const char* kVNCCertPath = "/etc/tavrinx/ssl/server-cert.pem";
inline constexpr const char* kVNCKeyPath = "/etc/tavrinx/ssl/server-key.pem";

// Registers the relay's routes on the process's table and serves it on
// listen with the certificate files read once, here.
base::Result<std::unique_ptr<net::Server>> StartVNCRelay(const std::string& listen = ":443",
                                                         const std::string& cert = kVNCCertPath,
                                                         const std::string& key = kVNCKeyPath);

// The subcommand: serves until the process is stopped; a relay that cannot
// start ends the process with a log line and status 1.
[[noreturn]] void VNC();

}  // namespace vm
