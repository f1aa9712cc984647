/*
 * Reads and writes rows of the plans table and decides which reseller account owns each plan.
 * Ownership rests on name prefixes: a plan belongs to the longest account name that, followed by
 * "_", begins it. The listing functions first narrow rows with a byte-wise SQL prefix test, then
 * drop plans that a longer account name claims. PlanOwner and Owns answer the same question for a
 * single name by collecting every candidate prefix and asking the users table which of them exist.
 */
#include "panel/services/plans/plans.h"

#include <algorithm>

#include "panel/db/db.h"
#include "pkg/base/strings.h"

namespace plans {
namespace {

// Create binds its fifteen values in this column order, and List reads rows back through the same
// list.
constexpr std::string_view kColumns =
    "name, plan_type, description, cpu_num, cpu_clock, memory, disk_quota, disk_iops, disk_speed, bandwidth, "
    "port_speed, bw_throttle_enabled, bw_throttle_speed_mbps, bw_limit_mbps, bw_limit_bytes";

// A byte-wise prefix test in SQL: LIKE would treat "_" as a wildcard and
// ignore letter case, and instr on text counts characters.
constexpr std::string_view kNamePrefix = "instr(CAST(name AS BLOB), CAST(? AS BLOB)) = 1";

// Longer account names that begin with account + "_": the only ones that can
// take a plan away from account.
base::Result<std::vector<std::string>> LongerClaimants(std::string_view account) {
  // Account names beginning with account + "_"; the account itself never matches, since its own
  // name lacks the trailing "_".
  auto r = db::Select<std::string>(
      "SELECT username FROM users WHERE instr(CAST(username AS BLOB), CAST(? AS BLOB)) = 1",
      std::string(account) + "_");
  if (!r) return base::Fail(r.error().Wrap("plans: owner check"));
  return r;
}

// With account "bob" and longer ["bob_x"], "bob_x_small" is dropped because it begins "bob_x_",
// while "bob_small" and "bob_xsmall" stay bob's.
bool OwnedGiven(std::string_view account, std::string_view plan, const std::vector<std::string>& longer) {
  std::string prefix = std::string(account) + "_";
  if (!plan.starts_with(prefix)) return false;
  return std::none_of(longer.begin(), longer.end(),
                      [&](const std::string& l) { return plan.starts_with(l + "_"); });
}

// A missing or empty field gives no value, which is stored as no limit; otherwise the field takes
// whatever ParseInt yields for the text.
std::optional<int64_t> OptionalInt(const net::Values& form, std::string_view key) {
  std::string v = net::FirstValue(form, key);
  if (v.empty()) return std::nullopt;
  return base::ParseInt(v);
}

}  // namespace

// When all is true, prefix is ignored; otherwise prefix is bound through kNamePrefix, so "_" and
// letter case match literally.
base::Result<std::vector<Plan>> List(bool all, std::string_view prefix) {
  base::Result<std::vector<Plan>> r =
      all ? db::Select<Plan>(fmt::format("SELECT {} FROM plans ORDER BY name", kColumns))
          : db::Select<Plan>(fmt::format("SELECT {} FROM plans WHERE {} ORDER BY name", kColumns, kNamePrefix),
                             std::string(prefix));
  if (!r) return base::Fail(r.error().Wrap("plans: list"));
  return r;
}

// The SQL prefix keeps every plan beginning with account + "_", including those of longer
// accounts; the erase then removes those.
base::Result<std::vector<Plan>> ListOwned(std::string_view account) {
  auto rows = List(false, std::string(account) + "_");
  if (!rows) return rows;
  auto longer = LongerClaimants(account);
  if (!longer) return base::Fail(longer.error().Wrap("plans: list"));
  std::erase_if(*rows, [&](const Plan& p) { return !OwnedGiven(account, p.Name, *longer); });
  return rows;
}

base::Result<std::vector<std::string>> OwnedNames(std::string_view account) {
  auto names = db::Select<std::string>(fmt::format("SELECT name FROM plans WHERE {} ORDER BY name", kNamePrefix),
                                       std::string(account) + "_");
  if (!names) return base::Fail(names.error().Wrap("plans: list"));
  auto longer = LongerClaimants(account);
  if (!longer) return base::Fail(longer.error());
  std::erase_if(*names, [&](const std::string& n) { return !OwnedGiven(account, n, *longer); });
  return names;
}

// Every prefix that ends just before a "_" is a candidate: "bob_x_small" gives "bob" and "bob_x".
// A leading "_" gives no empty candidate, and a name with no usable "_" returns the empty owner
// without a query.
base::Result<std::string> PlanOwner(std::string_view plan_name) {
  db::List candidates;
  for (size_t i = plan_name.find('_'); i != std::string_view::npos; i = plan_name.find('_', i + 1))
    if (i > 0) candidates.items.emplace_back(plan_name.substr(0, i));
  if (candidates.items.empty()) return std::string();
  auto names = db::Select<std::string>("SELECT username FROM users WHERE username IN (?)", std::move(candidates));
  if (!names) return base::Fail(names.error().Wrap("plans: owner check"));
  std::string best;
  // The longest existing candidate wins, so "bob_x" takes the plan from "bob" when both accounts
  // exist.
  for (auto& n : *names)
    if (n.size() > best.size()) best = n;
  return best;
}

base::Result<bool> Owns(std::string_view account, std::string_view plan_name) {
  // An empty account or a name without the account's prefix is refused before any query.
  if (account.empty() || !plan_name.starts_with(std::string(account) + "_")) return false;
  auto owner = PlanOwner(plan_name);
  if (!owner) return base::Fail(owner.error());
  return *owner == account;
}

base::Status Create(const Plan& p) {
  // A name already present is reported as ErrNameInUse before the insert is tried.
  auto n = db::Get<int64_t>("SELECT COUNT(*) FROM plans WHERE name = ?", p.Name);
  if (!n) return base::Fail(n.error().Wrap("plans: name check"));
  if (*n > 0) return base::Fail(ErrNameInUse);
  auto r = db::Exec(fmt::format("INSERT INTO plans ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                kColumns),
                    p.Name, p.Type, p.Description, p.CPUCores, p.CPUClock, p.Memory, p.DiskQuota, p.DiskIOPS,
                    p.DiskSpeed, p.Bandwidth, p.PortSpeed, p.ThrottleEnabled, p.ThrottleSpeed, p.LimitMbps,
                    p.LimitBytes);
  if (!r) {
    // The name was taken between the check and the insert.
    if (base::Is(r.error(), db::ErrUniqueViolation)) return base::Fail(ErrNameInUse);
    return base::Fail(r.error().Wrap("plans: insert"));
  }
  return base::Ok();
}

// The WHERE name is bound last, after the fourteen SET values; the stored name itself never
// changes here.
base::Status Update(std::string_view name, const Plan& p) {
  auto r = db::Exec(
      "UPDATE plans SET description = ?, cpu_num = ?, cpu_clock = ?, memory = ?, disk_quota = ?, disk_iops = ?, "
      "disk_speed = ?, bandwidth = ?, port_speed = ?, plan_type = ?, bw_throttle_enabled = ?, "
      "bw_throttle_speed_mbps = ?, bw_limit_mbps = ?, bw_limit_bytes = ? WHERE name = ?",
      p.Description, p.CPUCores, p.CPUClock, p.Memory, p.DiskQuota, p.DiskIOPS, p.DiskSpeed, p.Bandwidth,
      p.PortSpeed, p.Type, p.ThrottleEnabled, p.ThrottleSpeed, p.LimitMbps, p.LimitBytes, std::string(name));
  if (!r) return base::Fail(r.error().Wrap("plans: update"));
  // No matching row means no plan of that name, reported as ErrNotFound.
  if (r->rows_affected == 0) return base::Fail(ErrNotFound);
  return base::Ok();
}

base::Status Delete(std::string_view name) {
  auto r = db::Exec("DELETE FROM plans WHERE name = ?", std::string(name));
  if (!r) return base::Fail(r.error().Wrap("plans: delete"));
  if (r->rows_affected == 0) return base::Fail(ErrNotFound);
  return base::Ok();
}

// Only "1" or "true" turns the throttle on; any other text, or no field at all, turns it off.
void DecodeThrottleFields(Plan& p, const net::Values& form) {
  std::string enabled = net::FirstValue(form, "bw_throttle_enabled");
  p.ThrottleEnabled = enabled == "1" || enabled == "true";
  p.ThrottleSpeed = OptionalInt(form, "bw_throttle_speed_mbps");
  p.LimitMbps = OptionalInt(form, "bw_limit_mbps");
  p.LimitBytes = OptionalInt(form, "bw_limit_bytes");
}

}  // namespace plans
