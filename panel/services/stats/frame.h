// The record a node agent sends on its statistics connection: one
// MessagePack map per binary frame, with the agent's sample time and one map
// of counters per figure, keyed by VM user name or container instance name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/base/error.h"

namespace stats {

struct StatsData {
  using Values = std::unordered_map<std::string, int64_t>;

  int64_t TimeNanos = 0;  // Unix nanoseconds
  Values CPU, DiskRb, DiskWb, DiskRi, DiskWi, BWrxB, BWtxB, BWrxP, BWtxP, RAM, RAMBuffer, Procs;

  int64_t Unix() const;  // rounded down, also before 1970
};

// Reads one frame. Keys other than the thirteen are skipped; a value of the
// wrong type, an unsigned value beyond int64 or a truncated buffer is an
// error, as is a map holding anything but text keys or a record without Time.
base::Result<StatsData> DecodeStatsData(std::string_view bytes);

// The value of name in m, 0 when absent.
int64_t ValueOr0(const StatsData::Values& m, const std::string& name);

}  // namespace stats
