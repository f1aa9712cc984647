// The disks form field of a backup request: any text gives a list of ids,
// never a crash.
#include <cstdint>
#include <string_view>

#include "panel/services/vmops/disk_selection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)vmops::ParseSelectedDiskIDs(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
