// `vm ip-probe <ipv4> <challenge-id> <nonce> [seconds]`: proves that traffic
// for a free pool address reaches this node. The address goes onto the
// loopback interface, port 80 of it answers the challenge path with the
// nonce for the lifetime (60 s unless given, 5 to 120), and the address is
// taken away again on every way out except a kill by signal.
#pragma once

#include <string>
#include <vector>

namespace vm {

void IPProbe(const std::vector<std::string>& args);

}  // namespace vm
