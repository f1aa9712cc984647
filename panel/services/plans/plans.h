// Resource plans: named limit sets read by the VM services and the bandwidth
// throttle. Free functions over the `plans` table on the shared database
// handle; nothing is kept in memory, so every function is safe from any thread.
//
// A reseller's plans are named by its account name, "_" and a rest. Which
// account a plan belongs to is decided by PlanOwner: the account with the
// longest name that, followed by "_", begins the plan's name. So the plans of
// "bob_x" ("bob_x_small") are never the plans of "bob", although they share
// bob's prefix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panel/db/record.h"
#include "pkg/base/error.h"
#include "pkg/net/http.h"

namespace plans {

inline const base::Sentinel ErrNameInUse{"plans: name already in use", base::Kind::kAlreadyExists};
inline const base::Sentinel ErrNotFound{"plans: not found", base::Kind::kNotFound};

// The plan name the VM services give VMs with individual limits; no stored
// plan may take it.
inline constexpr std::string_view kCustomPlanName = "-custom-";

struct Plan {
  std::string Name;
  std::string Type;  // "vm" or "container"
  std::string Description;
  std::string CPUCores;  // decimal, at least 1
  std::string CPUClock;  // decimal percent, at least 5
  // Limit texts as the form sent them; their units are the VM services' business.
  std::string Memory, DiskQuota, DiskIOPS, DiskSpeed, Bandwidth, PortSpeed;
  bool ThrottleEnabled = false;
  std::optional<int64_t> ThrottleSpeed;  // Mbit/s an over-limit VM is held to
  std::optional<int64_t> LimitMbps;      // limit on the month's 95th-percentile rate
  std::optional<int64_t> LimitBytes;     // limit on the month's bytes
};
constexpr auto Fields(std::type_identity<Plan>) {
  return std::tuple{
      db::F("name", &Plan::Name),
      db::F("plan_type", &Plan::Type, "type"),
      db::F("description", &Plan::Description),
      db::F("cpu_num", &Plan::CPUCores, "cpu_cores"),
      db::F("cpu_clock", &Plan::CPUClock),
      db::F("memory", &Plan::Memory),
      db::F("disk_quota", &Plan::DiskQuota),
      db::F("disk_iops", &Plan::DiskIOPS),
      db::F("disk_speed", &Plan::DiskSpeed),
      db::F("bandwidth", &Plan::Bandwidth),
      db::F("port_speed", &Plan::PortSpeed),
      db::F("bw_throttle_enabled", &Plan::ThrottleEnabled),
      db::F("bw_throttle_speed_mbps", &Plan::ThrottleSpeed),
      db::F("bw_limit_mbps", &Plan::LimitMbps),
      db::F("bw_limit_bytes", &Plan::LimitBytes),
  };
}

// Every plan (all), or those whose name begins with prefix (literal and
// case-sensitive); by name.
base::Result<std::vector<Plan>> List(bool all, std::string_view prefix);
// Only the plans that PlanOwner gives to account; by name.
base::Result<std::vector<Plan>> ListOwned(std::string_view account);
base::Status Create(const Plan& p);
// Every column but the name, on the plan called name.
base::Status Update(std::string_view name, const Plan& p);
base::Status Delete(std::string_view name);

// The account the plan name belongs to: the longest existing account name
// that, followed by "_", begins it; empty when none does.
base::Result<std::string> PlanOwner(std::string_view plan_name);
// The reseller rule: the plan name begins with account + "_" and no longer
// account name claims it.
base::Result<bool> Owns(std::string_view account, std::string_view plan_name);
// The names of the plans that belong to account, for removing an account.
base::Result<std::vector<std::string>> OwnedNames(std::string_view account);

// The four throttle fields from the form values.
void DecodeThrottleFields(Plan& p, const net::Values& form);

}  // namespace plans
