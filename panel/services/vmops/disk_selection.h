// The disks form field of a backup request. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace vmops {

// The comma-separated pieces that are decimal integers once trimmed, in
// order, repeats kept; anything else is dropped.
std::vector<int64_t> ParseSelectedDiskIDs(std::string_view text);

}  // namespace vmops
