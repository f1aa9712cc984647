/*
 * Splits one agent frame by name against the node's members. VM names found in CPU are handed on
 * at once as the CPU map is walked. Container names from CPU, and from RAM when CPU lacks them,
 * are first collected, then each container is sent once after both scans. Any other name only adds
 * to the returned count.
 */
#include "panel/services/stats/dispatch.h"

namespace stats {

size_t DispatchFrame(Samples& samples, const agentwire::StatsRecord& f, const std::string& host,
                     const NodeMembers& members) {
  std::unordered_map<std::string, const ContainerInfo*> containers;
  size_t dropped = 0;  // map keys are distinct, and RAM's are counted only when CPU lacks them
  for (const auto& [name, cpu] : f.CPU) {
    if (auto c = members.containers.find(name); c != members.containers.end()) {
      containers.emplace(c->second.Name, &c->second);
      continue;
    }
    if (members.vms.contains(name))
      samples.SendStats(name, cpu, f, host);
    else
      ++dropped;
  }
  for (const auto& [name, ram] : f.RAM) {
    if (f.CPU.contains(name)) continue;
    if (auto c = members.containers.find(name); c != members.containers.end())
      containers.emplace(c->second.Name, &c->second);
    else if (!members.vms.contains(name))
      ++dropped;
  }
  // Keyed by display Name, where emplace keeps the first entry; the frame's figures are rekeyed
  // from the container's Incus name to that Name before sending.
  for (const auto& [name, c] : containers)
    samples.SendContainerStats(name, host, RekeyStatsForContainer(f, c->IncusName, name));
  return dropped;
}

}  // namespace stats
