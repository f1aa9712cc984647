// A TLS client connection offered as a plain socket: the caller speaks clear
// bytes on the returned descriptor, and a thread of the bridge carries them
// over TLS to the peer and back. Lets a proxy that pipes plain sockets reach
// a TLS-only backend. The peer's certificate is not verified: use it only
// for peers on this host that are known by their port.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "pkg/base/error.h"

namespace vm {

// Connects and completes the handshake before it returns, so a backend that
// is not there fails here. Closing the returned descriptor ends the bridge;
// the peer closing ends it too.
base::Result<int> DialTLSBridge(const std::string& host, uint16_t port,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace vm
