// The rescan's reading of a node's answer to
//   ls -la <dir>/*.iso | awk '{print $5, $9}'
// one "size path" line per image. Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace isoops {

// File name (after the path's last "/") -> size. Lines whose first field is
// not a decimal integer, or that have no second field, are passed over; a
// later line for a name replaces an earlier one.
std::map<std::string, int64_t> ParseISOListing(std::string_view text);

}  // namespace isoops
