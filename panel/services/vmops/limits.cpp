// The limits an owner's plan sets on additions to its VMs. The account's
// limits are free text; only a number limits anything, so an empty or
// "unlimited" limit lets every addition through.
#include <fmt/format.h>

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

base::Status CheckCreationLimits(const std::string& owner, int64_t count, int64_t memory_mb, int64_t disk_gb) {
  const auto used = services::CalculateResellerUsage(owner);
  struct {
    const char* column;
    int64_t used, each;
    std::string_view what;
  } checks[] = {
      {"plan_vm_limit", used.VMLimit, 1, "VMs"},
      {"plan_memory", used.Memory, memory_mb, "MB of memory"},
      {"plan_disk_quota", used.DiskQuota, disk_gb, "GB of disk"},
  };
  for (const auto& c : checks) {
    auto limit = OwnerLimit(owner, c.column);
    if (!limit) return base::Fail(limit.error());
    if (!*limit) continue;
    // By division: a plan's figures are the caller's to choose and a
    // product of them could wrap.
    const int64_t room = **limit - c.used;
    if (room < 0 || (c.each > 0 && room / c.each < count)) return base::Fail(LimitError(c.what, **limit));
  }
  return {};
}

}  // namespace vmops
