// The stored figures a VM's or a container's page shows: three hours of
// five-minute history and thirty days of traffic, read from the metrics
// store by scope and entity. Without a store every figure reads 0. Reads
// only; safe from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "panel/services/stats/store.h"
#include "pkg/base/error.h"

namespace stats {

// 36 five-minute buckets, oldest first, the unfinished one left out: CPU as
// stored, RAM as the caller scales it, IOPS as read plus write operations,
// bandwidth in Mbit/s.
struct History {
  std::vector<double> CPU, RAM, IOPS, BW;
};
struct Bandwidth {
  int64_t Used = 0;       // bytes, this month before today
  int64_t LastMonth = 0;  // bytes, the whole previous calendar month
  std::string Limit = "unlimited";
  std::vector<double> MonthlyHistory;  // bytes per day, 29 days ago first, today last
};
boost::json::value ToJSON(const History& h);
boost::json::value ToJSON(const Bandwidth& b);

// What a bucket's largest stored RAM figure (KiB) shows on the page.
using RAMScale = std::function<double(uint64_t kib)>;

// ram unset: RAM reads 0 without a look at the store. A failed read fails
// with its error wrapped by what ("vms.detail: history cpu").
base::Result<History> ReadHistory(FileStore* store, Scope scope, const std::string& entity, int64_t now,
                                  const RAMScale& ram, std::string_view what);
// The limit stays "unlimited"; the caller names its own.
Bandwidth ReadBandwidth(FileStore* store, Scope scope, const std::string& entity, int64_t now);

}  // namespace stats
