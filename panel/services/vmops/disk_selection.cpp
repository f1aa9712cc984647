/*
 * Returns an empty list at once for empty text; otherwise it splits on commas, trims each piece
 * and keeps those that ParseInt accepts.
 */
#include "panel/services/vmops/disk_selection.h"

#include "pkg/base/strings.h"

namespace vmops {

std::vector<int64_t> ParseSelectedDiskIDs(std::string_view text) {
  std::vector<int64_t> ids;
  if (text.empty()) return ids;
  for (const auto& piece : base::Split(text, ","))
    if (auto id = base::ParseInt(base::TrimView(piece))) ids.push_back(*id);
  return ids;
}

}  // namespace vmops
