// What the live statistics streams ask before they open: the account a VM
// or container belongs to. A missing row and a failed read both answer none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace stats {

// The owner column of the VM's row.
std::optional<std::string> VMOwner(const std::string& vm);
struct ViewedContainer {
  int64_t UserID = 0;
  std::string Host, IncusName;
};
// The container of that panel name a viewer means: their own when they have
// one (names are unique per node only, so another account may have the
// same name elsewhere), else the oldest of that name.
std::optional<ViewedContainer> ContainerForViewer(const std::string& name, int64_t viewer_id);

}  // namespace stats
