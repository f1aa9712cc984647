/*
 * Node management for the panel: NodeOps methods check their arguments, read and change the nodes,
 * vm, users and templates tables through the db helpers, and run shell commands on a node.
 * Commands run either at once through Run or RunWithInput, or are queued as server tasks through
 * SubmitNodeTask. Monitor start and stop, SMART checks and random strings come through deps_,
 * which PanelNodeOpsDeps fills with the panel's own managers. The view methods build
 * CPUPinsResult, TemplatesResult and Detail from several queries, and the ToJSON and SmartJSON
 * functions turn these into boost::json objects. Free functions list, count, insert and describe
 * nodes.
 */
#include "panel/services/node/manager/nodeops.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <map>
#include <set>

#include "panel/db/db.h"
#include "panel/models/json.h"
#include "panel/services/node/manager/servermgr.h"
#include "panel/services/node/monitor/cells.h"
#include "panel/services/node/stats/serverstats.h"
#include "panel/services/node_command.h"
#include "panel/services/secrets.h"
#include "panel/services/tasks_create.h"
#include "panel/services/templates/templates.h"
#include "pkg/base/log.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"

namespace servermgr {
namespace {

namespace json = boost::json;

// NULL stays apart from 0 where the caller shows "never".
std::optional<int64_t> OptionalInt(const db::Value& v) {
  if (v.IsNull()) return std::nullopt;
  return servermon::CellInt(v);
}

// Whether a nodes row has the host name: false for none, an error for a
// failed read.
base::Result<bool> NodeExists(const std::string& host) {
  // COUNT(*) always returns one row, so a missing host reads as 0 and only a failed query reaches
  // the error branch.
  auto n = db::Get<int64_t>("SELECT COUNT(*) FROM nodes WHERE hostname = ?", host);
  if (!n) return base::Wrap(n, "lookup node");
  return *n > 0;
}

// The CPU pin task: finds the VM's QEMU process by its name and sets its
// affinity; taskset's own complaints are not the panel's concern.
std::string CPUPinScript(const std::string& vm, const std::string& cpus, const char* done) {
  // The VM name is shell-quoted and follows `--`, so a name starting with a dash is not read as a
  // grep option. cpus goes in unquoted; the only callers pass a re-rendered integer or a fixed
  // shell arithmetic expression. `grep -v grep` drops the grep process itself, head keeps the
  // first match, and awk's $2 is the PID column of ps aux. The doubled braces are fmt escapes for
  // awk's literal braces.
  return fmt::format(
      "pid=$(ps aux | grep -- {} | grep -v grep | head -n 1 | awk '{{print $2}}')\n"
      "taskset -p -c {} \"$pid\" >/dev/null 2>&1\n"
      "echo '{}'\n"
      "echo ' Complete'\n",
      base::ShellQuote(vm), cpus, done);
}

// A task the node runs for itself: owned by the node, asked for by no account.
base::Result<models::Task> SubmitNodeTask(const std::string& desc, const std::string& host, const std::string& script) {
  // The task is of type "server", and the host stands in both as the target server and as the
  // owner.
  return services::SubmitTask({.Type = "server", .Desc = desc, .Server = host, .Owner = host, .Script = script});
}

}  // namespace

// Builds the production dependencies: monitor stop and start go through the server manager's
// DelServer and AddServer, SMART checks go through smartmon's manager, and random strings come
// from services::RandStr. A NodeOpsDeps built any other way can replace any of these.
NodeOpsDeps PanelNodeOpsDeps() {
  NodeOpsDeps d;
  d.stop_monitor = [](const std::string& host) { GetManager().DelServer(host); };
  d.start_monitor = [](const std::string& host) { GetManager().AddServer(host); };
  d.smart = [](const std::string& host) { return smartmon::GetManager().CheckServer(host); };
  d.rand = [](size_t n) { return services::RandStr(n); };
  return d;
}

// The only columns Save may write. Each name must be an actual nodes column, because Save splices
// it straight into the UPDATE. The function-local static is built on the first call and shared
// after that.
const std::vector<std::string>& NodeSettings() {
  static const std::vector<std::string> kSettings = {"enabled",
                                                     "interface_public",
                                                     "ssh_port",
                                                     "ssh_user",
                                                     "pool",
                                                     "ram_allocation",
                                                     "reload_speed",
                                                     "archive_path",
                                                     "max_backup_age",
                                                     "auto_backup",
                                                     "backup_compress",
                                                     "auto_start",
                                                     "ksm",
                                                     "dhcp",
                                                     "portfwd",
                                                     "portfwd_private_ip",
                                                     "incoming_unmetered",
                                                     "ha_enable",
                                                     "ha_timeframe",
                                                     "ha_mm",
                                                     "ha_pool",
                                                     "smart_check",
                                                     "diskpaths",
                                                     "tplgroup",
                                                     "dns",
                                                     "default_gateway",
                                                     "backup_full_interval"};
  return kSettings;
}

// Runs the command through services::NodeCommandOutput and tags a failure with `what`, so the
// error names the step that failed. On success the output text is returned unchanged.
base::Result<std::string> NodeOps::Run(const std::string& host, const std::string& command, const char* what) {
  auto out = services::NodeCommandOutput(host, command);
  if (!out) return base::Wrap(out, what);
  return out;
}

// Same as Run, but `input` is fed to the command's standard input through
// services::Nodes().Output. Passwords and tokens therefore travel on stdin and not inside the
// command string.
base::Result<std::string> NodeOps::RunWithInput(const std::string& host, const std::string& command,
                                                const std::string& input, const char* what) {
  auto out = services::Nodes().Output(host, command, input);
  if (!out) return base::Wrap(out, what);
  return out;
}

// The checks run in this order: empty host, then a failed or empty node lookup, then the setting
// name. For example, ("n1", "ssh_port", "2222") runs UPDATE nodes SET ssh_port = ?, while ("n1",
// "hostname", ...) fails with ErrInvalidSetting because hostname is not in the list. The value is
// always bound as a string, whatever the column's type.
base::Status NodeOps::Save(const std::string& host, const std::string& setting, const std::string& value) {
  if (host.empty()) return base::Fail(ErrHostnameRequired);
  auto exists = NodeExists(host);
  if (!exists) return base::Fail(exists.error());
  if (!*exists) return base::Fail(ErrNodeNotFound);
  const auto& names = NodeSettings();
  // The column name goes into the statement only after it was found in the
  // fixed list, so the request never names a column of its own.
  auto it = std::find(names.begin(), names.end(), setting);
  if (it == names.end()) return base::Fail(ErrInvalidSetting);
  if (auto r = db::Exec(fmt::format("UPDATE nodes SET {} = ? WHERE hostname = ?", *it), value, host); !r)
    return base::Wrap(r, "update node");
  return {};
}

// An empty value sets the column to NULL. Any other value must parse as an integer above zero:
// "100" stores 100, while "0", "-5" and "abc" all fail with the same message.
base::Status NodeOps::SaveBandwidthThrottle(const std::string& host, const std::string& value) {
  if (host.empty()) return base::Fail(ErrHostnameRequired);
  if (value.empty()) {
    if (auto r = db::Exec("UPDATE nodes SET bw_throttle_speed_mbps = NULL WHERE hostname = ?", host); !r)
      return base::Wrap(r, "clear throttle");
    return {};
  }
  auto v = base::ParseInt(value);
  if (!v || *v <= 0) return base::Fail("bw_throttle_speed_mbps must be a positive integer or empty");
  if (auto r = db::Exec("UPDATE nodes SET bw_throttle_speed_mbps = ? WHERE hostname = ?", *v, host); !r)
    return base::Wrap(r, "set throttle");
  return {};
}

// Deletion is refused while any vm row names this host, so its VMs must be moved or removed first.
// The monitor is stopped only after the row is gone.
base::Status NodeOps::Delete(const std::string& host) {
  if (host.empty()) return base::Fail(ErrHostnameRequired);
  auto exists = NodeExists(host);
  if (!exists) return base::Fail(exists.error());
  if (!*exists) return base::Fail(ErrNodeNotFound);
  auto vms = db::Get<int64_t>("SELECT COUNT(*) FROM vm WHERE node = ?", host);
  if (!vms) return base::Wrap(vms, "count VMs");
  if (*vms > 0) return base::Fail(ErrNodeHasVMs);
  if (auto r = db::Exec("DELETE FROM nodes WHERE hostname = ?", host); !r) return base::Wrap(r, "delete node");
  // A monitor left running would keep working a node the panel no longer has.
  if (deps_.stop_monitor) deps_.stop_monitor(host);
  return {};
}

// The caller's command goes to the node unmodified. Unlike Run, a failure comes back unwrapped.
base::Result<std::string> NodeOps::CLI(const std::string& host, const std::string& command) {
  if (host.empty()) return base::Fail(ErrHostnameRequired);
  if (command.empty()) return base::Fail("command is required");
  return services::NodeCommandOutput(host, command);
}

// cpu must parse as an integer and is re-rendered with to_string, so only the parsed number
// reaches the script. The task's result is discarded, so success means the arguments passed the
// checks, not that the pin was applied.
base::Status NodeOps::CPUSet(const std::string& host, const std::string& vm, const std::string& cpu) {
  if (host.empty() || vm.empty()) return base::Fail(ErrCPUPinArgs);
  auto c = base::ParseInt(cpu);
  if (!c) return base::Fail(ErrInvalidCPU);
  (void)SubmitNodeTask("CPU Pin " + vm, host, CPUPinScript(vm, std::to_string(*c), "CPU pinned"));
  return {};
}

// The range is expanded by the node's shell when the task runs. For example, nproc printing 8
// gives "0-7", which allows every CPU again.
base::Status NodeOps::CPUReset(const std::string& host, const std::string& vm) {
  if (host.empty() || vm.empty()) return base::Fail(ErrCPUPinArgs);
  (void)SubmitNodeTask("CPU Reset " + vm, host, CPUPinScript(vm, "0-$(( $(nproc) - 1 ))", "CPU pinning reset"));
  return {};
}

// Only a node whose installed value is 0 can move on. The UPDATE repeats `installed = 0` in its
// WHERE, so if two calls race, the second matches no row and leaves the first timestamp in place.
// The returned "online" is a status label for the caller.
base::Result<std::string> NodeOps::CompleteInstall(const std::string& host) {
  if (host.empty()) return base::Fail(ErrHostnameRequired);
  // The nodes table keeps a node's installation state in `installed`: 0
  // for a node whose installation has not happened, else when it was
  // installed (1: registered, waiting for its first monitor start).
  auto rows = db::Query("SELECT installed FROM nodes WHERE hostname = ?", host);
  if (!rows) return base::Wrap(rows, "lookup node");
  if (rows->rows.empty()) return base::Fail(ErrNodeNotFound);
  if (servermon::CellInt(rows->rows[0][0]) != 0) return base::Fail(ErrNotPendingInstall);
  if (auto r = db::Exec("UPDATE nodes SET installed = ? WHERE hostname = ? AND installed = 0", base::UnixNow(), host);
      !r)
    return base::Wrap(r, "update status");
  return std::string("online");
}

// The 16-character password reaches chpasswd on stdin as "admin:<password>\n". It is returned to
// the caller and is not stored in the database here. The command's output is ignored once the run
// succeeds.
base::Result<NodeOps::Creds> NodeOps::CreateCreds(const std::string& host) {
  if (host.empty()) return base::Fail(ErrHostnameRequired);
  std::string password = deps_.rand(16);
  auto out = RunWithInput(host, "chpasswd; echo 'admin credentials set'", fmt::format("{}:{}\n", "admin", password),
                          "write creds");
  if (!out) return base::Fail(out.error());
  return Creds{"admin", password};
}

// The node's file holds the single line "admin:<token>". tee also echoes that line to stdout, but
// the output is discarded and only the token and user name are returned.
base::Result<NodeOps::Token> NodeOps::ConsoleToken(const std::string& host) {
  if (host.empty()) return base::Fail(ErrHostnameRequired);
  std::string token = deps_.rand(32);
  // The file is made under a umask that lets no one else read it, so the
  // token is never readable between its write and the chmod.
  auto out = RunWithInput(host, "(umask 077; tee /etc/console_token); chmod 600 /etc/console_token",
                          fmt::format("{}:{}\n", "admin", token), "write token");
  if (!out) return base::Fail(out.error());
  return Token{token, "admin"};
}

// The old pair is removed first so ssh-keygen does not stop to ask about overwriting, and -N ''
// gives the new key an empty passphrase. The new public key is appended, so earlier entries in
// authorized_keys stay. The steps are joined with `;`, so each one runs regardless of the one
// before it.
base::Result<std::string> NodeOps::ReinstallSSHKey(const std::string& host) {
  if (host.empty()) return base::Fail(ErrHostnameRequired);
  auto out = Run(host,
                 "rm -f /root/.ssh/id_rsa /root/.ssh/id_rsa.pub; "
                 "ssh-keygen -t rsa -N '' -f /root/.ssh/id_rsa; "
                 "cat /root/.ssh/id_rsa.pub >> /root/.ssh/authorized_keys; "
                 "chmod 600 /root/.ssh/authorized_keys; "
                 "echo done",
                 "reinstall key");
  if (!out) return base::Fail(out.error());
  return std::string("ok");
}

// The user must exist. One UPDATE then hands every VM on every node in the pool to that user. A
// pool with no nodes changes nothing and still succeeds.
base::Status NodeOps::PoolChangeOwner(const std::string& pool, const std::string& username) {
  if (pool.empty() || username.empty()) return base::Fail(ErrPoolOwnerArgs);
  auto n = db::Get<int64_t>("SELECT COUNT(*) FROM users WHERE username = ?", username);
  if (!n) return base::Wrap(n, "lookup user");
  if (*n == 0) return base::Fail(ErrNoSuchAccount);
  if (auto r =
          db::Exec("UPDATE vm SET owner = ? WHERE node IN (SELECT hostname FROM nodes WHERE pool = ?)", username, pool);
      !r)
    return base::Wrap(r, "update vm owners");
  return {};
}

// The status lines are read back but discarded; the caller gets the fixed text "restarted"
// whenever the run itself succeeds.
base::Result<std::string> NodeOps::RestartMonitor(const std::string& host) {
  if (host.empty()) return base::Fail(ErrHostnameRequired);
  auto out = Run(host, "systemctl restart moxel-monitor; systemctl status moxel-monitor | head -3", "restart monitor");
  if (!out) return base::Fail(out.error());
  return std::string("restarted");
}

base::Result<NodeOps::Verify> NodeOps::TemplateVerify(const std::string& host, const std::string& name,
                                                      const std::string& arch) {
  // A failed query and a missing row both end as ErrTemplateNotFound, with the name and arch in
  // the message.
  if (host.empty() || name.empty() || arch.empty()) return base::Fail(ErrTemplateVerifyArgs);
  auto rows = db::Query("SELECT settings FROM templates WHERE name = ? AND arch = ? LIMIT 1", name, arch);
  if (!rows || rows->rows.empty())
    return base::Fail(base::Errorf("{}: {}/{}", ErrTemplateNotFound.text, name, arch).With(ErrTemplateNotFound));
  // A NULL settings cell is parsed as an empty object, which leaves disk_size and created at 0.
  std::string settings = rows->rows[0][0].IsNull() ? "{}" : servermon::CellText(rows->rows[0][0]);
  int64_t disk_size = 0, created = 0;
  try {
    json::value v = json::parse(settings);
    if (auto* o = v.if_object()) {
      // Only numeric fields are taken; a missing or non-numeric field leaves 0. Malformed JSON
      // throws and is returned as ErrTemplateSettings.
      if (auto* d = o->if_contains("disk_size"); d && d->is_number()) disk_size = d->to_number<int64_t>();
      if (auto* c = o->if_contains("created"); c && c->is_number()) created = c->to_number<int64_t>();
    }
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("{}: {}", ErrTemplateSettings.text, e.what()).With(ErrTemplateSettings));
  }
  // The volume name is built as "tpl_", then the name with spaces turned into dashes, then "_",
  // then the local-time date of created. For example, "My Tpl" becomes "tpl_My-Tpl_" followed by
  // that date. A created value of 0 gives the epoch's date.
  std::string volume = name;
  std::replace(volume.begin(), volume.end(), ' ', '-');
  volume = fmt::format("tpl_{}_{}", volume, base::FormatLocal(created, "%Y-%m-%d"));

