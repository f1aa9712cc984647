// Hands each VM sample and each container sample of one agent frame to
// sample processing, on the thread of the node's session.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "panel/services/stats/frame.h"
#include "panel/services/stats/resolvers.h"
#include "panel/services/stats/samples.h"

namespace stats {

// The container known under an instance name, if any.
using IncusLookup = std::function<std::optional<ContainerInfo>(const std::string& incusName)>;

// Names in CPU are VMs unless byIncus knows them; names only in RAM count
// only when they are containers. Without byIncus every name is a VM.
void DispatchFrame(Samples& samples, const StatsData& f, const std::string& host, const IncusLookup& byIncus);

}  // namespace stats
