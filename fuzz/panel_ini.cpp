// The panel's configuration file. Whatever loads must also write out in a
// form that reads back to the same document, or a save would change it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "panel/config/ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  config::Document doc;
  if (!doc.LoadText(text, "fuzz")) return 0;
  std::string written = doc.Format(0);
  config::Document again;
  if (!again.LoadText(written, "written") || again.Format(0) != written) std::abort();
  (void)config::ExpandEnv(text);
  return 0;
}
