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

#include "panel/models/models.h"
#include "pkg/base/error.h"
#include "pkg/net/http.h"

namespace plans {

inline const base::Sentinel ErrNameInUse{"plans: name already in use", base::Kind::kAlreadyExists};
inline const base::Sentinel ErrNotFound{"plans: not found", base::Kind::kNotFound};

// The plan name the VM services give VMs with individual limits; no stored
// plan may take it.
inline constexpr std::string_view kCustomPlanName = "-custom-";

using models::Plan;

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
