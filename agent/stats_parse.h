// The statistics sender's readers of what its peers send besides the panel
// (pkg/agentwire): a QEMU's balloon answer and the container manager's
// instance listing. Pure functions of the bytes, so they can be fuzzed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace vm {

// The balloon's figures; the all-ones value means "not reported".
struct GuestStats {
  uint64_t total = 0, free = 0, available = 0, caches = 0;
  int64_t last_update = 0;  // Unix seconds of the guest's last report, 0: never
};
// One QMP answer line: {"return": {"stats": {...}, "last-update": n}}.
base::Result<GuestStats> ParseGuestStats(std::string_view line);

struct IncusInstanceState {
  std::string name, status;
  int64_t cpu_usage = 0, memory_usage = 0, processes = 0;
  int64_t bytes_received = 0, bytes_sent = 0, packets_received = 0, packets_sent = 0;  // over every interface
};
// The answer to a recursive instance listing: a bare array or the API's
// envelope.
base::Result<std::vector<IncusInstanceState>> ParseInstancesResponse(std::string_view body);

}  // namespace vm
