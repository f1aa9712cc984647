// A backup manifest as read from a node's upload or from the storage folder.
// One that reads must write out, in both forms, to text that reads back; the
// first write may normalise (invalid UTF-8 becomes U+FFFD), but from then on
// a save and load must give back the same manifest.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "services/backupd/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = backupd::ParseManifest(text);
  if (!m) return 0;
  (void)backupd::DataBlockIDs(*m);
  for (bool indent : {false, true}) {
    auto written = backupd::EncodeManifest(*m, indent);
    if (!written) continue;
    auto again = backupd::ParseManifest(*written);
    if (!again) std::abort();
    auto rewritten = backupd::EncodeManifest(*again, indent);
    if (!rewritten) std::abort();
    auto third = backupd::ParseManifest(*rewritten);
    if (!third || !(*third == *again)) std::abort();
  }
  return 0;
}
