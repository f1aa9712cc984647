// Creation of one VM or a batch: checks, then per VM its rows, addresses,
// audit row and the task that makes its disk and starts it.
#include <fmt/format.h>

#include <boost/json.hpp>
#include <charconv>
#include <set>

#include "panel/db/db.h"
#include "panel/services/access/access.h"
#include "panel/services/authops/password_gate.h"
#include "panel/services/naming/naming.h"
#include "panel/services/node/iphealth/iphealth.h"
#include "panel/services/node_command.h"
#include "panel/services/secrets.h"
#include "panel/services/stats/store.h"
#include "panel/services/tasks/descriptions.h"
#include "panel/services/tasks_create.h"
#include "panel/services/vmops/backups.h"
#include "panel/services/vmops/internal.h"
#include "panel/services/vmscript/disk.h"
#include "panel/services/vmscript/stop.h"
#include "pkg/base/log.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"

namespace vmops {
namespace {

using base::ShellQuoteIfNeeded;

// A batch above 50 is refused outright rather than cut down, and the refusal text repeats the
// number, so the two must change together.
constexpr int kMaxBatch = 50;
// The longest base name allowed. A batch's numbered suffix is taken out of it, so every name in a
// batch, "web_10" included, stays within 11 characters.
constexpr size_t kMaxName = 11;
// This plan name selects the request's own CPU, memory and disk figures instead of a row of plans.
// Create lets only an administrator use it.
constexpr const char* kCustomPlan = "-custom-";
// This node value asks for placement by free memory within the given pool instead of on a named
// node.
constexpr const char* kAutomaticNode = "(Automatic)";
// The disk location used when the node lists none: an LVM thin volume in group vg0, which the LVM
// branch of DiskScript builds.
constexpr const char* kDefaultDiskDir = "lvmthin:/dev/vg0/";

// These names are refused whatever the node holds. They are compared after lowering, so "Demo" is
// refused as "demo".
constexpr std::string_view kReserved[] = {
    "root", "daemon", "bin",    "sys",   "sync", "games",  "man",    "lp",         "news",      "mail",
    "uucp", "proxy",  "backup", "list",  "irc",  "gnats",  "nobody", "messagebus", "sshd",      "uuidd",
    "ntp",  "smbd",   "vm",     "statd", "stat", "zabbix", "ceph",   "prometheus", "undefined", "demo"};

// Each password hash takes 64 MiB while it runs: hashes share the bound of
// the panel's password checks, so a batch of 50 (or several batches at once,
// or a burst of logins beside them) never holds more than that bound's worth.
std::string BoundedHash(const std::string& password) {
  // The slot is held for the whole hash and is released when the function returns.
  authops::PasswordCheckSlot slot;
  return services::HashPassword(password);
}

// A refusal of the request, in the words the caller sees.
template <class... Args>
std::unexpected<base::Error> Refuse(fmt::format_string<Args...> f, Args&&... args) {
  // Tagged ErrCreateRefused so a caller can tell a bad request from a store failure that carries
  // the same words.
  return base::Fail(base::Errorf(f, std::forward<Args>(args)...).With(ErrCreateRefused));
}

// Like Refuse, but tagged ErrCreateNameTaken: the name clashes with something that already exists,
// and the tests read its kind as kAlreadyExists.
template <class... Args>
std::unexpected<base::Error> NameTaken(fmt::format_string<Args...> f, Args&&... args) {
  return base::Fail(base::Errorf(f, std::forward<Args>(args)...).With(ErrCreateNameTaken));
}

// A lookup whose missing row and failed query the caller reads in the same
// words: only the kind tells the request's fault from the store's.
std::unexpected<base::Error> NotFoundOr(const base::Error& cause, std::string words) {
  // Example: a plan lookup that finds no row gives "Invalid plan" tagged ErrCreateRefused, while a
  // missing plans table gives the same words tagged ErrDatabase.
  return base::Fail(base::Error(std::move(words)).With(cause.Is(db::ErrNoRows) ? ErrCreateRefused : ErrDatabase));
}

// The sizes a new VM is given, all copied into its row as text columns. Memory is in MB and
// DiskQuota in GB.
struct Plan {
  std::string Name;
  int64_t CPUNum = 0, CPUClock = 0, Memory = 0, DiskQuota = 0;
  std::string DiskIOPS, DiskSpeed, Bandwidth, PortSpeed;
};

// A template that is ready on the chosen node. Settings holds its JSON text, which is "{}" when
// the column is null.
struct Template {
  std::string Name, Arch, Settings;
};

// A numeric plan column: empty is 0, anything but a whole number fails.
std::optional<int64_t> PlanNumber(const db::Value& v) {
  // Example: a text cell " 2048 " trims to "2048" and gives 2048, while "2x" gives nullopt, which
  // LoadPlan turns into "Invalid plan".
  if (v.IsNull()) return 0;
  if (v.kind() == db::Value::Kind::kInt) return v.Int();
  if (v.kind() != db::Value::Kind::kText) return std::nullopt;
  auto t = base::Trim(v.Text());
  if (t.empty()) return 0;
  return base::ParseInt(t);
}

// Custom sizes come straight from the request and are checked here. A named plan is read from the
// table, its four numbers must parse, and its text columns pass through as stored.
base::Result<Plan> LoadPlan(const CreateParams& p) {
  if (p.Plan == kCustomPlan) {
    if (p.Memory < 256) return Refuse("Memory must be at least 256 MB");
    if (p.DiskQuota < 1) return Refuse("Disk must be at least 1 GB");
    if (p.CPUNum < 1) return Refuse("CPU count must be at least 1");
    // A custom plan has no clock figure, so 0 is stored, and its speed and bandwidth columns stay
    // empty.
    return Plan{kCustomPlan, p.CPUNum, 0, p.Memory, p.DiskQuota, "", "", "", ""};
  }
  if (p.Plan.empty()) return Refuse("Invalid plan");
  auto rows = db::Query(
      "SELECT name, cpu_num, cpu_clock, memory, disk_quota, disk_iops, disk_speed, bandwidth, port_speed FROM plans "
      "WHERE name = ?",
      p.Plan);
  if (!rows) return NotFoundOr(rows.error(), "Invalid plan");
  // db::Query reports no match as an empty result rather than an error, so that case is refused
  // separately.
  if (rows->rows.empty()) return Refuse("Invalid plan");
  const auto& r = rows->rows[0];
  Plan plan{CellText(r[0]), 0, 0, 0, 0, CellText(r[5]), CellText(r[6]), CellText(r[7]), CellText(r[8])};
  auto cpu = PlanNumber(r[1]), clock = PlanNumber(r[2]), mem = PlanNumber(r[3]), disk = PlanNumber(r[4]);
  if (!cpu || !clock || !mem || !disk) return Refuse("Invalid plan");
  plan.CPUNum = *cpu;
  plan.CPUClock = *clock;
  plan.Memory = *mem;
  plan.DiskQuota = *disk;
  return plan;
}

// A node the caller may not use reads as one that does not exist, so
// nothing of another account's pools shows through.
base::Result<models::Node> PickNode(const CreateParams& p) {
  // Automatic choice first checks that the caller may use the pool. It then takes the enabled qemu
  // node with the largest totalmem minus ram_allocation; a node at 8000-7000=1000 loses to one at
  // 8000-1000=7000.
  if (p.Node == kAutomaticNode) {
    if (p.Pool.empty()) return Refuse("Pool is required for automatic server selection");
    auto usable = acl::MayUsePool(*p.User, p.Pool);
    if (!usable) return base::Fail(DbError(usable.error()));
    // These are the same words as for a pool with no nodes, so a forbidden pool reads exactly like
    // an empty one.
    if (!*usable) return Refuse("No available servers in pool {}", p.Pool);
    auto n = db::Get<models::Node>(
        "SELECT * FROM nodes WHERE pool = ? AND enabled = 1 AND node_type = 'qemu' "
        "ORDER BY CAST(totalmem AS INTEGER) - ram_allocation DESC LIMIT 1",
        p.Pool);
    if (!n) return NotFoundOr(n.error(), fmt::format("No available servers in pool {}", p.Pool));
    return *n;
  }
  if (p.Node.empty()) return Refuse("Invalid server");
  // The named node is found first and its pool is checked afterwards, so an unknown host and a
  // forbidden one both read "Invalid server".
  auto n = db::Get<models::Node>("SELECT * FROM nodes WHERE hostname = ?", p.Node);
  if (!n) return NotFoundOr(n.error(), "Invalid server");
  auto usable = acl::MayUsePool(*p.User, n->Pool);
  if (!usable) return base::Fail(DbError(usable.error()));
  if (!*usable) return Refuse("Invalid server");
  return *n;
}

// Checks the lowered base name before any store access, in this order: length, characters, first
// letter, then the reserved list.
base::Status CheckUsername(const std::string& name, int quantity) {
  if (name.empty()) return Refuse("Username is required");
  size_t limit = kMaxName;
  // The suffix is "_" plus the quantity, the longest one the batch adds. Example: a quantity of 10
  // gives "_10", three characters, so the limit is 11-3=8.
  if (quantity > 1) limit -= ("_" + std::to_string(quantity)).size();
  if (name.size() > limit) {
    if (quantity == 1) return Refuse("Username cannot be longer than {} characters", kMaxName);
    return Refuse("Username cannot be longer than {} characters for batch creation of {} VMs", limit, quantity);
  }
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool lower = c >= 'a' && c <= 'z';
    if (!lower && !(c >= '0' && c <= '9') && c != '_')
      return Refuse("Username must contain only lowercase letters, numbers, and underscores");
    // A digit or underscore passes the character test but fails here in first place. Any non-ASCII
    // byte fails the test above, so UTF-8 letters are refused.
    if (i == 0 && !lower) return Refuse("Username must start with a letter");
  }
  for (auto r : kReserved)
    if (name == r) return Refuse("The username is reserved");
  return {};
}

// Each VM becomes an account and a group of its name on the node: a name
// the node already uses (a system account, a group such as the huge-pages
// group every VM joins, or anything an administrator made) is refused
// before anything is written. The node is asked, not a list, since what
// exists differs from node to node.
base::Status CheckNodeAccounts(const std::string& node, const std::vector<std::string>& names) {
  // Each name is quoted only where the shell needs it and is preceded by a space, so one getent
  // call per database covers the whole batch.
  std::string words;
  for (const auto& name : names) words += " " + ShellQuoteIfNeeded(name);
  // getent fails when any key is missing; only its lines matter.
  auto out = services::NodeCommandOutput(node, fmt::format("getent passwd --{0};getent group --{0};true", words));
  // A node that cannot be asked stops the creation rather than letting it go on unchecked.
  if (!out) return base::Fail(out.error().Wrap("Could not check the server's accounts"));
  std::set<std::string> taken;
  // Each output line looks like "name:..." and only the part before the first colon is kept; for
  // example, "sudo:x:27:" adds "sudo".
  for (const auto& line : base::Split(*out, "\n")) taken.insert(line.substr(0, line.find(':')));
  for (const auto& name : names)
    if (taken.contains(name)) return NameTaken("Username {} is an account or group on the server", name);
  return {};
}

// One free address of the pools serving the node, claimed only while it is
// still free: of two creations racing for one address exactly one changes
// the row, and the other moves on to the next address.
base::Status AssignIPv4(const std::string& vm, const std::string& node) {
  // Pools are tried in the order the query returns them. A pool counts when Serves finds the node
  // in its servers list.
  auto pools = db::Query("SELECT id, servers, netmask FROM ippools");
  if (!pools) return base::Fail(DbError(pools.error()));
  for (const auto& pool : pools->rows) {
    if (!Serves(CellText(pool[1]), node)) continue;
    const int64_t id = pool[0].Int();
    auto free = db::Select<std::string>(
        "SELECT ip FROM ip_addresses WHERE pool = ? AND vm = '' AND exclude_reason = '' AND route_status != 'testing' "
        "ORDER BY LENGTH(ip), ip",
        id);
    // A failed lookup of one pool's free addresses only skips that pool.
    if (!free) continue;
    for (const auto& ip : *free) {
      if (!iphealth::Assignable(ip, CellText(pool[2]))) continue;
      // The UPDATE repeats the free conditions, so it changes the row only if the address is still
      // free at that moment.
      auto claim = db::Exec(
          "UPDATE ip_addresses SET vm = ? WHERE pool = ? AND ip = ? AND vm = '' AND exclude_reason = '' "
          "AND route_status != 'testing'",
          vm, id, ip);
      // Zero rows changed means another creation took the address first, or the claim failed.
      // Either way the loop tries the next address.
      if (!claim || claim->rows_affected != 1) continue;
      (void)db::Exec("UPDATE vm SET ip_addresses = ? WHERE username = ?", ip, vm);
      base::Logf("vmops: Create: auto-assigned IPv4 {} to {}", ip, vm);
      break;
    }
    // The VM row is read back after each serving pool, and once it holds an address no later pool
    // is tried.
    auto held = db::Get<std::string>("SELECT ip_addresses FROM vm WHERE username = ?", vm);
    if (held && !held->empty()) break;
  }
  // Finding no address is not an error. The VM keeps an empty ip_addresses and creation goes on.
  return {};
}

// One block of the first serving pool that has a free one.
base::Status AssignIPv6(const std::string& vm, const std::string& node) {
  // Pool rows whose cidr or assignments are not numbers read as 0 here.
  auto pools = db::Query("SELECT id, base, cidr, assignments, servers FROM ipv6_pools");
  if (!pools) return base::Fail(DbError(pools.error()));
  for (const auto& pool : pools->rows) {
    if (!Serves(CellText(pool[4]), node)) continue;
    const int64_t id = pool[0].Int();
    const std::string base = CellText(pool[1]);
    const int64_t cidr = PlanNumber(pool[2]).value_or(0), assignments = PlanNumber(pool[3]).value_or(0);
    // The claim has three outcomes. An error is logged and the next pool is tried; an empty value
    // means the pool has no free block; a value is the claimed address and ends the search.
    auto ip = ClaimIPv6Block(vm, id, base, cidr, assignments);
    if (!ip) {
      base::Logf("vmops: Create: assign IPv6 of pool {} to {}: {}", id, vm, ip.error().message());
      continue;
    }
    if (*ip) {
      base::Logf("vmops: Create: auto-assigned IPv6 {}/{} to {}", **ip, assignments, vm);
      return {};
    }
  }
  // As with IPv4, when no pool has a free block the VM has no IPv6 and creation still succeeds.
  return {};
}

// Any type other than "qcow2", flatfile included, gets a raw image with the ".img" extension.
std::string Ext(const std::string& type) { return type == "qcow2" ? ".qcow2" : ".img"; }
std::string Format(const std::string& type) { return type == "qcow2" ? "qcow2" : "raw"; }

// The steps making a new VM's system disk.
std::string DiskScript(const std::string& vm, const std::string& dir, const std::string& file, int64_t mb,
                       const std::string& tmpl) {
  // The result is shell text that a task runs later. Failing steps call taskFail, and steps whose
  // failure is tolerated end in "|| true". File locations get an image file; every other type gets
  // an LVM volume.
  std::string s;
  const auto loc = vmscript::ParseDiskDir(dir);
  const std::string u = ShellQuoteIfNeeded(vm);
  // The pattern is always quoted in full because it holds regex characters the shell would
  // otherwise expand.
  const std::string pattern = base::ShellQuote(TemplateVolumePattern(tmpl));
  if (loc.type == "flatfile" || loc.type == "qcow2") {
    const std::string fmt = Format(loc.type);
    const std::string d = ShellQuoteIfNeeded(loc.path);
    const std::string path = ShellQuoteIfNeeded(loc.path + file + Ext(loc.type));
    if (!tmpl.empty()) {
      services::AddCmdInfo(s, "Creating disk from template " + tmpl);
      // Of the logical volumes whose names match the template's pattern, the one lvs lists last is
      // used.
      s +=
          fmt::format("tpl_lv=$(lvs --noheadings -o lv_name 2>/dev/null | tr -d ' ' | grep -E {} | tail -1);", pattern);
      s += "if [ -n \"$tpl_lv\" ]; then";
      s += fmt::format(" echo \"Converting template LV to {}\";", fmt);
      s += fmt::format(" mkdir -p {};", d);
      // The source is read from /dev/vg0 whatever volume group the node's disk location names.
      s += fmt::format(" qemu-img convert -f raw -O {} /dev/vg0/$tpl_lv {} || taskFail \"Failed to convert template\";",
                       fmt, path);
      s += fmt::format(" chown {0}:{0} {1};", u, path);
      // Resizing to the plan's size is allowed to fail, for instance when the template image is
      // larger, and then the image keeps its size.
      s += fmt::format(" qemu-img resize {} {}M 2>/dev/null || true;", path, mb);
      // When the node has no template volume, a blank image of the plan's size is made instead of
      // failing the task.
      s += "else";
      s += fmt::format(" echo \"No template LV found, creating blank {} disk\";", fmt);
      s += fmt::format(" mkdir -p {};", d);
      s += fmt::format(" qemu-img create -f {} {} {}M || taskFail 'Failed to create disk';", fmt, path, mb);
      s += fmt::format(" chown {0}:{0} {1};", u, path);
      s += "fi;";
    } else {
      services::AddCmdInfo(s, "Creating blank disk");
      // Any older image at the same path is removed first, so qemu-img create does not stop on an
      // existing file.
      s += fmt::format("mkdir -p {};rm -f {};", d, path);
      s += fmt::format("qemu-img create -f {} {} {}M || taskFail 'Failed to create disk';", fmt, path, mb);
      s += fmt::format("chown {0}:{0} {1};", u, path);
    }
    return s;
  }
  // An lvmthin location names its volume group in its path, and any other type uses vg0. Example:
  // "lvmthin:/dev/vg0/" gives vg0 and the thin pool vg0/thin_vg0.
  const std::string vg = ShellQuoteIfNeeded(loc.type == "lvmthin" ? vmscript::VolumeGroup(loc.path) : "vg0");
  const std::string f = ShellQuoteIfNeeded(file);
  if (!tmpl.empty()) {
    services::AddCmdInfo(s, "Creating disk from template " + tmpl);
    s += fmt::format("tpl_lv=$(lvs --noheadings -o lv_name {} 2>/dev/null | tr -d ' ' | grep -E {} | tail -1);", vg,
                     pattern);
    // Unlike the file branch, an LVM location has no blank fallback, so a missing template volume
    // fails the task.
    s += "if [ -z \"$tpl_lv\" ]; then taskFail \"Template LV not found\"; fi;";
    s += "echo \"Using template LV: $tpl_lv\";";
    // A leftover volume of the same name is removed first. Its error output is discarded for the
    // usual case where none exists.
    s += fmt::format("lvremove -f /dev/{}/{} 2>/dev/null;", vg, f);
    // The new disk is a thin snapshot of the template volume, so it starts with the template's
    // data without a full copy.
    s += fmt::format(
        "lvcreate -q -s -n {1} /dev/{0}/$tpl_lv --thinpool {0}/thin_{0} || taskFail \"Failed to create "
        "disk snapshot\";",
        vg, f);
    // Errors from the extension are ignored, so a snapshot already at or above the plan's size
    // stays as it is.
    s += fmt::format("lvextend -q -L {}M /dev/{}/{} 2>/dev/null || true;", mb, vg, f);
  } else {
    services::AddCmdInfo(s, "Creating blank disk");
    s += fmt::format("lvremove -f /dev/{}/{} 2>/dev/null;", vg, f);
    s += fmt::format("lvcreate -q -n {1} -V {2}M --thinpool {0}/thin_{0} || taskFail 'Failed to create disk';", vg, f,
                     mb);
  }
  return s;
}

}  // namespace

