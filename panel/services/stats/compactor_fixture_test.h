// Stand-ins the compactor's and the backfill's tests give a Compactor: the
// fresh entities and the node and owner of each, set by the test.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "panel/services/stats/compactor.h"

namespace stats {

struct FakeSource : CompactableSource {
  std::vector<std::string> vms, containers;
  std::vector<std::string> VMsWithFreshData() const override { return vms; }
  std::vector<std::string> ContainersWithFreshData() const override { return containers; }
};

struct FakeResolver : VMResolver, ContainerResolver {
  std::map<std::string, std::pair<std::string, std::string>> rows;  // name -> node, owner
  std::string VMNode(const std::string& n) override { return rows[n].first; }
  std::string VMOwner(const std::string& n) override { return rows[n].second; }
  std::string ContainerNode(const std::string& n) override { return rows[n].first; }
  std::string ContainerOwner(const std::string& n) override { return rows[n].second; }
};

}  // namespace stats
