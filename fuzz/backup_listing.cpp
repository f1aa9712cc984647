// The node agent's backup catalogue as the panel's S3 sync reads it: any
// text either fails or gives records, never a crash.
#include "panel/services/node/monitor/backup_listing.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)servermon::ParseBackupListing(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