// Anything that is not a whole number from 1 to INT32_MAX becomes 1. Larger counts such as 51 pass
// through here, and Create refuses them.
int ParseCreateQuantity(std::string_view text) {
  auto n = base::ParseInt(text);
  if (!n || *n < 1 || *n > INT32_MAX) return 1;
  return static_cast<int>(*n);
}

// Missing or null fields keep their defaults, and a field of the wrong type fails the whole parse.
base::Result<TemplateSettings> ParseTemplateSettings(std::string_view text) {
  TemplateSettings s;
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return base::Fail("{}", ec.message());
  if (!v.is_object()) return base::Fail("settings are not a JSON object");
  const auto& o = v.as_object();
  auto str = [&](const char* key, std::string& out) -> base::Status {
    auto* f = o.if_contains(key);
    if (!f || f->is_null()) return {};
    if (!f->is_string()) return base::Fail("{}: not a string", key);
    out = std::string(f->as_string());
    return {};
  };
  // Fields read before a bad one stay, as the caller goes on with them.
  for (auto [key, out] :
       {std::pair{"bios", &s.Bios}, {"driver_net", &s.DriverNet}, {"driver_disk", &s.DriverDisk}, {"user", &s.User}})
    if (auto st = str(key, *out); !st) return base::Fail(st.error());
  // disk_size is read as a whole number (Create treats it as bytes). An unsigned value above
  // INT64_MAX is refused because DiskSize could not hold it.
  if (auto* f = o.if_contains("disk_size"); f && !f->is_null()) {
    if (f->is_int64())
      s.DiskSize = f->as_int64();
    else if (f->is_uint64() && f->as_uint64() <= INT64_MAX)
      s.DiskSize = static_cast<int64_t>(f->as_uint64());
    else
      return base::Fail("disk_size: not an integer");
  }
  return s;
}

