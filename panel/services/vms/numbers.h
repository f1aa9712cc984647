// Plan and node texts read as decimal numbers.
#pragma once

#include <optional>
#include <string_view>

namespace vms {

// The whole text as a finite decimal number; nothing for anything else.
std::optional<double> ParseNumber(std::string_view s);

}  // namespace vms
