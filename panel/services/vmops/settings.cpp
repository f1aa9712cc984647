// Single settings of the VM row, the reset button and the lock of the VM's
// own login: rows or one node command, no task.
#include <fmt/format.h>

#include <array>
#include <string_view>

#include "panel/db/db.h"
#include "panel/services/node_command.h"
#include "panel/services/vmops/internal.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"

namespace vmops {
namespace {

// The column of every setting is its name, except server's; the names are
// compared letter for letter, so only these texts ever reach the statement.
constexpr std::array<std::string_view, 25> kSettings = {
    "iso",          "bios",           "boot",           "email",           "owner",
    "server",       "gateway",        "hostname",       "driver_net",      "kvm_enabled",
    "plan_memory",  "block_email",    "description",    "driver_disk",     "plan_cpu_num",
    "dns_resolvers", "plan_cpu_clock", "plan_disk_iops", "disks_location",  "plan_bandwidth",
    "plan_disk_quota", "plan_disk_speed", "plan_port_speed", "backup_retention", "bw_throttle_speed_mbps",
};

// Echoed only when the agent's qmp call exits with status 0, and the call's own output goes to
// /dev/null. Seeing this text in the output is therefore the proof that the reset went through.
constexpr std::string_view kResetMarker = "QMP_CMD_SUCCESS";

}  // namespace

// The name is checked before any SQL is built, because the column is pasted into the statement
// text; only the value is bound as a parameter.
base::Status SaveSetting(const models::VM* vm, const std::string& name, const std::string& value) {
  if (!vm) return base::Fail(ErrVMNotFound);
  bool known = false;
  // An exact byte match, so "Hostname" or " hostname" is refused.
  for (std::string_view s : kSettings) known = known || s == name;
  if (!known) return base::Fail(ErrInvalidSetting);
  base::Result<db::ExecResult> st;
  if (name == "bw_throttle_speed_mbps") {
    // An empty value stores NULL rather than an empty text.
    if (value.empty()) {
      st = db::Exec("UPDATE vm SET bw_throttle_speed_mbps = NULL WHERE id = ?", vm->ID);
    } else {
      auto n = base::ParseInt(value);
      // Unparseable text, zero and negatives are refused before anything is written; "25" passes
      // and "0" fails.
      if (!n || *n < 1) return base::Fail(ErrThrottleSpeed);
      st = db::Exec("UPDATE vm SET bw_throttle_speed_mbps = ? WHERE id = ?", *n, vm->ID);
    }
  } else {
    // The setting "server" is stored in the node column; every other name is its own column.
    const std::string column = name == "server" ? "node" : name;
    st = db::Exec(fmt::format("UPDATE vm SET {} = ? WHERE id = ?", column), value, vm->ID);
  }
  // A failed write returns before the audit row, so only changes that reached the table are
  // logged.
  if (!st) return base::Fail(DbError(st.error()));
  // Task id 0 because no task is queued; the audit row stores none.
  AuditLog(vm->Username, "Updated " + name, 0);
  return {};
}

base::Status PowerReset(const models::VM* vm) {
  if (!vm) return base::Fail(ErrVMNotFound);
  // Without a node there is nowhere to send the command; this is reported as a database error
  // carrying ErrDatabase.
  if (vm->Node.empty())
    return base::Fail(base::Error(fmt::format("{}: vm has no node assigned", ErrDatabase.text)).With(ErrDatabase));
  // Pipes the two QMP commands into the agent's qmp call on the VM's socket, with capabilities
  // negotiation first as QMP requires. The doubled braces are fmt escapes for literal braces.
  const std::string cmd = fmt::format(
      "echo '{{ \"execute\": \"qmp_capabilities\" }}\n{{ \"execute\": \"system_reset\" }}\n' | "
      "vm qmp {} >/dev/null 2>&1 && echo {};",
      base::ShellQuoteIfNeeded("/tmp/qmp/" + vm->Username + ".sock"), kResetMarker);
  auto out = services::NodeCommandOutput(vm->Node, cmd);
  // A transport failure carries ErrSSHCommand, with the node layer's message appended.
  if (!out)
    return base::Fail(base::Error(fmt::format("{}: {}", ErrSSHCommand.text, out.error().message())).With(ErrSSHCommand));
  // The node answered but the qmp call failed, for example a stopped VM with no socket.
  if (out->find(kResetMarker) == std::string::npos) return base::Fail(ErrPowerReset);
  return {};
}

base::Status Suspend(const models::VM* vm, const std::string& reason) {
  if (!vm) return base::Fail(ErrVMNotFound);
  // Matches by username, not id, and rewrites both columns whatever their state, so a second
  // Suspend only replaces the reason.
  if (auto st = db::Exec("UPDATE vm SET login_status = 'suspended', suspended_reason = ? WHERE username = ?", reason,
                         vm->Username);
      !st)
    return base::Fail(DbError(st.error()));
  AuditLog(vm->Username, "Suspended: " + reason, 0);
  return {};
}

base::Status Unsuspend(const models::VM* vm) {
  if (!vm) return base::Fail(ErrVMNotFound);
  // Resets both columns to empty texts, not NULL, and succeeds even when the VM was not suspended.
  if (auto st = db::Exec("UPDATE vm SET login_status = '', suspended_reason = '' WHERE username = ?", vm->Username);
      !st)
    return base::Fail(DbError(st.error()));
  AuditLog(vm->Username, "Unsuspended", 0);
  return {};
}

}  // namespace vmops
