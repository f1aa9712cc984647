// The node row a statistics connection claims to come from: its host name
// and statistics token, for the admission of node agents.
#pragma once

#include <optional>
#include <string>

#include "panel/services/stats/dispatch.h"
#include "pkg/base/error.h"

namespace stats {

struct AgentNode {
  std::string hostname;
  std::string statsToken;
};

// By host name alone: for connections from the panel's own host.
base::Result<std::optional<AgentNode>> AgentNodeByHostname(const std::string& hostname);
// By host name and one of the node's three addresses. An empty address
// matches nothing, not the empty address columns of a node without one.
base::Result<std::optional<AgentNode>> AgentNodeByAddress(const std::string& hostname, const std::string& addr);

// The VMs and containers the panel places on the node: what its agent's
// frames may name. Read again for every frame, so a VM made or moved a
// moment ago counts at once.
base::Result<NodeMembers> LoadNodeMembers(const std::string& hostname);

}  // namespace stats
