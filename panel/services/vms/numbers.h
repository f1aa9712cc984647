// Plan and node texts read as decimal numbers, and the time steps of the
// usage figures.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vms {

// The whole text as a finite decimal number; nothing for anything else.
std::optional<double> ParseNumber(std::string_view s);

// The metrics store's bucket and a day, in seconds.
inline constexpr int64_t kBucket = 300;
inline constexpr int64_t kDay = 86400;

}  // namespace vms