  // A failed or empty lookup leaves diskpaths empty, which yields no candidates.
  std::string diskpaths;
  if (auto d = db::Query("SELECT diskpaths FROM nodes WHERE hostname = ?", host); d && !d->rows.empty())
    diskpaths = servermon::CellText(d->rows[0][0]);
  std::vector<std::string> candidates, quoted;
  std::set<std::string> groups;
  // substr(8) strips the eight-character "lvmthin:" prefix. For example,
  // "lvmthin:vg0,dir:/x,lvmthin:vg0,lvmthin:vg1" yields /dev/vg0/<volume> and /dev/vg1/<volume>.
  // Non-lvmthin entries, empty groups and repeated groups are skipped.
  for (const auto& entry : base::Split(diskpaths, ",")) {
    if (!entry.starts_with("lvmthin:")) continue;
    std::string group = entry.substr(8);
    if (group.empty() || !groups.insert(group).second) continue;
    candidates.push_back("/dev/" + group + "/" + volume);
    quoted.push_back(base::ShellQuoteIfNeeded(candidates.back()));
  }
  // verify_paths holds the whole list as one quoted string, used only in messages, while the loop
  // walks the separately quoted paths and takes the first that exists. The checks run in order:
  // existence, a readable size, a nonzero size, at least half the expected size, and a first 10
  // MiB that is not all zero bytes. A filesystem type is reported if blkid finds one. disk_size is
  // converted from bytes to MiB here and back in the shell: 10737418240 becomes 10240, then
  // 10737418240 again, with a 5368709120 minimum. With no candidates the loop does nothing and the
  // script fails with "none of ... exist".
  std::string script = fmt::format(
      "verify_paths={}\n"
      "verify_lv=\"\"\n"
      "for p in {}; do if [ -e \"$p\" ]; then verify_lv=\"$p\"; break; fi; done\n"
      "if [ -z \"$verify_lv\" ]; then echo \"VERIFICATION FAILED: none of $verify_paths exist on $(hostname) "
      "(template LV missing on all configured VGs)\"; exit 1; fi\n"
      "verify_size=$(blockdev --getsize64 \"$verify_lv\" 2>/dev/null) || "
      "{{ echo \"VERIFICATION FAILED: LV $verify_lv does not exist\"; exit 1; }}\n"
      "if [ \"$verify_size\" = 0 ]; then echo \"VERIFICATION FAILED: LV $verify_lv has zero size\"; exit 1; fi\n"
      "verify_expected=$(({} * 1024 * 1024))\n"
      "if [ \"$verify_size\" -lt $((verify_expected / 2)) ]; then echo \"VERIFICATION FAILED: LV size $verify_size "
      "is less than half expected $verify_expected\"; exit 1; fi\n"
      "verify_nonzero=$(dd if=\"$verify_lv\" bs=1M count=10 2>/dev/null | tr -d '\\0' | wc -c)\n"
      "if [ \"$verify_nonzero\" -eq 0 ]; then echo \"VERIFICATION FAILED: LV $verify_lv first 10MB are all zeros "
      "(corrupt)\"; exit 1; fi\n"
      "verify_fstype=$(blkid -s TYPE -o value \"$verify_lv\" 2>/dev/null)\n"
      "if [ -n \"$verify_fstype\" ]; then echo \"VERIFIED: LV $verify_lv ok (fs=$verify_fstype, "
      "size=$verify_size)\"; else echo \"VERIFIED: LV $verify_lv ok (size=$verify_size, no fs sig)\"; fi\n"
      "echo ' Complete'\n",
      base::ShellQuote(base::Join(candidates, " ")), base::Join(quoted, " "), disk_size / 1048576);
  // A failed submission is reported as task ID -1, with the same message.
  auto task = SubmitNodeTask("Verify Template " + name, host, script);
  return Verify{task ? task->ID : -1, "Verification task started"};
}

