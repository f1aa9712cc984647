// The node agent's backup catalogue as the panel's S3 sync reads it: any
// text either fails or gives records, never a crash.
#include <cstdint>
#include <string_view>

#include "panel/services/servermon/backup_listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)servermon::ParseBackupListing(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
