// What the node agent's statistics sender reads from its peers: the panel's
// control messages, a QEMU's balloon answer and the container manager's
// instance listing. The first byte picks the reader; none may crash, and a
// listing that reads must hold only what the bytes named.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/stats_parse.h"
#include "pkg/agentwire/agentwire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)agentwire::DecodeControlMessage(in);
      break;
    case 1:
      (void)vm::ParseGuestStats(in);
      break;
    default:
      if (auto r = vm::ParseInstancesResponse(in))
        for (const auto& s : *r)
          if (s.name.size() > in.size() || s.status.size() > in.size()) std::abort();
  }
  return 0;
}