// ---- views ----

base::Result<CPUPinsResult> NodeOps::ListCPUPins(const std::string& host) {
  // The core count is cpu_num × cpu_threads × cpu_sockets, with fallbacks when a factor is 0. For
  // example, 8, 2, 0 gives 0, so the next step gives 16. With cpu_threads at 0 the result is
  // cpu_num. All zeros, or a negative result, ends as 1. Each core gets a slot numbered from 0.
  if (host.empty()) return base::Fail(ErrNodeViewNotFound);
  auto node = db::Query("SELECT cpu_num, cpu_threads, cpu_sockets FROM nodes WHERE hostname = ?", host);
  if (!node || node->rows.empty()) return base::Fail(ErrNodeViewNotFound);
  CPUPinsResult out;
  out.hostname = host;
  out.cpu_num = servermon::CellInt(node->rows[0][0]);
  out.cpu_threads = servermon::CellInt(node->rows[0][1]);
  int64_t sockets = servermon::CellInt(node->rows[0][2]);
  int64_t total = out.cpu_num * out.cpu_threads * sockets;
  if (total == 0) total = out.cpu_num * out.cpu_threads;
  if (total == 0) total = out.cpu_num;
  if (total <= 0) total = 1;
  out.total_cores = total;
  out.cores.resize(size_t(total));
  for (int64_t i = 0; i < total; ++i) out.cores[size_t(i)].core = i;

  // A failed pin query gives a present but empty pins list. No rows leave pins unset, which ToJSON
  // writes as null.
  auto rows = db::Query("SELECT id, owner, vcpu, core FROM vm_cpupin WHERE node = ? ORDER BY core, vcpu", host);
  if (!rows) {
    out.pins.emplace();
    return out;
  }
  if (rows->rows.empty()) return out;
  out.pins.emplace();
  // An (owner, vcpu) pair is placed on a core only the first time it appears, which under ORDER BY
  // core is its lowest core. Repeats still appear in pins. Cores that are negative or at least
  // total are counted and logged, not placed.
  std::set<std::pair<std::string, int64_t>> seen;
  int out_of_range = 0;
  for (const auto& r : rows->rows) {
    CPUPin p{servermon::CellInt(r[0]), servermon::CellText(r[1]), servermon::CellInt(r[2]), servermon::CellInt(r[3])};
    out.pins->push_back(p);
    if (!seen.insert({p.owner, p.vcpu}).second) continue;
    if (p.core >= 0 && p.core < total)
      out.cores[size_t(p.core)].assignments.push_back({p.owner, p.vcpu});
    else
      ++out_of_range;
  }
  if (out_of_range > 0)
    base::Logf("[cpu-pins] {}: clamped {} out-of-range core pins (>= {})", host, out_of_range, total);
  return out;
}

