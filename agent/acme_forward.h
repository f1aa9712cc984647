// `vm ssl`: for the two minutes the node's certificate order needs, port 80
// of the node belongs to the agent. It kills what holds the port (web
// servers by name, any other port-80 listener by its socket), serves port 80
// itself and passes every ACME challenge request on to the panel's HTTP port;
// every other path gets 400. A failed bind frees the port again a second
// later, until the lifetime is over.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vm {

void SSLproxy(const std::vector<std::string>& args);

// The forwarder with its lifetime and port-80 listen address given.
void RunSSLProxy(std::chrono::milliseconds lifetime, const std::string& listen = ":80");

}  // namespace vm