// Builds an ERE anchored at both ends: spaces become '-', regex characters are escaped, and an
// optional "_YYYY-MM-DD" suffix is allowed. Example: "debian 12.1" gives
// ^tpl_debian-12\.1(_[0-9]{4}-[0-9]{2}-[0-9]{2})?$.
std::string TemplateVolumePattern(std::string_view tmpl) {
  std::string safe;
  for (char c : tmpl) {
    if (c == ' ') c = '-';
    if (std::string_view(".[]{}()\\*+?^$|/").find(c) != std::string_view::npos) safe += '\\';
    safe += c;
  }
  return "^tpl_" + safe + "(_[0-9]{4}-[0-9]{2}-[0-9]{2})?$";
}

// Every check runs before the first write. After that, each VM gets its rows, addresses, audit row
// and task in turn. A failure inside the loop returns at once, leaving earlier VMs of the batch
// with their rows and queued tasks.
base::Result<std::vector<CreateResult>> Create(CreateParams p) {
  // Creating VMs is for administrators and resellers: a plain account, or a
  // VM's own login, could otherwise make VMs it owns on any node and plan.
  if (!p.User || !p.User->CanCreateResources()) return base::Fail(ErrAccessDenied);
  // A quantity below 1 is taken as a single VM rather than refused.
  if (p.Quantity < 1) p.Quantity = 1;
  if (p.Quantity > kMaxBatch) return Refuse("Maximum 50 VMs can be created at once");
  const std::string base_name = base::ToLower(p.Username);
  if (auto ok = CheckUsername(base_name, p.Quantity); !ok) return base::Fail(ok.error());

  // Quantity 1 keeps the base name; otherwise names are numbered from 1, so "web" with 3 gives
  // web_1, web_2 and web_3.
  std::vector<std::string> names;
  for (int i = 1; i <= p.Quantity; ++i)
    names.push_back(p.Quantity == 1 ? base_name : fmt::format("{}_{}", base_name, i));
  // Every name is checked against VMs, panel users and node host names before the plan or node is
  // looked up.
  for (const auto& name : names) {
    for (const char* sql :
         {"SELECT COUNT(*) FROM vm WHERE username = ?", "SELECT COUNT(*) FROM users WHERE username = ?"}) {
      auto n = db::Get<int64_t>(sql, name);
      if (!n) return base::Fail(DbError(n.error()));
      if (*n > 0) return NameTaken("Username {} already exists", name);
    }
    // A node's own tasks are filed under its host name: a VM of that name
    // would be taken for the node by everything that goes by task owner.
    auto node = db::Get<int64_t>("SELECT COUNT(*) FROM nodes WHERE LOWER(hostname) = ?", name);
    if (!node) return base::Fail(DbError(node.error()));
    if (*node > 0) return NameTaken("Username {} is the name of a server", name);
  }

  // The plan is loaded before the permission check on it, so an unknown plan reads "Invalid plan"
  // for any caller.
  auto plan = LoadPlan(p);
  if (!plan) return base::Fail(plan.error());
  const models::User& caller = *p.User;
  if (plan->Name == kCustomPlan) {
    if (!caller.IsAdmin()) return base::Fail(ErrCustomPlan);
  } else if (auto ok = MayChoosePlan(plan->Name, caller.IsAdmin(), caller.CanCreate, caller.Username); !ok) {
    return base::Fail(ok.error());
  }
  // Only non-administrators are checked against their limits. In the tests, an existing 4096 MB VM
  // plus two VMs of this 2048 MB plan needs a memory limit of at least 8192.
  if (!caller.IsAdmin())
    if (auto ok = CheckAccountLimits(caller.Username, p.Quantity, {1, plan->Memory, plan->DiskQuota}); !ok)
      return base::Fail(ok.error());
  // Only "firecracker" is refused. Other type strings such as "kvm" pass, and the row records qemu
  // anyway.
  if (p.Type == "firecracker") return Refuse("Firecracker VM type is no longer supported; use type=qemu");
  auto node = PickNode(p);
  if (!node) return base::Fail(node.error());
  // A clash found by naming keeps its own words and gains ErrCreateNameTaken; any other error
  // there is reported as a store failure.
  if (auto ok = naming::CheckFreeOnNode(node->Hostname, names); !ok)
    return base::Fail(base::Is(ok.error(), naming::ErrNameTaken) ? ok.error().With(ErrCreateNameTaken)
                                                                 : DbError(ok.error()));
  // This runs after the node is chosen because accounts differ from node to node.
  if (auto ok = CheckNodeAccounts(node->Hostname, names); !ok) return base::Fail(ok.error());

  Template tmpl;
  if (!p.Template.empty()) {
    // The template must be "complete" on this node. One that is queued, or built only on another
    // node, reads "Invalid template".
    auto rows = db::Query(
        "SELECT t.name, t.arch, COALESCE(t.settings, '{}') FROM templates t JOIN template_status s "
        "ON s.name = t.name AND s.arch = t.arch WHERE s.node = ? AND s.name = ? AND s.status = 'complete' LIMIT 1",
        node->Hostname, p.Template);
    if (!rows) return NotFoundOr(rows.error(), "Invalid template");
    if (rows->rows.empty()) return Refuse("Invalid template");
    tmpl = {CellText(rows->rows[0][0]), CellText(rows->rows[0][1]), CellText(rows->rows[0][2])};
  }

  // Password rules come after all lookups, so a weak password is reported only when the rest of
  // the request passes.
  if (p.Password.empty()) return Refuse("Password is required");
  if (!LongEnough(p.Password)) return Refuse("Password must be at least 8 characters long");
  if (!HasAllClasses(p.Password)) return Refuse("Password must contain letters, numbers and special characters");

  TemplateSettings settings;
  if (!tmpl.Settings.empty()) {
    // Unreadable settings are logged, and the defaults below are used instead of failing the
    // creation.
    auto parsed = ParseTemplateSettings(tmpl.Settings);
    if (!parsed)
      base::Logf("vmops: Create: parse template settings for {}: {}", tmpl.Name, parsed.error().message());
    else
      settings = *parsed;
  }
  auto or_default = [](const std::string& v, const char* d) { return v.empty() ? std::string(d) : v; };
  // The match ignores case. Such a VM is stored with kvm_enabled 1.
  const bool windows = base::ToLower(tmpl.Name).find("windows") != std::string::npos;

  // Only the first listed location is used; for example, "qcow2:/data/vms/,lvmthin:/dev/vg1/"
  // gives "qcow2:/data/vms/".
  std::string disk_dir = node->DiskPaths.empty() ? kDefaultDiskDir : base::Split(node->DiskPaths, ",")[0];
  int64_t disk_mb = plan->DiskQuota * 1024;
  // The larger of plan and template wins. Example: 21474836480 bytes is 20480 MB, above a 10 GB
  // plan's 10240 MB, so the disk row records 20480.
  if (settings.DiskSize > 0 && settings.DiskSize / 1048576 > disk_mb) disk_mb = settings.DiskSize / 1048576;

  std::vector<CreateResult> out;
  // Keys, the sealed password, the VNC password, the MAC and the hash are all made inside the
  // loop, so each VM of a batch gets its own.
  for (int j = 1; j <= p.Quantity; ++j) {
    const std::string& name = names[j - 1];
    auto keys = services::GenerateSSHKeyPair();
    // A failed key pair is not fatal. The row gets an empty console key and the console step is
    // left out of the script.
    if (!keys) base::Logf("vmops: Create: failed to generate console key for {}: {}", name, keys.error().message());
    // The password is stored twice: hashed in password and sealed in reset_password.
    auto sealed = services::Encrypt(p.Password);
    if (!sealed) return base::Fail(DbError(sealed.error()));
    // The VNC password is eight random characters and is stored only in sealed form.
    auto vnc_password = services::Encrypt(services::RandStr(8));
    if (!vnc_password) return base::Fail(DbError(vnc_password.error()));

    std::map<std::string, db::Value> row{
        {"vm_type", "qemu"},
        {"status", "stopped"},
        {"username", name},
        {"owner", p.User->Username},
        {"login_status", "active"},
        {"password", BoundedHash(p.Password)},
        {"reset_password", *sealed},
        {"email", p.Email},
        {"hostname", p.Hostname},
        {"created_at", db::UnixTimestamp()},
        {"template", tmpl.Name},
        {"plan", p.Plan},
        {"node", node->Hostname},
        {"plan_disk_quota", std::to_string(plan->DiskQuota)},
        {"plan_memory", std::to_string(plan->Memory)},
        {"plan_cpu_num", std::to_string(plan->CPUNum)},
        {"plan_cpu_clock", std::to_string(plan->CPUClock)},
        {"plan_disk_speed", plan->DiskSpeed},
        {"plan_disk_iops", plan->DiskIOPS},
        {"plan_bandwidth", plan->Bandwidth},
        {"plan_port_speed", plan->PortSpeed},
        {"mac_address", services::GenerateMAC()},
        {"kvm_password", *vnc_password},
        {"console_privatekey", keys ? keys->private_key : ""},
        {"os_user", or_default(settings.User, "root")},
        {"driver_disk", or_default(settings.DriverDisk, "virtio")},
        {"driver_net", or_default(settings.DriverNet, "virtio")},
        {"bios", or_default(settings.Bios, "Legacy")},
        {"kvm_enabled", windows ? 1 : 0},
        {"boot", "cd"},
        {"vnc_display", 0},
        {"block_email", 0},
        {"status_arp", 0},
    };
    // These columns get empty strings rather than being left unset.
    for (const char* empty : {"plan_mod", "ip_addresses", "dns_resolvers", "plan_disk_inodes", "plan_io_priority",
                              "plan_cpu_ghz", "allow_rebuild", "plan_iptables_rules", "iso", "lang", "suspended_reason",
                              "ipv6_conf", "shutdown_by_user", "gateway"})
      row[empty] = "";
    // The new id is kept so the full VM can be read back before the start command is built.
    auto id = db::Insert("vm", row);
    if (!id) return base::Fail(id.error().Wrap("Failed to create VM").With(ErrDatabase));

    const std::string file = name + "_disk1";
    // The row records disk_mb, which may exceed the plan, while the script below builds the disk
    // at the plan's size.
    auto disk = db::Insert("vm_disks", {{"owner", name},
                                        {"size", disk_mb},
                                        {"dir", disk_dir},
                                        {"file", file},
                                        {"disk_type", "OS"},
                                        {"drbd_active", 0}});
    if (!disk) {
      base::Logf("vmops: Create: insert disk for {}: {}", name, disk.error().message());
      (void)db::Exec("DELETE FROM vm WHERE username = ?", name);
      return base::Fail(disk.error().Wrap("Failed to create disk entry").With(ErrDatabase));
    }
    // A failed stats allocation is only logged.
    if (auto st = stats::AllocateVMForVM(name); !st)
      base::Logf("vmops: Create: stats.AllocateVMForVM({}): {}", name, st.error().message());
    // Addresses are assigned after the rows exist because the IPv4 claim writes into this VM's
    // row.
    if (auto st = AssignIPv4(name, node->Hostname); !st) return base::Fail(st.error());
    if (auto st = AssignIPv6(name, node->Hostname); !st) return base::Fail(st.error());
    AuditLog(name, "Created", 0);

    // Read back so the start command sees every column, including defaults and the addresses just
    // assigned.
    auto vm = db::Get<models::VM>("SELECT * FROM vm WHERE id = ?", *id);
    if (!vm) return base::Fail(DbError(vm.error()));
    std::string script =
        vmscript::NewAccountGuard(name) + DiskScript(name, disk_dir, file, plan->DiskQuota * 1024, tmpl.Name);
    if (keys && !keys->public_key.empty()) script += vmscript::BuildConsoleSetupCmd(name, keys->public_key);
    auto start = vmscript::BuildStartCommand(*vm);
    // The start command's secrets go to the task separately from its script text.
    script += start.script;

    // The task's Admin is whatever GetOwner reports for the VM. In the tests it is "alice".
    auto owner = GetOwner(name);
    if (!owner) return base::Fail(owner.error());
    std::string desc = tmpl.Name.empty() ? tasks::kDescCreatingVM : tasks::DescInstallingTemplate(tmpl.Name);
    // Example: the second VM of three gets "(2/3)", as in "Installing template Windows 2022
    // (2/3)".
    if (p.Quantity > 1) desc = tasks::DescBatch(desc, j, p.Quantity);
    auto task = services::SubmitTask({.Type = "vm",
                                      .Desc = desc,
                                      .Server = node->Hostname,
                                      .Owner = name,
                                      .Admin = *owner,
                                      .Script = script,
                                      .Secrets = start.secrets});
    // VMs made earlier in the batch keep their rows and queued tasks when a later one fails here.
    if (!task) return base::Fail(task.error().Wrap("Failed to create task"));
    out.push_back({name, std::move(*task)});
  }
  return out;
}

}  // namespace vmops
