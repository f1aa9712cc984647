// What a node's disk tools print, as the SMART monitor reads it: lsblk's
// disk list and smartctl's report. Neither reader may fail on any text, and
// what they fill must keep its shape.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "panel/services/node/smart/smartmon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& d : smartmon::ParseDiskList(text))
    if (d.Name.empty() || d.Device != "/dev/" + d.Name || d.Size.empty()) std::abort();
  smartmon::DiskHealth d;
  smartmon::ParseSMARTOutput(text, d);
  if (d.Health != "healthy" && d.Health != "failing" && d.Health != "unknown") std::abort();
  return 0;
}