base::Result<NodeOps::MonitorLog> NodeOps::ReadMonitorLog(const std::string& host) {
  if (host.empty()) return base::Fail(ErrNodeViewNotFound);
  // Read errors go to /dev/null, so a missing file gives empty text rather than a failure, and
  // only the last 100 lines are kept.
  auto out = Run(host, "cat /var/log/tavrinx-monitor.log 2>/dev/null | tail -100", "read monitor log");
  if (!out) return base::Fail(out.error());
  return MonitorLog{"ok", *out};
}

base::Result<std::string> NodeOps::ReadSSHKeys(const std::string& host) {
  if (host.empty()) return base::Fail(ErrNodeViewNotFound);
  // The public key comes from the nodes row, not from the node itself.
  auto rows = db::Query("SELECT ssh_publickey FROM nodes WHERE hostname = ?", host);
  if (!rows || rows->rows.empty()) return base::Fail(ErrNodeViewNotFound);
  return servermon::CellText(rows->rows[0][0]);
}

base::Result<std::vector<smartmon::DiskHealth>> NodeOps::ReadSmart(const std::string& host) {
  if (host.empty()) return base::Fail(ErrNodeViewNotFound);
  auto disks = deps_.smart(host);
  // SMART failures are wrapped with "check smart"; the disk list otherwise passes through
  // unchanged.
  if (!disks) return base::Fail(disks.error().Wrap("check smart"));
  return disks;
}

