// The panel's API access keys: records of a key text, its owner (an account
// or a VM username, not checked) and the client address it is meant for.
// Nothing in the panel authenticates with them; administrators keep them for
// their owners. Stateless, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "panel/db/db.h"
#include "pkg/base/error.h"

namespace apiaccess {

inline const base::Sentinel ErrNotFound{"apiaccess: not found"};

struct Key {
  int64_t ID = 0;
  std::string IPAddress;  // "*" for any address
  std::string Key;        // as the administrator entered it; sealed at rest
  std::string Owner;
  std::string Permissions;  // free text, interpreted by nothing
};

// Every key (all) or the owner's, by id.
base::Result<std::vector<Key>> List(db::SharedHandle& h, bool all, std::string_view owner);
// An empty address is stored as "*".
base::Result<Key> Create(std::string_view owner, std::string_view ip, std::string_view key,
                         std::string_view permissions);
// An id without a row changes nothing and is no error.
base::Status Update(int64_t id, std::string_view ip, std::string_view permissions);
// ErrNotFound when no row went.
base::Status Delete(int64_t id);

}  // namespace apiaccess
