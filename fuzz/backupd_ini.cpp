// The backup server's configuration and secrets files.
#include <cstdint>
#include <string_view>

#include "services/backupd/config.h"
#include "services/backupd/ini.h"

// Reads the bytes as an INI file and, when it parses, passes each value in the listed sections to
// both the boolean and the duration readers; their results are discarded, so only a crash fails an
// input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ini = backupd::IniFile::Parse(text);
  if (!ini) return 0;
  for (const char* section : {"DEFAULT", "server", "storage", "retention", "gc", "s3_replication", "servers"}) {
    const auto* s = ini->Find(section);
    // A section missing from the text is skipped, so an input naming none of these sections still
    // passes.
    if (!s) continue;
    for (const auto& [key, value] : *s) {
      (void)backupd::ParseIniBool(value);
      (void)backupd::ParseDuration(value);
    }
  }
  return 0;
}