base::Result<TemplatesResult> NodeOps::ListTemplates(const std::string& host) {
  if (host.empty()) return base::Fail(ErrNodeViewNotFound);
  // A group_id of 0 or less skips the group lookup and leaves the name and list empty. Otherwise
  // the group is picked by position: group_id 3 reads the row at OFFSET 2.
  auto node = db::Query("SELECT template FROM nodes WHERE hostname = ?", host);
  if (!node || node->rows.empty()) return base::Fail(ErrNodeViewNotFound);
  TemplatesResult out;
  out.group_id = servermon::CellInt(node->rows[0][0]);
  if (out.group_id > 0)
    if (auto g = db::Query("SELECT name, templates FROM template_groups LIMIT 1 OFFSET ?", out.group_id - 1);
        g && !g->rows.empty()) {
      out.group_name = servermon::CellText(g->rows[0][0]);
      out.group_templates = servermon::CellText(g->rows[0][1]);
    }
  struct Status {
    std::optional<std::string> status;
    std::optional<int64_t> created, verified_at;
    std::optional<bool> verified_ok;
  };
  // Statuses are keyed by (name, arch). If the status query fails, the map stays empty and every
  // template shows as "missing".
  std::map<std::pair<std::string, std::string>, Status> statuses;
  if (auto st = db::Query("SELECT name, arch, status, created_at, verified_at, verified_ok FROM template_status "
                          "WHERE node = ? ORDER BY name, arch",
                          host)) {
    for (const auto& r : st->rows) {
      Status s;
      if (!r[2].IsNull()) s.status = servermon::CellText(r[2]);
      s.created = OptionalInt(r[3]);
      s.verified_at = OptionalInt(r[4]);
      // A nonzero cell gives true, 0 gives false, and NULL leaves verified_ok unset.
      if (auto ok = OptionalInt(r[5])) s.verified_ok = *ok != 0;
      statuses[{servermon::CellText(r[0]), servermon::CellText(r[1])}] = s;
    }
  }
  // If the template query fails, the group fields are returned with an empty template list rather
  // than an error.
  auto tpls = db::Query("SELECT name, arch, icon, COALESCE(settings, '{}') FROM templates ORDER BY name, arch");
  if (!tpls) return out;
  for (const auto& r : tpls->rows) {
    TemplateInfo t;
    t.name = servermon::CellText(r[0]);
    t.arch = servermon::CellText(r[1]);
    // The icon cell is sent base64-encoded.
    t.icon = base::Base64Encode(templates::Cell(r[2]));
    // Settings JSON that fails to parse is ignored, leaving disk_size at its default.
    try {
      json::value v = json::parse(servermon::CellText(r[3]));
      if (auto* o = v.if_object())
        if (auto* d = o->if_contains("disk_size"); d && d->is_number()) t.disk_size = d->to_number<int64_t>();
    } catch (const std::exception&) {
    }
    auto it = statuses.find({t.name, t.arch});
    // A status row with a NULL status counts the same as no row.
    if (it != statuses.end() && it->second.status) {
      t.status = *it->second.status;
      t.created = it->second.created;
      t.verified_at = it->second.verified_at;
      t.verified_ok = it->second.verified_ok;
    } else {
      t.status = "missing";
    }
    out.templates.push_back(std::move(t));
  }
  return out;
}

