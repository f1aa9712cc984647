// The latest live sample of every node, in memory only: written every 5 s by
// each node's statistics job, read by the node views. A stored record is
// never changed (each sample is a new one), so a reader keeps the record it
// got and reads it without the lock. Safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace serverstats {

struct Stats {
  std::string Hostname;
  double CPUUser = 0;  // user and nice, percent of all CPU time in the last interval
  double CPUSys = 0;   // system, interrupt and soft interrupt
  double CPUSteal = 0;
  double RAMUsed = 0;     // without buffers and caches, percent of the total
  double RAMBuffers = 0;  // buffers, page cache and reclaimable slab
  double LVMData = 0;     // highest data fill of the node's thin pools
  double LVMMeta = 0;     // highest metadata fill
  std::chrono::system_clock::time_point UpdatedAt;
};

// Stores the record as the host's latest, stamped now.
void Update(const std::string& hostname, Stats record);
// The host's latest record; none when it never reported.
std::shared_ptr<const Stats> Get(const std::string& hostname);

}  // namespace serverstats
