// A host-key store that answers every host-key question with yes, for tests
// whose subject is not the host-key check (the pool's own tests cover that).
// Tests only, header-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "panel/services/node/ssh/sshpool.h"

namespace sshpool::testing {

class AcceptAll : public HostKeyStore {
 public:
  base::Result<std::optional<std::string>> Lookup(const std::string&, const std::string&) override {
    return std::optional<std::string>();
  }
  base::Result<bool> Insert(const std::string&, const std::string&, const std::string&, const std::string&,
                            int64_t) override {
    return true;
  }
  base::Status Touch(const std::string&, const std::string&, int64_t) override { return base::Ok(); }
};

}  // namespace sshpool::testing