namespace {

// The same "%search%" pattern is bound three times. LIKE wildcards inside search keep their
// meaning, so "_" matches any single character.
constexpr char kNodeSearch[] = " WHERE hostname LIKE ? OR ip_address LIKE ? OR pool LIKE ?";

}  // namespace

base::Result<std::vector<models::Node>> ListNodes(const std::string& search) {
  if (search.empty()) return db::Select<models::Node>("SELECT * FROM nodes ORDER BY hostname ASC");
  // Wrapping search in % gives a substring match: "web" finds "web1" and "eu-web".
  std::string p = "%" + search + "%";
  return db::Select<models::Node>(std::string("SELECT * FROM nodes") + kNodeSearch + " ORDER BY hostname ASC", p, p, p);
}

base::Result<int64_t> CountNodes(const std::string& search) {
  if (search.empty()) return db::Get<int64_t>("SELECT COUNT(*) FROM nodes");
  std::string p = "%" + search + "%";
  return db::Get<int64_t>(std::string("SELECT COUNT(*) FROM nodes") + kNodeSearch, p, p, p);
}

// A failed query reads as 0 VMs.
int64_t NodeVMCount(const std::string& host) {
  return db::Get<int64_t>("SELECT COUNT(*) FROM vm WHERE node = ?", host).value_or(0);
}

