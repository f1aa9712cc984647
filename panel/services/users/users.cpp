/*
 * Keeps the panel's accounts in the users table through the db helpers: it checks names and
 * setting values, lists accounts and details one with figures drawn from the vm, vm_disks, ports,
 * nodes and logs tables, and creates, suspends, deletes and edits accounts. The functions share no
 * state besides constant tables. Suspend, Unsuspend, Delete, SaveSetting and SetLoginPassword
 * first resolve the account's id through LookupID, so an unknown name fails with a bare
 * ErrUserNotFound before anything is written. Most database failures come back wrapped with the
 * name of the step that failed.
 */
#include "panel/services/users/users.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <map>

#include "panel/db/db.h"
#include "panel/models/json.h"
#include "panel/services/plans/plans.h"
#include "panel/services/secrets.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"

namespace users {
namespace {

// Matched after LowerForReserved, so "Root", "BACKUP" and "Demo" are refused as well as their
// lower-case forms.
constexpr std::array<std::string_view, 31> kReservedAccountNames = {
    "root", "daemon", "bin",   "sys",     "sync", "games", "man",    "lp",         "news",      "mail", "uucp",
    "proxy", "backup", "list", "irc",     "gnats", "nobody", "messagebus", "sshd",  "uuidd",     "ntp",  "smbd",
    "backup", "vm",    "statd", "stat",   "zabbix", "ceph",  "prometheus", "undefined", "demo"};

// A limit in bytes, not characters: "été" already takes 5 bytes, so a name of two-byte letters
// holds at most 10 of them.
constexpr size_t kMaxNameBytes = 20;
constexpr size_t kMaxEmailBytes = 254;

// Lower-cases as the Unicode simple case mapping does, as far as it matters
// for comparing with the reserved names (all ASCII): ASCII letters, and the
// two non-ASCII letters whose lower case is ASCII (KELVIN SIGN -> "k",
// LATIN CAPITAL LETTER I WITH DOT ABOVE -> "i"). Everything else stays, and
// then cannot equal an ASCII name.
std::string LowerForReserved(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // The multi-byte sequences are tested before the byte-by-byte branch, so "BAC" + KELVIN SIGN +
    // "UP" becomes "backup" rather than keeping its three raw bytes.
    if (s.substr(i).starts_with("\xE2\x84\xAA")) {
      out += 'k';
      i += 3;
    } else if (s.substr(i).starts_with("\xC4\xB0")) {
      out += 'i';
      i += 2;
    } else {
      char c = s[i++];
      // Only A to Z shift; bytes of other UTF-8 characters are copied unchanged.
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

// The columns of the listing, qualified so they stay unambiguous beside vm.
constexpr std::string_view kListColumns =
    "users.id, users.username, users.level, users.email, users.login_status, users.registered, "
    "users.plan_vm_limit, users.plan_memory, users.plan_disk_quota, users.plan_bandwidth, users.plan_ip_limit";

// The account's id; ErrUserNotFound when there is none, other failures wrapped in context.
base::Result<int64_t> LookupID(std::string_view name, std::string_view context) {
  auto id = db::Get<int64_t>("SELECT id FROM users WHERE username = ?", std::string(name));
  if (!id) {
    // A missing row is returned as the bare sentinel, unwrapped, so callers and their callers can
    // test it with base::Is.
    if (base::Is(id.error(), db::ErrNoRows)) return base::Fail(ErrUserNotFound);
    return base::Fail(id.error().Wrap(context));
  }
  return id;
}

// A failed query counts as zero, which lets the detail's usage figures be shown even when one of
// their queries fails.
int64_t CountOrZero(base::Result<int64_t> r) { return r ? *r : 0; }

}  // namespace

// The columns of the detail that are shown as stored.
constexpr auto Fields(std::type_identity<DetailUser>) {
  return std::tuple{
      db::F("id", &DetailUser::ID),
      db::F("username", &DetailUser::Username),
      db::F("email", &DetailUser::Email),
      db::F("level", &DetailUser::Level),
      db::F("login_status", &DetailUser::LoginStatus),
      db::F("suspended_reason", &DetailUser::SuspendedReason),
      db::F("registered", &DetailUser::Registered),
      db::F("plan_vm_limit", &DetailUser::PlanVMLimit),
      db::F("plan_disk_quota", &DetailUser::PlanDiskQuota),
      db::F("plan_memory", &DetailUser::PlanMemory),
      db::F("plan_cpu_percent", &DetailUser::PlanCPUPercent),
      db::F("plan_bandwidth", &DetailUser::PlanBandwidth),
      db::F("plan_port_speed", &DetailUser::PlanPortSpeed),
      db::F("plan_ip_limit", &DetailUser::PlanIPLimit),
      db::F("plan_ipv6_limit", &DetailUser::PlanIPv6Limit),
      db::F("plan_disk_speed", &DetailUser::PlanDiskSpeed),
      db::F("plan_disk_iops", &DetailUser::PlanDiskIOPS),
  };
}

const std::vector<std::string_view>& PlanLimitKeys() {
  // Built once on first call; SaveSetting uses it as the allow-list of columns whose names go into
  // its SQL text.
  static const std::vector<std::string_view> kEys = {
      "plan_vm_limit",   "plan_disk_quota", "plan_memory",     "plan_cpu_percent", "plan_bandwidth",
      "plan_port_speed", "plan_ip_limit",   "plan_ipv6_limit", "plan_disk_speed",  "plan_disk_iops"};
  return kEys;
}

base::Status ValidateName(std::string_view name) {
  if (name.empty()) return base::Fail(ErrInvalidName);
  // Length is checked before the pattern, so 21 ASCII letters report ErrNameTooLong, while 11
  // bytes that form no character report ErrInvalidName.
  if (name.size() > kMaxNameBytes) return base::Fail(ErrNameTooLong);
  // Letters of any script, decimal digits of any script and "_", a letter
  // first. Bytes that are not UTF-8 match neither class.
  static const RE2 kName("\\p{L}[\\p{L}\\p{Nd}_]*");
  if (!RE2::FullMatch(name, kName)) return base::Fail(ErrInvalidName);
  // The reserved check runs only on names that passed the pattern, so only well-formed letters
  // reach LowerForReserved.
  std::string lower = LowerForReserved(name);
  for (std::string_view reserved : kReservedAccountNames)
    if (lower == reserved) return base::Fail(ErrReservedName);
  return base::Ok();
}

base::Status ValidateSettingValue(std::string_view key, std::string_view value) {
  // These two keys accept any value, the empty one included.
  if (key == "email" || key == "permissions") return base::Ok();
  if (key == "level") {
    if (value == "reseller" || value == "admin") return base::Ok();
    return base::Fail(ErrInvalidLevel);
  }
  if (key == "allow_unowned_pools") {
    if (value == "0" || value == "1") return base::Ok();
    return base::Fail(ErrInvalidSettingValue);
  }
  // An exact, case-sensitive match: "Unlimited" falls through to the number check and fails there.
  if (value == "unlimited") return base::Ok();
  // A leading, optionally signed decimal that fits 64 bits and is not
  // negative; what follows it ("10GB") is the reader's business.
  size_t end = 0;
  // At most one sign is skipped; the digits are counted from after it.
  if (end < value.size() && (value[end] == '+' || value[end] == '-')) ++end;
  size_t digits = end;
  while (end < value.size() && value[end] >= '0' && value[end] <= '9') ++end;
  // No digit after the optional sign refuses the value, so "" and "+" fail.
  if (end == digits) return base::Fail(ErrInvalidSettingValue);
  // Only the signed numeric prefix is parsed: "10GB" gives "10" and passes, "-0" gives 0 and
  // passes, "-1" is refused, and 9223372036854775808 is refused while 9223372036854775807 passes.
  auto n = base::ParseInt(value.substr(0, end));
  if (!n || *n < 0) return base::Fail(ErrInvalidSettingValue);
  return base::Ok();
}

boost::json::object ToJSON(const ListedUser& u) { return models::ToJSON(u); }

boost::json::object ToJSON(const Detail& d) {
  const DetailUser& u = d.User;
  boost::json::object o;
  o.emplace("id", u.ID);
  o.emplace("username", u.Username);
  o.emplace("email", u.Email);
  o.emplace("level", u.Level);
  o.emplace("login_status", u.LoginStatus);
  o.emplace("suspended_reason", u.SuspendedReason);
  o.emplace("registered", u.Registered);
  o.emplace("plan_vm_limit", u.PlanVMLimit);
  o.emplace("plan_disk_quota", u.PlanDiskQuota);
  o.emplace("plan_memory", u.PlanMemory);
  o.emplace("plan_cpu_percent", u.PlanCPUPercent);
  o.emplace("plan_bandwidth", u.PlanBandwidth);
  o.emplace("plan_port_speed", u.PlanPortSpeed);
  o.emplace("plan_ip_limit", u.PlanIPLimit);
  o.emplace("plan_ipv6_limit", u.PlanIPv6Limit);
  o.emplace("plan_disk_speed", u.PlanDiskSpeed);
  o.emplace("plan_disk_iops", u.PlanDiskIOPS);
  o.emplace("allow_unowned_pools", u.AllowUnownedPools);
  // A null or empty permissions column is sent as JSON null, not as an empty array.
  if (u.Permissions) {
    boost::json::array perms;
    for (const auto& p : *u.Permissions) perms.emplace_back(p);
    o.emplace("permissions", std::move(perms));
  } else {
    o.emplace("permissions", nullptr);
  }
  o.emplace("last_login_date", u.LastLoginDate);
  // The JSON key is last_login_ipaddress although the field is LastLoginIP.
  o.emplace("last_login_ipaddress", u.LastLoginIP);
  boost::json::object usage;
  usage.emplace("physical_nodes", u.Usage.PhysicalNodes);
  usage.emplace("disk", u.Usage.DiskGB);
  usage.emplace("ram", u.Usage.RAMMB);
  usage.emplace("ipv4", u.Usage.IPv4);
  o.emplace("usage", std::move(usage));
  // The account sits under "user", with vm_count beside it at the top level.
  boost::json::object out;
  out.emplace("user", std::move(o));
  out.emplace("vm_count", d.VMCount);
  return out;
}

base::Result<Page> List(const ListQuery& q) {
  std::string search = base::Trim(q.search), level = base::Trim(q.level), status = base::Trim(q.status);
  // A limit of 0 or below becomes 50 and one of 500 becomes 200; a negative offset becomes 0.
  int64_t limit = q.limit < 1 ? 50 : std::min<int64_t>(q.limit, 200);
  int64_t offset = std::max<int64_t>(q.offset, 0);

  std::vector<std::string> conds;
  db::Args args;
  std::string from = "users";
  // Without admin rights the listing joins vm and keeps only rows owned by the caller, so it
  // yields the caller's account only while it owns a VM, once per VM before DISTINCT.
  if (!q.admin) {
    from = "users JOIN vm ON users.username = vm.owner";
    conds.push_back("vm.owner = ?");
    args.emplace_back(q.caller);
  }
  if (!search.empty()) {
    // The search's own "%" and "_" stay wildcards, as the listing always had them.
    std::string p = "%" + search + "%";
    conds.push_back("(users.username LIKE ? OR users.email LIKE ?)");
    args.emplace_back(p);
    args.emplace_back(p);
  }
  if (!level.empty()) {
    conds.push_back("users.level = ?");
    args.emplace_back(level);
  }
  if (!status.empty()) {
    conds.push_back("users.login_status = ?");
    args.emplace_back(status);
  }
  std::string where = conds.empty() ? "" : " WHERE " + base::Join(conds, " AND ");

  // Through the join an account appears once per VM, so the non-admin count takes distinct
  // usernames to match the DISTINCT rows below.
  std::string count_sql = q.admin ? fmt::format("SELECT COUNT(*) FROM {}{}", from, where)
                                  : fmt::format("SELECT COUNT(DISTINCT users.username) FROM {}{}", from, where);
  auto counted = db::Shared().QueryArgs(count_sql, args, 1);
  if (!counted) return base::Fail(counted.error().Wrap("users count"));
  Page page;
  // Total stays 0 when the count comes back empty or null.
  if (!counted->rows.empty() && !counted->rows[0].empty() && !counted->rows[0][0].IsNull())
    page.Total = counted->rows[0][0].Int();

  // A copy, because the count query must not get the two paging arguments that the row query binds
  // after the filters' own.
  db::Args row_args = args;
  row_args.emplace_back(limit);
  row_args.emplace_back(offset);
  // Ordering by username keeps pages stable from one offset to the next.
  auto rows = db::Shared().QueryArgs(
      fmt::format("SELECT {}{} FROM {}{} ORDER BY users.username LIMIT ? OFFSET ?", q.admin ? "" : "DISTINCT ",
                  kListColumns, from, where),
      row_args, db::SharedHandle::kAllRows);
  if (!rows) return base::Fail(rows.error().Wrap("users list"));
  // Columns are matched to fields by name, so the order of kListColumns does not have to follow
  // the struct.
  auto map = db::ColumnMap<ListedUser>(rows->columns);
  for (const auto& row : rows->rows) {
    auto u = db::ScanRecord<ListedUser>(row, map, rows->columns);
    if (!u) return base::Fail(u.error().Wrap("users list"));
    page.Rows.push_back(std::move(*u));
  }
  // An empty page returns before the VM count, which would otherwise bind an empty IN list.
  if (page.Rows.empty()) return page;

  db::List owners;
  for (const auto& u : page.Rows) owners.items.emplace_back(u.Username);
  // One grouped query covers every account on the page; owners with no VMs return no row and keep
  // VMCount 0.
  auto counts = db::Query("SELECT owner, COUNT(*) FROM vm WHERE owner IN (?) GROUP BY owner", std::move(owners));
  if (!counts) return base::Fail(counts.error().Wrap("users vm_count"));
  std::map<std::string, int64_t> by_owner;
  for (const auto& row : counts->rows) by_owner[row[0].Text()] = row[1].Int();
  for (auto& u : page.Rows)
    if (auto it = by_owner.find(u.Username); it != by_owner.end()) u.VMCount = it->second;
  return page;
}

base::Result<std::optional<Detail>> GetDetail(std::string_view name) {
  const std::string account(name);
  // The last two columns are read apart: they are shown in another form.
  auto rows = db::Query(
      "SELECT id, username, email, level, login_status, suspended_reason, registered, plan_vm_limit, "
      "plan_disk_quota, plan_memory, plan_cpu_percent, plan_bandwidth, plan_port_speed, plan_ip_limit, "
      "plan_ipv6_limit, plan_disk_speed, plan_disk_iops, allow_unowned_pools, permissions FROM users "
      "WHERE username = ? LIMIT 1",
      account);
  if (!rows) return base::Fail(rows.error().Wrap("users detail"));
  // An unknown account is an empty optional, not an error.
  if (rows->rows.empty()) return std::optional<Detail>();
  const auto& row = rows->rows[0];
  auto user = db::ScanRecord<DetailUser>(row, db::ColumnMap<DetailUser>(rows->columns), rows->columns);
  if (!user) return base::Fail(user.error().Wrap("users detail"));
  std::optional<int64_t> allow_unowned;
  std::optional<std::string> permissions;
  // Indexes 17 and 18 are the last two columns of the SELECT above; they must move with it if
  // columns are added.
  if (auto s = db::ConvertCell(row[17], allow_unowned); !s) return base::Fail(s.error().Wrap("users detail"));
  if (auto s = db::ConvertCell(row[18], permissions); !s) return base::Fail(s.error().Wrap("users detail"));

  Detail d;
  DetailUser& u = d.User;
  u = std::move(*user);
  // Only exactly 1 counts as allowed: null, 0 or 2 all give "0".
  bool unowned = allow_unowned && *allow_unowned == 1;
  u.AllowUnownedPools = unowned ? "1" : "0";
  // "a,b" gives {"a", "b"}; a null or empty column leaves Permissions empty, which ToJSON sends as
  // null.
  if (permissions && !permissions->empty()) u.Permissions = base::Split(*permissions, ",");

  auto vms = db::Get<int64_t>("SELECT COUNT(*) FROM vm WHERE owner = ?", account);
  // Unlike the figures below, a failed VM count fails the whole detail.
  if (!vms) return base::Fail(vms.error().Wrap("users detail vm_count"));
  d.VMCount = *vms;

  // The figures below are shown as far as they can be read; none fails the detail.
  if (auto login = db::Query("SELECT date, ip_address FROM logs_login WHERE username = ? ORDER BY date DESC LIMIT 1",
                             account);
      login && !login->rows.empty() && login->rows[0][0].kind() == db::Value::Kind::kInt) {
    u.LastLoginDate = base::FormatLocal(login->rows[0][0].Int(), "%Y/%m/%d %H:%M");
    std::string ip;
    // The address is taken only when it converts to text; otherwise "none" stays.
    if (db::ConvertCell(login->rows[0][1], ip)) u.LastLoginIP = ip;
  }
  // A pool without owner is one whose owner is empty or null alike.
  std::string pools_sql =
      "SELECT COUNT(DISTINCT nodes.pool) FROM nodes JOIN server_pools ON nodes.pool = server_pools.name "
      "WHERE nodes.pool != '' AND (server_pools.owner = ?";
  // Unowned pools are counted only for accounts allowed to use them.
  pools_sql += unowned ? " OR server_pools.owner IS NULL OR server_pools.owner = '')" : ")";
  u.Usage.PhysicalNodes = CountOrZero(db::Get<int64_t>(pools_sql, account));
  // Sums the disks of every VM the account owns, through vm.username; integer division truncates,
  // so a sum of 3000 gives 2.
  u.Usage.DiskGB = CountOrZero(db::Get<int64_t>(
                       "SELECT COALESCE(SUM(size), 0) FROM vm_disks WHERE owner IN "
                       "(SELECT username FROM vm WHERE owner = ?)",
                       account)) /
                   1024;
  // CAST keeps the leading digits of each matching value, so "1024MB" adds 1024.
  u.Usage.RAMMB = CountOrZero(db::Get<int64_t>(
      "SELECT COALESCE(SUM(CAST(plan_memory AS INTEGER)), 0) FROM vm WHERE owner = ? AND plan_memory GLOB "
      "'[0-9][0-9]*'",
      account));
  // Counts the ports rows of the account's VMs.
  u.Usage.IPv4 = CountOrZero(
      db::Get<int64_t>("SELECT COUNT(*) FROM ports WHERE owner IN (SELECT username FROM vm WHERE owner = ?)", account));
  return std::optional<Detail>(std::move(d));
}

base::Status AddWithOptions(std::string_view name, std::string_view email, std::string_view level_in) {
  if (auto s = ValidateName(name); !s) return s;
  // An empty level becomes "reseller"; any other value but "admin" is refused.
  std::string level = level_in.empty() ? "reseller" : std::string(level_in);
  if (level != "reseller" && level != "admin") return base::Fail(ErrInvalidLevel);
  std::string mail = base::Trim(email);
  // The limit applies after trimming, in bytes.
  if (mail.size() > kMaxEmailBytes) return base::Fail(ErrEmailTooLong);
  const std::string account(name);

  // A name already used by a VM login is refused, as account and VM names must not collide.
  auto vms = db::Get<int64_t>("SELECT COUNT(*) FROM vm WHERE username = ?", account);
  if (!vms) return base::Fail(vms.error().Wrap("users add: vm check"));
  if (*vms > 0) return base::Fail(ErrNameInUse);
  // This check can pass for two callers at once; the insert's unique index settles that case
  // below.
  auto taken = db::Get<int64_t>("SELECT COUNT(*) FROM users WHERE username = ?", account);
  if (!taken) return base::Fail(taken.error().Wrap("users add: user check"));
  if (*taken > 0) return base::Fail(ErrNameInUse);

  // A reseller account gets the flag the guards read as reseller rights;
  // without it no account made after installation could ever act as one.
  const bool can_create = level == "reseller";
  // All ten plan limit columns start as "unlimited".
  const std::string unlimited = "unlimited";
  // New accounts start active, with an empty suspension reason and the current Unix time as
  // registration date.
  auto r = db::Exec(
      "INSERT INTO users (username, email, login_status, suspended_reason, level, registered, can_create_resources, "
      "plan_vm_limit, plan_disk_quota, plan_cpu_percent, plan_ip_limit, plan_ipv6_limit, plan_disk_speed, "
      "plan_disk_iops, plan_memory, plan_bandwidth, plan_port_speed) "
      "VALUES (?, ?, 'active', '', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      account, mail, level, base::UnixNow(), can_create, unlimited, unlimited, unlimited, unlimited, unlimited,
      unlimited, unlimited, unlimited, unlimited, unlimited);
  if (!r) {
    // Two creations of one name at once: the unique index decides.
    if (base::Is(r.error(), db::ErrUniqueViolation)) return base::Fail(ErrNameInUse);
    return base::Fail(r.error().Wrap("users add: insert"));
  }
  return base::Ok();
}

base::Status Suspend(std::string_view name, bool vms) {
  auto id = LookupID(name, "users suspend");
  if (!id) return base::Fail(id.error());
  // The account and its VMs are updated by separate statements; a failed VM update leaves the
  // account already suspended.
  if (auto r = db::Exec("UPDATE users SET login_status = 'suspended' WHERE id = ?", *id); !r)
    return base::Fail(r.error().Wrap("users suspend: update"));
  if (vms) {
    // VMs already suspended keep their own reason, so Unsuspend will later leave them suspended.
    auto r = db::Exec(
        "UPDATE vm SET login_status = 'suspended', suspended_reason = 'owner_suspended' "
        "WHERE owner = ? AND login_status != 'suspended'",
        std::string(name));
    if (!r) return base::Fail(r.error().Wrap("users suspend: vms"));
  }
  return base::Ok();
}

base::Status Unsuspend(std::string_view name, bool vms) {
  auto id = LookupID(name, "users unsuspend");
  if (!id) return base::Fail(id.error());
  if (auto r = db::Exec("UPDATE users SET login_status = 'active' WHERE id = ?", *id); !r)
    return base::Fail(r.error().Wrap("users unsuspend: update"));
  if (vms) {
    // Only VMs suspended because of their owner are reactivated; those suspended for other reasons
    // stay as they are.
    auto r = db::Exec(
        "UPDATE vm SET login_status = 'active', suspended_reason = '' "
        "WHERE owner = ? AND suspended_reason = 'owner_suspended'",
        std::string(name));
    if (!r) return base::Fail(r.error().Wrap("users unsuspend: vms"));
  }
  return base::Ok();
}

base::Status Delete(std::string_view name) {
  const std::string account(name);
  auto id = LookupID(name, "users delete: lookup");
  if (!id) return base::Fail(id.error());
  auto vms = db::Get<int64_t>("SELECT COUNT(*) FROM vm WHERE owner = ?", account);
  if (!vms) return base::Fail(vms.error().Wrap("users delete: vm count"));
  if (*vms > 0) return base::Fail(ErrHasVMs);
  // "table" is quoted because it is an SQL keyword.
  if (auto r = db::Exec("DELETE FROM reset_pw WHERE username = ? AND \"table\" = 'users'", account); !r)
    return base::Fail(r.error().Wrap("users delete: reset_pw"));
  // Only the plans that belong to this account: "bob_x_small" is bob_x's
  // while bob_x exists, though it begins with "bob_".
  auto owned = plans::OwnedNames(account);
  if (!owned) return base::Fail(owned.error().Wrap("users delete: plans"));
  // Skipped when there are no plans, so the IN list is never empty.
  if (!owned->empty()) {
    db::List names;
    for (auto& n : *owned) names.items.emplace_back(n);
    if (auto r = db::Exec("DELETE FROM plans WHERE name IN (?)", std::move(names)); !r)
      return base::Fail(r.error().Wrap("users delete: plans"));
  }
  // The account row goes last, after its reset entries and plans.
  if (auto r = db::Exec("DELETE FROM users WHERE id = ?", *id); !r)
    return base::Fail(r.error().Wrap("users delete: remove"));
  return base::Ok();
}

base::Status SaveSetting(std::string_view name, std::string_view key_in, std::string_view value_in) {
  // The key is trimmed and lower-cased before the allow-list check: " Plan_Memory " matches
  // plan_memory.
  std::string key = base::ToLower(base::Trim(key_in));
  std::string value = base::Trim(value_in);
  const auto& limits = PlanLimitKeys();
  bool known = key == "email" || key == "level" || key == "allow_unowned_pools" || key == "permissions" ||
               std::find(limits.begin(), limits.end(), key) != limits.end();
  if (!known) return base::Fail(ErrUnknownSetting);
  // Values are checked before the lookup, so a bad value on an unknown account reports the value.
  if (auto s = ValidateSettingValue(key, value); !s) return s;
  auto id = LookupID(name, "users save setting: lookup");
  if (!id) return base::Fail(id.error());
  // The column name is one of the fixed set above, never the caller's text.
  std::string sql = fmt::format("UPDATE users SET {} = ?", key);
  // Made a reseller, the account gets reseller rights, as at creation.
  if (key == "level" && value == "reseller") sql += ", can_create_resources = 1";
  sql += " WHERE id = ?";
  // Arguments follow the placeholders: the value, then the id. Making an account admin leaves
  // can_create_resources as it was.
  if (auto r = db::Exec(sql, value, *id); !r) return base::Fail(r.error().Wrap("users save setting: update"));
  return base::Ok();
}

base::Status SetLoginPassword(std::string_view name, std::string_view password) {
  if (password.empty()) return base::Fail(ErrPasswordRequired);
  auto id = LookupID(name, "users set login password: lookup");
  if (!id) return base::Fail(id.error());
  // Only the result of services::HashPassword is stored.
  if (auto r = db::Exec("UPDATE users SET password = ? WHERE id = ?", services::HashPassword(password), *id); !r)
    return base::Fail(r.error().Wrap("users set login password: update"));
  // The log entry is written after the password changed; if it fails, the new password stays in
  // place and the error is still returned.
  if (auto r = db::Exec("INSERT INTO logs_admin (object, action, date) VALUES (?, 'Password changed', ?)",
                        std::string(name), base::UnixNow());
      !r)
    return base::Fail(r.error().Wrap("users set login password: log"));
  return base::Ok();
}

// Each column maps to a fixed statement, so the caller's value is always bound, never formatted
// into SQL. Errors come back without added context.
base::Status SetOwn(int64_t id, OwnColumn column, const std::string& value) {
  std::string_view sql;
  switch (column) {
    case OwnColumn::kEmail:
      sql = "UPDATE users SET email = ? WHERE id = ?";
      break;
    case OwnColumn::kSessionSecurity:
      sql = "UPDATE users SET session_security = ? WHERE id = ?";
      break;
    case OwnColumn::kPasswordHash:
      sql = "UPDATE users SET password = ? WHERE id = ?";
      break;
    case OwnColumn::kTwoFactor:
      sql = "UPDATE users SET two_factor = ? WHERE id = ?";
      break;
  }
  if (auto r = db::Exec(sql, value, id); !r) return base::Fail(r.error());
  return base::Ok();
}

base::Result<std::optional<LoginSeen>> LastLoginElsewhere(const std::string& name, const std::string& addr) {
  auto rows = db::Query(
      "SELECT ip_address, date FROM logs_login WHERE username = ? AND ip_address != ? ORDER BY date DESC LIMIT 1", name,
      addr);
  if (!rows) return base::Fail(rows.error().Wrap("last login"));
  // A login whose address is not text or whose date is not an integer is treated as none rather
  // than as an error.
  if (rows->rows.empty() || rows->rows[0][0].kind() != db::Value::Kind::kText ||
      rows->rows[0][1].kind() != db::Value::Kind::kInt)
    return std::optional<LoginSeen>();
  return std::optional<LoginSeen>(LoginSeen{rows->rows[0][0].Text(), rows->rows[0][1].Int()});
}

}  // namespace users
