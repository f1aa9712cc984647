// What the live statistics streams ask before they open: the account a VM
// or container belongs to. A missing row and a failed read both answer none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace stats {

// The owner column of the VM's row.
std::optional<std::string> VMOwner(const std::string& vm);
// The user id of the container's row, by its panel name.
std::optional<int64_t> ContainerUserID(const std::string& name);

}  // namespace stats