base::Result<int64_t> CountNodesNamed(const std::string& host) {
  return db::Get<int64_t>("SELECT COUNT(*) FROM nodes WHERE hostname = ?", host);
}

// Most columns get fixed defaults: type qemu, user root, RAM allocation 100, an empty diskpaths,
// auto_start enabled with a 10-second wait, and installed set to 1. ip_address is bound twice, so
// the private and public addresses start out equal. The new row's ID is returned.
base::Result<int64_t> InsertNode(const NewNode& n) {
  auto r = db::Exec(
      "INSERT INTO nodes (hostname, node_type, ha_timeframe, ha_mm, smart_check, ssh_port, ssh_user, ip_address, "
      "ip_address_public, ssh_privatekey, ssh_publickey, pool, ram_allocation, archive_path, max_backup_age, "
      "diskpaths, reload_speed, auto_start, sslmode, secret, installed) VALUES "
      "(?, 'qemu', 10, 1, 1, ?, 'root', ?, ?, ?, ?, ?, 100, '/mnt/backups/', 720, '', '50', "
      "'{\"enabled\":1,\"wait\":10}', 1, ?, 1)",
      n.hostname, n.ssh_port, n.ip_address, n.ip_address, n.ssh_privatekey, n.ssh_publickey, n.pool, n.secret);
  if (!r) return base::Fail(r.error());
  return r->last_insert_id;
}

// If serverstats has no entry for the host, the stats stay default-constructed.
DetailStats LiveStats(const std::string& host) {
  DetailStats d;
  if (auto s = serverstats::Get(host))
    d = {s->CPUUser, s->CPUSys, s->CPUSteal, s->RAMUsed, s->RAMBuffers, s->LVMData, s->LVMMeta};
  return d;
}

