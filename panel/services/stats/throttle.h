// The bandwidth throttle: every 300 s the metrics manager's loop measures
// this calendar month's traffic of each VM whose plan enables throttling (the
// P95 of its rate so far and the bytes of the days already rolled up),
// compares it with the plan's limits, and sets the VM's htb class on its node
// (class 1:N on the public interface, N the VNC display, as the VM's start
// script made it) to the throttle speed when over a limit, or back to the
// VM's port speed when not.
//
// The job keeps no state and only reads the metrics store; it waits for each
// node command in turn, so a slow node delays the rest of the run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "panel/services/stats/store.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace stats {

// One VM whose plan enables throttling. A null limit or speed is distinct
// from 0 throughout.
struct ThrottleCheck {
  std::string username, node;
  int64_t vnc_display = 0;
  std::string interface_public;  // fetched, not used: the node's row is read when applying
  std::string plan_bandwidth;    // the plan's monthly allowance text, not a rate
  bool plan_throttle_enabled = false;
  std::optional<int64_t> plan_throttle_speed, plan_limit_mbps, plan_limit_bytes;
  std::optional<int64_t> vm_throttle_speed, node_throttle_speed;
  // The VM's own copy of its plan's port speed: the rate its start script
  // capped the port at, and the one a VM under its limits goes back to.
  std::string plan_port_speed;
};

inline constexpr char kReasonNoTarget[] = "no throttle target";
inline constexpr char kReasonOverBoth[] = "over p95 + bytes";
inline constexpr char kReasonOverP95[] = "over p95";
inline constexpr char kReasonOverBytes[] = "over bytes";
inline constexpr char kReasonUnderBudget[] = "under budget";

struct ThrottleDecision {
  std::string vm, node;
  int64_t vnc_display = 0;
  int64_t speed = 0;  // Mbit/s; 0 when not throttled: the port has no cap
  bool throttled = false, over_p95 = false, over_bytes = false;
  double p95 = 0;      // the month's total P95 so far, Mbit/s
  uint64_t bytes = 0;  // the month's completed days
  bool plan_throttle_enabled = false;
  std::string reason;
};

base::Result<std::vector<ThrottleCheck>> FetchThrottleChecks();

struct ThrottleCounters {
  uint64_t bytes = 0;
  double p95 = 0;
};
// The month's bytes (its rolled-up days before today) and total P95 (its
// buckets with traffic up to now) of a VM.
base::Result<ThrottleCounters> LoadThrottleCounters(FileStore* store, const std::string& vm, int64_t month_start,
                                                    int64_t now);

struct BwDaySlot {
  uint64_t rx = 0, tx = 0;  // KiB
  bool present = false;
};
// The bw.day slot holding t; present when it holds traffic.
BwDaySlot ReadBwDaySlot(FileStore& store, Scope scope, const std::string& name, int64_t t);

ThrottleDecision EvaluateThrottle(const ThrottleCheck& check, double p95, uint64_t bytes);

// The node's public interface, "eth0" when its row names none.
base::Result<std::string> LookupNodePublicIface(const std::string& node);

// Sets the VM's class to the decision's speed, or removes its class and
// filter when the speed is 0, through services::NodeCommandOutput. Succeeds
// only when the node confirmed it.
base::Status ApplyThrottleDecision(const ThrottleDecision& decision);

struct ThrottleOptions {
  base::Clock clock = base::SystemClock();
};

struct ThrottleJobResult {
  int checked = 0, throttled = 0, restored = 0, skipped = 0, errors = 0;
  std::chrono::steady_clock::duration duration{};
};
// One pass over every VM with a throttling plan, in the order fetched;
// fails only when the VMs cannot be fetched.
base::Result<ThrottleJobResult> RunThrottleJob(const ThrottleOptions& options = {});

}  // namespace stats
