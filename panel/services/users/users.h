// The account store: free functions over the `users` table (and the few
// columns of other tables an account's list, detail, suspension and removal
// touch) on the shared database handle. No state and no locks: concurrent
// calls interleave statement by statement.
//
// Accounts are created as "reseller" (the default) or "admin". A reseller
// account gets can_create_resources, which is what the API's guards read as
// reseller rights. VM logins live in the `vm` table; the store only writes
// their two suspension columns and refuses account names a VM already uses.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panel/db/record.h"
#include "pkg/base/error.h"

namespace users {

inline const base::Sentinel ErrInvalidName{
    "users: name must contain only letters, numbers, underscores and start with a letter",
    base::Kind::kInvalidArgument};
inline const base::Sentinel ErrNameTooLong{"users: name is too long (max 20 characters)", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrReservedName{"users: the username is reserved", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrNameInUse{"users: name already in use", base::Kind::kAlreadyExists};
inline const base::Sentinel ErrUserNotFound{"User not found", base::Kind::kNotFound};
inline const base::Sentinel ErrHasVMs{"users: user has VMs and cannot be deleted"};
inline const base::Sentinel ErrInvalidLevel{"users: level must be 'reseller' or 'admin'", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrEmailTooLong{"users: email is too long (max 254 characters)",
                                            base::Kind::kInvalidArgument};
inline const base::Sentinel ErrPasswordRequired{"users: password is required", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrUnknownSetting{"users: unknown setting name", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrInvalidSettingValue{"users: invalid value for setting", base::Kind::kInvalidArgument};

// The ten per-account plan limit columns ("unlimited" or a number).
const std::vector<std::string_view>& PlanLimitKeys();

// One row of the listing.
struct ListedUser {
  int64_t ID = 0;
  std::string Username, Level, Email, LoginStatus;
  std::string Registered;  // Unix seconds as decimal text
  std::string PlanVMLimit, PlanMemory, PlanDiskQuota, PlanBandwidth, PlanIPLimit;
  int64_t VMCount = 0;
};
constexpr auto Fields(std::type_identity<ListedUser>) {
  return std::tuple{
      db::F("id", &ListedUser::ID),
      db::F("username", &ListedUser::Username),
      db::F("level", &ListedUser::Level),
      db::F("email", &ListedUser::Email),
      db::F("login_status", &ListedUser::LoginStatus),
      db::F("registered", &ListedUser::Registered),
      db::F("plan_vm_limit", &ListedUser::PlanVMLimit),
      db::F("plan_memory", &ListedUser::PlanMemory),
      db::F("plan_disk_quota", &ListedUser::PlanDiskQuota),
      db::F("plan_bandwidth", &ListedUser::PlanBandwidth),
      db::F("plan_ip_limit", &ListedUser::PlanIPLimit),
      db::F("vm_count", &ListedUser::VMCount, db::kNoColumn),
  };
}

struct Page {
  std::vector<ListedUser> Rows;
  int64_t Total = 0;  // accounts matching the filters, regardless of paging
};

struct DetailUsage {
  int64_t PhysicalNodes = 0;  // distinct pools the account may place VMs in
  int64_t DiskGB = 0;
  int64_t RAMMB = 0;
  int64_t IPv4 = 0;
};

struct DetailUser {
  int64_t ID = 0;
  std::string Username, Email, Level, LoginStatus, SuspendedReason;
  int64_t Registered = 0;
  std::string PlanVMLimit, PlanDiskQuota, PlanMemory, PlanCPUPercent, PlanBandwidth, PlanPortSpeed, PlanIPLimit,
      PlanIPv6Limit, PlanDiskSpeed, PlanDiskIOPS;
  std::string AllowUnownedPools;                         // "1" or "0"
  std::optional<std::vector<std::string>> Permissions;   // none for a null or empty column
  std::string LastLoginDate = "never";
  std::string LastLoginIP = "none";
  DetailUsage Usage;
};

struct Detail {
  DetailUser User;
  int64_t VMCount = 0;
};

boost::json::object ToJSON(const ListedUser& u);
boost::json::object ToJSON(const Detail& d);

struct ListQuery {
  std::string search;
  int64_t limit = 0;   // below 1: 50; above 200: 200
  int64_t offset = 0;
  bool admin = false;  // otherwise only the caller's own account, while it owns a VM
  std::string caller;
  std::string level, status;  // filters, empty for any
};
base::Result<Page> List(const ListQuery& q);

// None for an unknown account.
base::Result<std::optional<Detail>> GetDetail(std::string_view name);

base::Status AddWithOptions(std::string_view name, std::string_view email, std::string_view level);
base::Status Suspend(std::string_view name, bool vms);
base::Status Unsuspend(std::string_view name, bool vms);
// Refused while the account owns a VM; takes its reset entries and its plans
// along. Steps run one by one, a failure leaves the earlier ones done.
base::Status Delete(std::string_view name);
base::Status SaveSetting(std::string_view name, std::string_view key, std::string_view value);
base::Status SetLoginPassword(std::string_view name, std::string_view password);

// The account's own settings, by account id, as its profile changes them.
// The values are stored as given: the caller has checked them (and hashed a
// password, sealed a second-factor secret).
enum class OwnColumn { kEmail, kSessionSecurity, kPasswordHash, kTwoFactor };
base::Status SetOwn(int64_t id, OwnColumn column, const std::string& value);

// The latest login of the account from an address other than addr; none
// when there is no such login.
struct LoginSeen {
  std::string IP;
  int64_t Date = 0;
};
base::Result<std::optional<LoginSeen>> LastLoginElsewhere(const std::string& name, const std::string& addr);

base::Status ValidateName(std::string_view name);
base::Status ValidateSettingValue(std::string_view key, std::string_view value);

}  // namespace users
