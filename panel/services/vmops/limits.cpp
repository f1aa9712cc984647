// The limits an owner's plan sets on additions to its VMs, and on the VMs
// an account creates, takes over or gives another plan. The account's
// limits are free text; only a number limits anything, so an empty or
// "unlimited" limit lets every addition through.
#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "panel/db/db.h"
#include "panel/services/reseller_usage.h"
#include "panel/services/vmops/internal.h"
#include "pkg/base/strings.h"

namespace vmops {
namespace {

base::Error LimitError(std::string_view what, int64_t limit) {
  return base::Error(fmt::format("{}: at most {} {}", ErrOwnerLimit.text, limit, what)).With(ErrOwnerLimit);
}

// The owner's limit in the column, none when it is not a number.
base::Result<std::optional<int64_t>> OwnerLimit(const std::string& owner, std::string_view column) {
  auto text = db::Get<std::string>(fmt::format("SELECT COALESCE({}, '') FROM users WHERE username = ?", column), owner);
  if (!text) {
    if (base::Is(text.error(), db::ErrNoRows)) return std::optional<int64_t>();
    return base::Fail(DbError(text.error()));
  }
  auto n = base::ParseInt(base::Trim(*text));
  if (!n || *n < 0) return std::optional<int64_t>();
  return std::optional<int64_t>(*n);
}

}  // namespace

base::Status CheckIPv4Limit(const models::VM& vm, size_t adding) {
  auto limit = OwnerLimit(vm.Owner, "plan_ip_limit");
  if (!limit) return base::Fail(limit.error());
  if (!*limit) return {};
  const int64_t used = services::CalculateResellerUsage(vm.Owner).IPLimit;
  if (used + static_cast<int64_t>(adding) > **limit) return base::Fail(LimitError("IPv4 addresses", **limit));
  return {};
}

base::Status CheckIPv6Limit(const models::VM& vm) {
  auto limit = OwnerLimit(vm.Owner, "plan_ipv6_limit");
  if (!limit) return base::Fail(limit.error());
  if (!*limit) return {};
  if (services::CalculateResellerUsage(vm.Owner).IPv6Limit + 1 > **limit)
    return base::Fail(LimitError("IPv6 blocks", **limit));
  return {};
}

base::Status CheckDiskLimit(const models::VM& vm, int64_t adding_gb) {
  auto quota = base::ParseInt(base::Trim(vm.PlanDiskQuota));
  if (!quota || *quota < 0) return {};
  auto used_mb = db::Get<int64_t>("SELECT COALESCE(SUM(size), 0) FROM vm_disks WHERE owner = ?", vm.Username);
  if (!used_mb) return base::Fail(DbError(used_mb.error()));
  if (*used_mb + adding_gb * 1024 > *quota * 1024) return base::Fail(LimitError("GB of disk", *quota));
  return {};
}

VMFigures FiguresOf(const models::VM& vm) {
  return {1, services::DigitsOf(vm.PlanMemory), services::DigitsOf(vm.PlanDiskQuota)};
}

base::Status CheckAccountLimits(const std::string& owner, int64_t count, VMFigures each, VMFigures replaced) {
  const auto used = services::CalculateResellerUsage(owner);
  struct {
    const char* column;
    int64_t used, each, replaced;
    std::string_view what;
  } checks[] = {
      {"plan_vm_limit", used.VMLimit, each.vms, replaced.vms, "VMs"},
      {"plan_memory", used.Memory, each.memory_mb, replaced.memory_mb, "MB of memory"},
      {"plan_disk_quota", used.DiskQuota, each.disk_gb, replaced.disk_gb, "GB of disk"},
  };
  for (const auto& c : checks) {
    auto limit = OwnerLimit(owner, c.column);
    if (!limit) return base::Fail(limit.error());
    if (!*limit) continue;
    // Checked: a plan's figures are the caller's to choose, and a product
    // or sum of them could wrap.
    int64_t added = 0, after = 0;
    const bool wraps = __builtin_mul_overflow(count, std::max<int64_t>(c.each, 0), &added) ||
                       __builtin_add_overflow(c.used - c.replaced, added, &after);
    // A change that takes no more of a figure than before leaves an account
    // that is over that limit already (an older VM, a lowered limit) as it is.
    if (!wraps && added <= c.replaced) continue;
    if (wraps || after > **limit) return base::Fail(LimitError(c.what, **limit));
  }
  return {};
}

}  // namespace vmops