// A missing row returns an empty optional, not an error, so the caller can tell "not found" apart
// from a failed query. Any failed count query aborts the whole detail. plan_memory is cast to an
// integer and summed, and COALESCE turns "no VMs" into 0.
base::Result<std::optional<Detail>> GetNodeDetail(const std::string& host) {
  auto node = db::Get<models::Node>("SELECT * FROM nodes WHERE hostname = ?", host);
  if (!node) {
    if (base::Is(node.error(), db::ErrNoRows)) return std::optional<Detail>();
    return base::Wrap(node, "nodes.Get");
  }
  Detail d;
  d.node = std::move(*node);
  auto vms = db::Get<int64_t>("SELECT COUNT(*) FROM vm WHERE node = ?", host);
  if (!vms) return base::Wrap(vms, "nodes.Get VMCount");
  d.vm_count = *vms;
  auto running = db::Get<int64_t>("SELECT COUNT(*) FROM vm WHERE node = ? AND status = 'running'", host);
  if (!running) return base::Wrap(running, "nodes.Get RunningCount");
  d.running_count = *running;
  auto ram = db::Get<int64_t>("SELECT COALESCE(SUM(CAST(plan_memory AS INTEGER)), 0) FROM vm WHERE node = ?", host);
  if (!ram) return base::Wrap(ram, "nodes.Get TotalRAM");
  d.total_ram = *ram;
  auto tasks = db::Get<int64_t>(
      "SELECT COUNT(*) FROM tasks WHERE node = ? AND status IN ('Scheduled', 'Pending', 'In Progress')", host);
  if (!tasks) return base::Wrap(tasks, "nodes.Get ActiveTasks");
  d.active_tasks = *tasks;
  d.stats = LiveStats(host);
  return std::optional<Detail>(std::move(d));
}

// ---- JSON ----

namespace {

// An unset value becomes JSON null, so "never" stays apart from 0.
json::value Opt(const std::optional<int64_t>& v) { return v ? json::value(*v) : json::value(nullptr); }

}  // namespace

json::value ToJSON(const CPUPinsResult& r) {
  json::array cores;
  for (const auto& c : r.cores) {
    json::array as;
    for (const auto& a : c.assignments) as.push_back(json::object{{"owner", a.owner}, {"vcpu", a.vcpu}});
    cores.push_back(json::object{{"core", c.core}, {"assignments", std::move(as)}});
  }
  // pins is null when no pin rows exist and [] when the query failed, the shape ListCPUPins leaves
  // behind.
  json::value pins = nullptr;
  if (r.pins) {
    json::array ps;
    for (const auto& p : *r.pins)
      ps.push_back(json::object{{"id", p.id}, {"owner", p.owner}, {"vcpu", p.vcpu}, {"core", p.core}});
    pins = std::move(ps);
  }
  return json::object{{"hostname", r.hostname},       {"total_cores", r.total_cores}, {"cpu_num", r.cpu_num},
                      {"cpu_threads", r.cpu_threads}, {"cores", std::move(cores)},    {"pins", std::move(pins)}};
}

// An empty disk list gives "disks": null rather than an empty array.
json::value SmartJSON(const std::vector<smartmon::DiskHealth>& disks) {
  json::value list = nullptr;
  if (!disks.empty()) {
    json::array a;
    for (const auto& d : disks)
      a.push_back(json::object{{"device", d.Device},
                               {"name", d.Name},
                               {"size", d.Size},
                               {"model", d.Model},
                               {"serial", d.Serial},
                               {"health", d.Health},
                               {"hours", d.Hours},
                               {"writes", d.Writes},
                               {"life", d.Life},
                               {"last_tested", d.LastTested}});
    list = std::move(a);
  }
  return json::object{{"disks", std::move(list)}};
}

json::value ToJSON(const TemplatesResult& r) {
  json::array ts;
  for (const auto& t : r.templates)
    ts.push_back(json::object{{"name", t.name},
                              {"arch", t.arch},
                              {"status", t.status},
                              {"created", Opt(t.created)},
                              {"icon", t.icon},
                              {"disk_size", t.disk_size},
                              {"verified_at", Opt(t.verified_at)},
                              {"verified_ok", t.verified_ok ? json::value(*t.verified_ok) : json::value(nullptr)}});
  return json::object{{"group_id", r.group_id},
                      {"group_name", r.group_name},
                      {"group_templates", r.group_templates},
                      {"templates", std::move(ts)}};
}

json::value ToJSON(const Detail& d) {
  const DetailStats& s = d.stats;
  // The live stats are nested under "stats" beside the database counts.
  return json::object{{"node", models::ToJSON(d.node)},
                      {"vm_count", d.vm_count},
                      {"running_count", d.running_count},
                      {"total_ram", d.total_ram},
                      {"active_tasks", d.active_tasks},
                      {"stats", json::object{{"cpu_user", s.cpu_user},
                                             {"cpu_sys", s.cpu_sys},
                                             {"cpu_steal", s.cpu_steal},
                                             {"ram_used", s.ram_used},
                                             {"ram_buffers", s.ram_buffers},
                                             {"lvm_data", s.lvm_data},
                                             {"lvm_meta", s.lvm_meta}}}};
}

}  // namespace servermgr
