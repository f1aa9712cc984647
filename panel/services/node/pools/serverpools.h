// Server pools: named groups of nodes. A node belongs to at most one pool by
// naming it in nodes.pool. Free functions over `server_pools` on the shared
// database handle; nothing is kept in memory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "panel/db/record.h"
#include "pkg/base/error.h"

namespace serverpools {

inline const base::Sentinel ErrNameInUse{"serverpools: name already in use", base::Kind::kAlreadyExists};

struct Pool {
  std::string Name;
  std::string Owner;  // the owning account; empty (or a null column) when unowned
};
constexpr auto Fields(std::type_identity<Pool>) {
  return std::tuple{db::F("name", &Pool::Name), db::F("owner", &Pool::Owner)};
}

// Every pool (all), else those owned by owner and, with unowned, those
// without owner; by name.
base::Result<std::vector<Pool>> List(bool all, std::string_view owner, bool unowned);
// A pool with the name only (no owner).
base::Status Create(std::string_view name);
// Removes the pool (no error when there is none), then takes its name off
// every node. Not one transaction: a failed second step is mended by
// deleting again.
base::Status Delete(std::string_view name);

}  // namespace serverpools
