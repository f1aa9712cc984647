#include "panel/services/node_ports.h"

#include "pkg/base/strings.h"

namespace services {

std::vector<ServedPort> NodeServedPorts(const models::Node& node) {
  // A row whose SSH port moved away from 22 keeps 22 all the same: the
  // node's daemon may well still answer there.
  std::vector<ServedPort> out = {
      {"TCP", 22, "SSH"}, {"TCP", 80, "certificate challenge"}, {"TCP", 443, "console relay"}};
  if (node.SSHPort > 0 && node.SSHPort != 22) out.push_back({"TCP", node.SSHPort, "SSH"});
  return out;
}

std::optional<ServedPort> NodeServes(const models::Node& node, std::string_view proto, int64_t port) {
  const std::string p = base::ToUpper(proto);
  for (const auto& s : NodeServedPorts(node))
    if (s.proto == p && s.port == port) return s;
  return std::nullopt;
}

}  // namespace services
