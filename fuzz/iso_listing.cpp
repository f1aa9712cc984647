// A node's listing of an account's ISO folder as the rescan reads it: any
// text gives a set of names and sizes, never a crash, and no name holds a
// "/" that could lead outside the folder.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "panel/services/isoops/listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto files = isoops::ParseISOListing(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& [name, bytes] : files)
    if (name.empty() || name.find('/') != std::string::npos) std::abort();
  return 0;
}
