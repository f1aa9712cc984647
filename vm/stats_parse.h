// The statistics sender's readers of what its peers send: the panel's
// control messages, a QEMU's balloon answer and the container manager's
// instance listing. Pure functions of the bytes, so they can be fuzzed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace vm {

// What the panel asks of the agent, one JSON object per data message.
struct ControlMessage {
  std::string Type;  // "fast_poll" or "stop_poll"
  std::string VM;    // a VM user name or a container's instance name
  int64_t Interval = 0;
};
// Keys it does not know are skipped; a known key of another type fails.
base::Result<ControlMessage> ParseControlMessage(std::string_view payload);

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
