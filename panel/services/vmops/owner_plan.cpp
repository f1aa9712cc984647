// Moving a VM to another account and giving it another plan: rows only.
#include <fmt/format.h>

#include "panel/db/db.h"
#include "panel/services/access/access.h"
#include "panel/services/plans/plans.h"
#include "panel/services/reseller_usage.h"
#include "panel/services/vmops/internal.h"

namespace vmops {

// A plan raises the limits the account pays for: only an admin, or a
// reseller among its own plans, may choose one.
base::Status MayChoosePlan(const std::string& plan, bool is_admin, bool can_create, const std::string& caller) {
  // An admin passes without further checks; otherwise the caller must be allowed to create and
  // must own the plan, and a failed ownership lookup is reported as a database error.
  if (is_admin) return {};
  if (!can_create) return base::Fail(ErrPlanNotAllowed);
  auto owns = plans::Owns(caller, plan);
  if (!owns) return base::Fail(DbError(owns.error()));
  if (!*owns) return base::Fail(ErrPlanNotOwned);
  return {};
}

base::Status ChangeOwner(const models::VM* vm, const std::string& owner, const models::User& caller) {
  // An empty target owner is reported as a missing VM.
  if (!vm || owner.empty()) return base::Fail(ErrVMNotFound);
  if (owner == vm->Owner) return base::Fail(ErrSameOwner);
  // Before the lookup, so that a refusal tells nothing of which accounts exist.
  if (!acl::MayManageAccount(caller, owner)) return base::Fail(ErrOwnerNotManaged);
  auto n = db::Get<int64_t>("SELECT COUNT(*) FROM users WHERE username = ?", owner);
  if (!n) return base::Fail(DbError(n.error()));
  if (*n == 0) return base::Fail(ErrNoSuchUser);
  // Only non-admins are held to the new owner's limits, counting this VM as one more with its own
  // figures.
  if (!caller.IsAdmin())
    if (auto ok = CheckAccountLimits(owner, 1, FiguresOf(*vm)); !ok) return ok;
  if (auto r = db::Exec("UPDATE vm SET owner = ? WHERE username = ?", owner, vm->Username); !r)
    return base::Fail(DbError(r.error()));
  AuditLog(vm->Username, fmt::format("Owner changed from {} to {}", vm->Owner, owner), 0);
  return {};
}

base::Status ChangePlan(const models::VM* vm, const std::string& plan, bool is_admin, bool can_create,
                        const std::string& caller) {
  if (!vm) return base::Fail(ErrVMNotFound);
  if (plan.empty()) return base::Fail(ErrPlanRequired);
  // Any lookup failure, not only a missing row, is reported as plan not found.
  auto p = db::Get<models::Plan>("SELECT * FROM plans WHERE name = ?", plan);
  if (!p) return base::Fail(ErrPlanNotFound);
  if (auto ok = MayChoosePlan(p->Name, is_admin, can_create, caller); !ok) return ok;
  if (!is_admin) {
    // The limit check gets the figures the VM would have under the plan, one VM with the plan's
    // memory and disk digits, along with its current figures.
    const VMFigures next{1, services::DigitsOf(p->Memory), services::DigitsOf(p->DiskQuota)};
    if (auto ok = CheckAccountLimits(vm->Owner, 1, next, FiguresOf(*vm)); !ok) return ok;
  }
  // Every plan column is copied onto the VM row, matched by id, while ChangeOwner matches by
  // username.
  if (auto r = db::Exec(
          "UPDATE vm SET plan = ?, plan_memory = ?, plan_disk_quota = ?, plan_bandwidth = ?, plan_cpu_num = ?, "
          "plan_cpu_clock = ?, plan_port_speed = ?, plan_disk_speed = ?, plan_disk_iops = ? WHERE id = ?",
          p->Name, p->Memory, p->DiskQuota, p->Bandwidth, p->CPUCores, p->CPUClock, p->PortSpeed, p->DiskSpeed,
          p->DiskIOPS, vm->ID);
      !r)
    return base::Fail(DbError(r.error()));
  AuditLog(vm->Username, "Plan changed to " + p->Name, 0);
  return {};
}

}  // namespace vmops
