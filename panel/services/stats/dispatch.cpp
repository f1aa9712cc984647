#include "panel/services/stats/dispatch.h"

#include <unordered_map>

namespace stats {

void DispatchFrame(Samples& samples, const StatsData& f, const std::string& host, const IncusLookup& byIncus) {
  std::unordered_map<std::string, ContainerInfo> containers;
  for (const auto& [name, cpu] : f.CPU) {
    if (byIncus)
      if (auto c = byIncus(name)) {
        containers.emplace(c->Name, *c);
        continue;
      }
    samples.SendStats(name, cpu, f, host);
  }
  if (byIncus)
    for (const auto& [name, ram] : f.RAM) {
      if (f.CPU.contains(name)) continue;
      if (auto c = byIncus(name)) containers.emplace(c->Name, *c);
    }
  for (const auto& [name, c] : containers)
    samples.SendContainerStats(name, host, RekeyStatsForContainer(f, c.IncusName, name));
}

}  // namespace stats
