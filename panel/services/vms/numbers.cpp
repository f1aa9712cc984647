/*
 * Parses the whole text as a finite decimal, accepting one leading "+" that std::from_chars alone
 * would reject.
 */
#include "panel/services/vms/numbers.h"

#include <charconv>
#include <cmath>

namespace vms {

std::optional<double> ParseNumber(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace vms
