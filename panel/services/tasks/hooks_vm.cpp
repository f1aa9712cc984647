// Completion hooks of VM tasks: deletion, disks, reinstallation, power
// actions, resizing and migration.
#include <re2/re2.h>

#include <charconv>
#include <mutex>
#include <string>
#include <vector>

#include "panel/db/db.h"
#include "panel/services/tasks/descriptions.h"
#include "panel/services/tasks/hooks_internal.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace tasks {
namespace {

// Guards the stats hook slot; the mutex and the slot are both function-local statics, so they
// exist from first use on any thread.
std::mutex& StatsMu() {
  static std::mutex mu;
  return mu;
}
// Holds the callback that runs after a VM's rows are deleted; an empty function means no callback
// is set.
std::function<base::Status(const std::string&)>& StatsHook() {
  static std::function<base::Status(const std::string&)> f;
  return f;
}

}  // namespace

// Replaces the callback under the mutex; an empty function turns the step off. VmDeleteVm copies
// the callback under the same mutex and calls the copy without holding it, so a callback may call
// this setter itself without deadlocking.
void SetVMDeleteStatsHook(std::function<base::Status(const std::string& vm)> hook) {
  std::lock_guard lock(StatsMu());
  StatsHook() = std::move(hook);
}

namespace hooks {
namespace {

// Writes one 'System' row to the VM action log and ignores insert failures. A task id of 0 leaves
// task_id out of the insert, so the row gets the column's default instead of 0.
void VmActionLogWithTask(Manager& m, const std::string& vm, const std::string& action, int64_t task_id) {
  if (task_id == 0) {
    (void)db::Exec("INSERT INTO logs_vmaction (date, username, object, action) VALUES (?, 'System', ?, ?)", Now(m), vm,
                   action);
    return;
  }
  (void)db::Exec("INSERT INTO logs_vmaction (date, username, object, action, task_id) VALUES (?, 'System', ?, ?, ?)",
                 Now(m), vm, action, task_id);
}

// WSVMStatusUpdate; broadcast repeats "vm_update" under the VM's own filter.
void VmUpdate(Manager& m, const std::string& vm, const std::string& status) {
  // status_arp is always sent as 0 here, whatever the database holds.
  m.Broadcast("vm_update", boost::json::object{{"username", vm}, {"status", status}, {"status_arp", 0}},
              acl::VMEventOf(vm));
}

// Frees everything tied to the VM named by the task owner, then drops its vm and session rows. A
// failed IPv4 query returns before anything changes, while a failed IPv6 query is only logged and
// the rest still runs. IPv4 rows are kept and unassigned by blanking vm; IPv6 rows are deleted
// outright.
void VmDeleteVm(Manager& m, Task& t) {
  const std::string& u = t.Owner;
  // Whose VM it was, while its row still says.
  acl::EventSubject about = acl::VMEventOf(u);
  auto ips = db::Query("SELECT ip FROM ip_addresses WHERE vm = ?", u);
  if (!ips) {
    base::Logf("Tasks Manager: VM_Delete_VM failed to query IPs: {}", ips.error().message());
    return;
  }
  std::vector<std::string> v4;
  for (auto& row : ips->rows)
    if (!row.empty() && !row[0].IsNull()) v4.push_back(CellText(row[0]));
  (void)db::Exec("UPDATE ip_addresses SET vm = '' WHERE vm = ?", u);
  VmActionLogWithTask(m, u, "IPv4 recycled " + base::Join(v4, ", "), t.Id);

  if (auto v6rows = db::Query("SELECT ip, cidr FROM ipv6 WHERE vm = ?", u); !v6rows) {
    base::Logf("Tasks Manager: VM_Delete_VM failed to query IPv6: {}", v6rows.error().message());
  } else {
    std::vector<std::string> v6;
    for (auto& row : v6rows->rows)
      if (row.size() == 2 && !row[0].IsNull()) v6.push_back(CellText(row[0]) + "/" + CellText(row[1]));
    (void)db::Exec("DELETE FROM ipv6 WHERE vm = ?", u);
    VmActionLogWithTask(m, u, "IPv6 recycled " + base::Join(v6, ", "), t.Id);
  }

  (void)db::Exec("DELETE FROM reset_pw WHERE username = ?", u);
  (void)db::Exec("DELETE FROM ports WHERE owner = ?", u);
  (void)db::Exec("DELETE FROM api WHERE owner = ?", u);
  (void)db::Exec("DELETE FROM vm_cpupin WHERE owner = ?", u);
  (void)db::Exec("DELETE FROM vm_disks WHERE owner = ?", u);
  (void)db::Exec("DELETE FROM vm_pci WHERE vm = ?", u);
  // The deletion task's own row goes to "sys" too, before the engine stores
  // its final status.
  (void)db::Exec("UPDATE tasks SET owner = 'sys' WHERE owner = ?", u);
  (void)db::Exec("DELETE FROM vm WHERE username = ?", u);
  (void)db::Exec("DELETE FROM session WHERE username = ?", u);

  m.Broadcast("vm_deleted", UsernameOnly(u), about);

  // The callback is copied under the mutex and called after the lock is released, so a slow
  // callback does not hold the lock. A failing callback is only logged.
  std::function<base::Status(const std::string&)> stats;
  {
    std::lock_guard lock(StatsMu());
    stats = StatsHook();
  }
  if (stats) {
    if (auto s = stats(u); !s) base::Logf("Tasks Manager: VM_Delete_VM: stats hook for {}: {}", u, s.error().message());
  }
}

// A failed task still removes the disk row when its log says the logical volume was not found,
// since the volume is already gone; any other failure keeps the row.
void VmDiskDelete(Manager& m, Task& t) {
  if (t.GetStatus() != kComplete) {
    bool gone = false;
    for (auto& line : t.finishedLog)
      if (line.find("Failed to find logical volume") != std::string::npos) gone = true;
    if (!gone) {
      base::Logf("Tasks Manager: Disk_Delete task did not complete successfully, keeping disk entry");
      return;
    }
    base::Logf("Tasks Manager: Disk_Delete LV not found, will delete database entry anyway");
  }
  // The disk id is the bracketed number that ends the description, so 'Delete disk [42]' gives 42;
  // a description not ending in ']' is rejected.
  static const RE2 kRe(R"(\[(\d+)\]$)");
  std::string digits;
  if (!RE2::PartialMatch(t.Desc, kRe, &digits)) {
    base::Logf("Tasks Manager: Disk_Delete could not parse disk ID from: {}", t.Desc);
    return;
  }
  int64_t id = 0;
  // The regex already guarantees digits only, so this fails only on a number too large for
  // int64_t, such as twenty digits.
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || p != digits.data() + digits.size()) {
    base::Logf("Tasks Manager: Disk_Delete could not parse disk ID: parsing \"{}\": value out of range", digits);
    return;
  }
  // Matching on owner as well means an id belonging to another VM deletes nothing; zero affected
  // rows is logged, not treated as an error.
  auto r = db::Exec("DELETE FROM vm_disks WHERE id = ? AND owner = ?", id, t.Owner);
  if (!r) {
    base::Logf("Tasks Manager: Disk_Delete failed to delete disk entry: {}", r.error().message());
    return;
  }
  base::Logf("Tasks Manager: Disk_Delete removed disk {} from database ({} rows affected)", id, r->rows_affected);
  m.Broadcast("vm_disk_deleted", boost::json::object{{"username", t.Owner}, {"disk_id", id}}, acl::VMEventOf(t.Owner));
}

// Acts only on a completed install. When the vars name a data disk, it is recorded as a new 'D'
// disk row; either way the VM is then marked running and broadcast. A failed insert is logged but
// does not stop the status update.
void VmInstall(Manager& m, Task& t) {
  if (t.GetStatus() != kComplete) {
    base::Logf("Tasks Manager: Install task did not complete successfully");
    return;
  }
  auto vars = InstallVars::Parse(t.vars);
  if (!vars) {
    base::Logf("Tasks Manager: Install could not parse vars: {}", vars.error().message());
    return;
  }
  const std::string& u = t.Owner;
  if (!vars->DataDisk.empty()) {
    auto r =
        db::Exec("INSERT INTO vm_disks (owner, size, dir, file, disk_type, drbd_active) VALUES (?, ?, ?, ?, 'D', 0)", u,
                 vars->DiskSize, vars->DiskDir, vars->DataDisk);
    if (!r)
      base::Logf("Tasks Manager: Install failed to insert new data disk entry: {}", r.error().message());
    else
      base::Logf("Tasks Manager: Install added data disk {} for {}", vars->DataDisk, u);
  } else {
    base::Logf("Tasks Manager: Install completed without keeping old disk for {}", u);
  }
  (void)db::Exec("UPDATE vm SET status = 'running' WHERE username = ?", u);
  base::Logf("Tasks Manager: VM_Install set status to running for {}", u);
  VmUpdate(m, u, "running");
}

// Shared by the start and reboot hooks; hook is only the name written to the log. An incomplete
// task leaves the status untouched.
void SetRunning(Manager& m, Task& t, const char* hook) {
  if (t.GetStatus() != kComplete) return;
  (void)db::Exec("UPDATE vm SET status = 'running' WHERE username = ?", t.Owner);
  base::Logf("Tasks Manager: {} set status to running for {}", hook, t.Owner);
  VmUpdate(m, t.Owner, "running");
}

void VmStopping(Manager& m, Task& t) {
  std::string status = t.GetStatus();
  base::Logf("Tasks Manager: VM_Stopping hook called for {} (task status: {})", t.Owner, status);
  if (status != kComplete) {
    base::Logf("Tasks Manager: VM_Stopping skipping - task not complete");
    return;
  }
  // Also clears status_arp. A failed update returns before the broadcast, so clients are not told
  // the VM stopped.
  auto r = db::Exec("UPDATE vm SET status = 'stopped', status_arp = 0 WHERE username = ?", t.Owner);
  if (!r) {
    base::Logf("Tasks Manager: VM_Stopping failed to update DB: {}", r.error().message());
    return;
  }
  base::Logf("Tasks Manager: VM_Stopping set status to stopped for {} (rows affected: {})", t.Owner, r->rows_affected);
  VmUpdate(m, t.Owner, "stopped");
}

void VmResize(Manager& m, Task& t) {
  // 'Expand /data/vm1/disk2.img from 10240 MB to 20480 MB' gives kind Expand, path
  // /data/vm1/disk2.img and to 20480, and the disk is matched by the part after the last '/'. This
  // hook reads no task status, and a non-matching description is ignored without a log line.
  static const RE2 kRe("(Shrink|Expand) (.*?) from (.*?) MB to (.*?) MB");
  std::string kind, path, from, to;
  if (!RE2::PartialMatch(t.Desc, kRe, &kind, &path, &from, &to)) return;
  std::string file = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  // The size as the description writes it; the column's integer affinity
  // stores a number.
  (void)db::Exec("UPDATE vm_disks SET size = ? WHERE owner = ? AND file = ?", to, t.Owner, file);
  m.Broadcast("vm_resized", UsernameOnly(t.Owner), acl::VMEventOf(t.Owner));
}

// The VM is left stopped on its old node and its pending disk moves are discarded, so vm_disks
// keeps the old dirs.
void TransferFailed(Manager& m, Task& t) {
  const std::string& u = t.Owner;
  base::Logf("Tasks Manager: VM_Transfer migration failed for {}, rolling back", u);
  (void)db::Exec("UPDATE vm SET status = 'stopped' WHERE username = ?", u);
  (void)db::Exec("DELETE FROM migration_disks WHERE owner = ?", u);
  VmUpdate(m, u, "stopped");
}

void TransferSuccess(Manager& m, Task& t) {
  const std::string& u = t.Owner;
  // The node is the text after ' to ', up to ' will be started' or the end; '... to node2 will be
  // started after migration' gives node2. Without a node the VM is still marked stopped, but its
  // migration_disks rows are kept.
  static const RE2 kRe(" to (.*?)(?: will be started|$)");
  std::string node;
  if (!RE2::PartialMatch(t.Desc, kRe, &node)) {
    base::Logf("Tasks Manager: VM_Transfer could not parse new server from: {}", t.Desc);
    (void)db::Exec("UPDATE vm SET status = 'stopped' WHERE username = ?", u);
    return;
  }
  (void)db::Exec("UPDATE vm SET node = ?, status = 'stopped' WHERE username = ?", node, u);
  auto rows = db::Query("SELECT id, owner, src, dst FROM migration_disks WHERE owner = ? ORDER BY id", u);
  if (!rows) {
    base::Logf("Tasks Manager: VM_Transfer failed to query migration disks: {}", rows.error().message());
    return;
  }
  // Each row moves one disk: its dst becomes the dir of the vm_disks row whose id equals the row's
  // id. Rows of the wrong width or with a NULL id are skipped, and all rows are deleted afterwards
  // whatever each update returned.
  for (auto& row : rows->rows) {
    if (row.size() != 4 || row[0].IsNull()) continue;
    (void)db::Exec("UPDATE vm_disks SET dir = ? WHERE id = ?", CellText(row[3]), CellInt(row[0]));
  }
  (void)db::Exec("DELETE FROM migration_disks WHERE owner = ?", u);
  m.Broadcast("vm_migrated", UsernameOnly(u), acl::VMEventOf(u));
  // The start request is looked for in the script, not the description, and only produces log
  // lines.
  if (t.cmd.find(" will be started after migration") != std::string::npos) {
    base::Logf("Tasks Manager: Post-migration VM start for {}", u);
    // Never through an unauthenticated request to the panel's own port:
    // any local process could send the same. Without an in-process start
    // service the operator starts the VM.
    base::Logf("Tasks Manager: Post-migration start of {} left to the operator: no start service in this panel", u);
  }
}

// Any status other than complete, cancelled and failed alike, takes the rollback path.
void VmTransfer(Manager& m, Task& t) {
  if (t.GetStatus() == kComplete)
    TransferSuccess(m, t);
  else
    TransferFailed(m, t);
}

}  // namespace

// Each name is the task type in capitals joined to the first words of its description, as HookName
// builds them. Starting and Reboot share one function, and so do Expand and Shrink.
void RegisterVM() {
  RegisterHook("VM_Delete_VM", VmDeleteVm);
  RegisterHook("VM_Disk_Delete", VmDiskDelete);
  RegisterHook("VM_Install", VmInstall);
  RegisterHook("VM_Starting", [](Manager& m, Task& t) { SetRunning(m, t, "VM_Starting"); });
  RegisterHook("VM_Reboot", [](Manager& m, Task& t) { SetRunning(m, t, "VM_Reboot"); });
  RegisterHook("VM_Stopping", VmStopping);
  RegisterHook("VM_Expand", VmResize);
  RegisterHook("VM_Shrink", VmResize);
  RegisterHook("VM_Transfer", VmTransfer);
}

}  // namespace hooks
}  // namespace tasks
