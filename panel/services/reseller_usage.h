// What an account's VMs take of its plan: the plan values of every VM it
// owns, summed, plus its VM, IPv4 and IPv6 counts. Read-only and never
// failing: a failed query gives zeros, a failed row is skipped. Safe from any
// thread (statements run on the shared pool).
#pragma once

#include <cstdint>
#include <string_view>

#include "panel/db/value.h"

namespace services {

// Usage, although the names read like the limits they are compared with.
struct ResellerUsage {
  int VMLimit = 0;        // VMs
  int IPLimit = 0;        // IPv4 addresses
  int IPv6Limit = 0;      // IPv6 blocks
  int64_t DiskQuota = 0;  // sum of disk quotas
  int64_t Memory = 0;     // sum of memory
  int64_t Bandwidth = 0;
  int CPUPercent = 0;  // sum of CPU clock times CPU count
  int PortSpeed = 0;
  int DiskSpeed = 0;
  int DiskIOPS = 0;
};

ResellerUsage CalculateResellerUsage(std::string_view owner);

// A plan value as a number: the decimal digits of a text taken in order with
// everything else skipped ("2,048" is 2048, "unlimited" is 0), an integer as
// it is, a real truncated; null, other types, and digit runs too long for 64
// bits give 0.
int64_t GetInt64(const db::Value& v);
int64_t DigitsOf(std::string_view text);

}  // namespace services
