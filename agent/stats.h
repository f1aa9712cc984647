// `vm stats`: the node's statistics sender. Once a minute it reads the
// cumulative counters of every running VM (its QEMU process, io file, tap
// device and balloon) and every running container, sends them to the panel
// as one MessagePack frame, and keeps a frame it cannot send in the spool
// directory until a later send succeeds. While the panel asks for fast
// polling, a second thread sends smaller frames every 5 s. The agent sends
// counters as read; the panel takes the differences.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/stats_channel.h"
#include "agent/stats_parse.h"
#include "pkg/agentwire/agentwire.h"
#include "pkg/base/error.h"

namespace vm {

// What a cycle fills and sends, the panel's own record of a frame.
using agentwire::StatsRecord;

// Where a cycle reads from and how long it waits; the defaults are the
// node's.
struct StatsOptions {
  StatsChannelOptions channel;
  std::string proc_dir = "/proc";
  std::string qmp_dir = "/tmp/qmp";
  std::string incus_socket = "/var/lib/incus/unix.socket";
  std::chrono::milliseconds cycle{std::chrono::seconds(60)};
  std::chrono::milliseconds fast_tick{std::chrono::seconds(5)};
  std::chrono::milliseconds qmp_limit{std::chrono::seconds(2)};
  std::chrono::milliseconds incus_limit{std::chrono::seconds(5)};
  std::chrono::milliseconds connect_wait{std::chrono::seconds(5)};
  std::chrono::milliseconds close_wait{std::chrono::seconds(1)};
  std::chrono::seconds stale_guest_stats{300};
};

// The running QEMU processes of a listing: each line ending in a line feed
// that holds "<pid> [days-]hh:mm:ss ... -name <vm> " sets CPU[vm] and
// gives vm's pid. Only names `only` holds count when it is given.
std::map<std::string, std::string> ParseProcessListing(std::string_view listing, StatsRecord& d,
                                                       const std::map<std::string, int64_t>* only = nullptr);
struct IOCounters {
  int64_t rchar = 0, wchar = 0, syscr = 0, syscw = 0;
};
IOCounters ParseIO(std::string_view text);
// Counters of every "tap.<name>" device of the kernel's device table.
void ParseNetDev(std::string_view table, StatsRecord& d, const std::map<std::string, int64_t>* only = nullptr);

// The guest's memory figures of one VM through its QMP socket: true when
// RAM (and RAMBuffer where reported) were set.
bool CollectGuestMemory(const std::string& name, const StatsOptions& o, StatsRecord& d);
// The running containers into CPU, RAM, BW* and Procs; silent on failure.
void CollectIncusContainerStats(const StatsOptions& o, StatsRecord& d);

// One full collection at time `now`.
StatsRecord CollectCycle(const StatsOptions& o, std::chrono::system_clock::time_point now);
// The fast frame of the requested names; nothing to send when both CPU and
// RAM stay empty.
std::optional<StatsRecord> CollectFast(const StatsOptions& o, const std::map<std::string, int64_t>& requests,
                                       std::chrono::system_clock::time_point now);

// The spool file name of a sample time: local "2006-01-02_15:04:05.stat".
std::string SpoolName(std::chrono::system_clock::time_point t);

// The body of `vm stats`: returns on SIGINT (after a close frame), ends the
// process with status 1 when the spool fails.
void Stats(const StatsOptions& o = {});

}  // namespace vm
