// A storage's bucket listing answer, and every listed key as a backup name.
#include <cstdint>
#include <string_view>

#include "pkg/backup/s3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto page = backup::ParseListPage(text);
  if (!page) return 0;
  for (const auto& o : page->objects) (void)backup::ParseBackupInfo(o);
  return 0;
}
