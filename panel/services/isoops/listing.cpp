/*
 * Turns the rescan's "size path" listing into a map from file name to size, skipping malformed
 * lines.
 */
#include "panel/services/isoops/listing.h"

#include "pkg/base/strings.h"

namespace isoops {

std::map<std::string, int64_t> ParseISOListing(std::string_view text) {
  std::map<std::string, int64_t> files;
  for (const auto& raw : base::Split(base::TrimView(text), "\n")) {
    std::string_view line = base::TrimView(raw);
    auto gap = line.find_first_of(" \t");
    if (gap == std::string_view::npos) continue;
    auto size = base::ParseInt(line.substr(0, gap));
    std::string_view path = base::TrimView(line.substr(gap + 1));
    // Cutting at the next blank drops any third field, so "3 plain.iso extra" yields plain.iso. A
    // path ending in "/" leaves an empty name, which is skipped below.
    path = path.substr(0, path.find_first_of(" \t"));
    if (!size || path.empty()) continue;
    auto slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (!name.empty()) files[std::string(name)] = *size;
  }
  return files;
}

}  // namespace isoops
