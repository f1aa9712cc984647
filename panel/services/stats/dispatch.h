// Hands each VM sample and each container sample of one agent frame to
// sample processing, on the thread of the node's session.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "panel/services/stats/resolvers.h"
#include "panel/services/stats/samples.h"
#include "pkg/agentwire/agentwire.h"

namespace stats {

// What one node holds: the only names its agent may report figures for. An
// admitted agent (or a leaked statistics token) speaks for its own node
// alone, so a name of another node's VM, or one made up, must neither
// change figures nor allocate series files.
struct NodeMembers {
  std::unordered_set<std::string> vms;                        // VM user names
  std::unordered_map<std::string, ContainerInfo> containers;  // by Incus name
};

// Names in CPU are the node's containers when its members list them under
// that Incus name, else the node's VMs; names only in RAM count only when
// they are the node's containers. Every other name of CPU or RAM is dropped
// before anything is processed; answers how many.
size_t DispatchFrame(Samples& samples, const agentwire::StatsRecord& f, const std::string& host,
                     const NodeMembers& members);

}  // namespace stats
