// One named action on one VM: the action table, its route and the answer
// of a failed action. The route checks the action's form before the VM
// dispatcher loads the VM within the caller's reach; the operations of
// vmops check the VM's state and write the audit rows.
#include "panel/handlers/apiv1/vm_action_routes.h"

#include <re2/re2.h>

#include <boost/json.hpp>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "panel/handlers/apiv1/envelope.h"
#include "panel/handlers/apiv1/vm_routes.h"
#include "panel/models/json.h"
#include "panel/services/access/access.h"
#include "panel/services/vmops/backups.h"
#include "panel/services/vmops/disk_selection.h"
#include "panel/services/vmops/vmops.h"
#include "pkg/base/strings.h"

namespace apiv1 {
namespace {

namespace json = boost::json;

// Refusal of a size that does not parse as an integer; it is in no row of ErrorRows, so it answers
// 500 vm_action_failed.
const base::Sentinel ErrInvalidSize{"invalid size format", base::Kind::kInvalidArgument};

// ---- the answer of a failed action ----

struct ErrorRow {
  // The error matches the row when it is any one of these values.
  std::vector<const base::Sentinel*> values;
  int status;
  std::string_view code;
};

// The first row an error matches decides.
const std::vector<ErrorRow>& ErrorRows() {
  // Built once on first use; the order matters, because StatusAndCode stops at the first row
  // holding a value the error is.
  static const std::vector<ErrorRow> kRows = {
      {{&vmops::ErrVMNotFound}, 404, "vm_not_found"},
      {{&vmops::ErrAlreadyRunning}, 400, "vm_already_running"},
      {{&vmops::ErrMigrating}, 400, "vm_migrating"},
      {{&vmops::ErrTaskQueued}, 400, "task_in_queue"},
      {{&vmops::ErrPowerReset}, 400, "vm_action_failed"},
      {{&vmops::ErrPasswordLength, &vmops::ErrPasswordClasses}, 400, "invalid_password"},
      {{&vmops::ErrInvalidBackup, &vmops::ErrNoOriginalDisk}, 400, "backup_not_found"},
      {{&vmops::ErrNotDeletable}, 400, "backup_not_deletable"},
      {{&vmops::ErrDeletePredatesVM, &vmops::ErrRestorePredatesVM}, 403, "backup_predates_vm"},
      {{&vmops::ErrOtherServer}, 400, "snapshot_server_mismatch"},
      {{&vmops::ErrS3PathFormat}, 400, "invalid_s3_path"},
      {{&vmops::ErrInvalidBackupType}, 400, "invalid_backup_type"},
      {{&vmops::ErrUnknownBackupType}, 400, "unknown_backup_type"},
      {{&vmops::ErrNoDisks}, 400, "no_disks"},
      {{&vmops::ErrNoValidDisks}, 400, "no_valid_disks"},
      {{&ErrVMActionNotAllowed, &vmops::ErrOwnerNotManaged, &vmops::ErrPlanNotOwned, &vmops::ErrPlanNotAllowed},
       403,
       "forbidden"},
      {{&ErrInvalidBootOrder}, 400, "invalid_boot_order"},
      {{&ErrInvalidHostname}, 400, "invalid_hostname"},
      {{&vmops::ErrSSHCommand, &vmops::ErrDatabase}, 500, "internal_error"},
  };
  return kRows;
}

// Walks the rows in order and returns the first match; an error matching none, such as
// ErrInvalidSize or an invalid device id, answers 500 with the code vm_action_failed.
std::pair<int, std::string_view> StatusAndCode(const base::Error& err) {
  for (const ErrorRow& row : ErrorRows())
    for (const base::Sentinel* s : row.values)
      if (err.Is(*s)) return {row.status, row.code};
  return {500, "vm_action_failed"};
}

// ---- form values ----

std::string First(const net::Values& form, std::string_view key) { return net::FirstValue(form, key); }

// Every value given under the key, in form order, for repeated fields such as ips[]; a missing key
// gives an empty list.
std::vector<std::string> All(const net::Values& form, const std::string& key) {
  auto it = form.find(key);
  return it == form.end() ? std::vector<std::string>{} : it->second;
}

// A positive id, else the refusal given.
base::Result<int64_t> PositiveID(const net::Values& form, std::string_view key, const base::Sentinel& refusal) {
  // Text that does not parse, and any number below 1, fail with the given refusal; for example
  // disk=0 fails with ErrInvalidDiskID.
  auto n = base::ParseInt(First(form, key));
  if (!n || *n < 1) return base::Fail(refusal);
  return *n;
}

// Unlike PositiveID, zero and negative numbers pass; only text that does not parse fails, an empty
// value among them (pool_id= fails with ErrInvalidPoolID).
base::Result<int64_t> Integer(const net::Values& form, std::string_view key, const base::Sentinel& refusal) {
  auto n = base::ParseInt(First(form, key));
  if (!n) return base::Fail(refusal);
  return *n;
}

// An empty text empties the list; otherwise every non-blank item must be a
// valid ISO name.
base::Result<std::vector<std::string>> ParseISOPayload(const std::string& text) {
  // For example " a.iso ,, dir/b.iso" gives a.iso and dir/b.iso, while "c.iso,../x.iso" fails as a
  // whole, so the valid names before a bad one are not mounted either.
  std::vector<std::string> isos;
  if (text.empty()) return isos;
  for (const auto& item : base::Split(text, ",")) {
    std::string name = base::Trim(item);
    if (name.empty()) continue;
    if (auto st = vmops::ValidateISOFile(name); !st) return base::Fail(st.error());
    isos.push_back(std::move(name));
  }
  return isos;
}

// ---- the service functions ----

using Result = base::Result<VMActionResult>;

// The answer carries the task and no extra fields; HandleVMAction then writes only the task.
Result TaskAnswer(base::Result<models::Task> task) {
  if (!task) return base::Fail(task.error());
  return VMActionResult{std::move(*task), {}};
}

// A failed status passes its error on; a success carries no task, and its extra fields are written
// after status ok.
Result StatusAnswer(base::Status st, json::object extra = {}) {
  if (!st) return base::Fail(st.error());
  return VMActionResult{std::nullopt, std::move(extra)};
}

// Each block's key and value pairs are copied into one object, in the block's own order; no blocks
// give an empty array.
json::value BlocksJSON(const std::vector<vmops::IPv6Block>& blocks) {
  json::array out;
  for (const auto& b : blocks) {
    json::object o;
    for (const auto& [k, v] : b) o.emplace(k, v);
    out.emplace_back(std::move(o));
  }
  return out;
}

json::value PortsJSON(const std::vector<vmops::PortForward>& ports) {
  json::array out;
  for (const auto& p : ports) out.emplace_back(json::object{{"proto", p.proto}, {"port", p.port}, {"dst", p.dst}});
  return out;
}

// The message grows when the operation says a reboot is needed, for example "PCI device removed.
// Reboot required to apply changes.", and reboot_required repeats that flag.
Result PCIAnswer(bool attach, base::Result<vmops::PCIAttachResult> r) {
  if (!r) return base::Fail(r.error());
  std::string message = attach ? "PCI device allocated" : "PCI device removed";
  if (r->RebootRequired) message += ". Reboot required to apply changes.";
  return VMActionResult{std::nullopt, {{"message", message}, {"reboot_required", r->RebootRequired}}};
}

// The setting name, the form field and the trim flag are copied into the function; an empty value
// is passed on as it is, so SaveSetting decides whether it clears the setting.
VMActionFn SaveSettingFn(std::string setting, std::string field, bool trim) {
  return [setting = std::move(setting), field = std::move(field), trim](const models::VM& vm, const net::Values& form,
                                                                        const Context&) -> Result {
    std::string value = First(form, field);
    if (trim) value = base::Trim(value);
    return StatusAnswer(vmops::SaveSetting(&vm, setting, value));
  };
}

// Only an administrator, or a reseller (who reaches only the VMs it owns),
// gets past this to fn.
VMActionFn OwnersOnly(VMActionFn fn) {
  // The refusal comes before fn runs, so a refused caller gets no operation and no audit row; a
  // missing user is refused too, which lets the wrapped actions dereference ctx.User.
  return [fn = std::move(fn)](const models::VM& vm, const net::Values& form, const Context& ctx) -> Result {
    if (!ctx.User || !ctx.User->CanCreateResources()) return base::Fail(ErrVMActionNotAllowed);
    return fn(vm, form, ctx);
  };
}

// Only the VM's managers (acl::MayChangeVMDevices) get past this to fn.
VMActionFn DeviceManagersOnly(VMActionFn fn) {
  // Like OwnersOnly, but the test is acl::MayChangeVMDevices on this VM; it too refuses a missing
  // user before fn is called.
  return [fn = std::move(fn)](const models::VM& vm, const net::Values& form, const Context& ctx) -> Result {
    if (!ctx.User || !acl::MayChangeVMDevices(*ctx.User, vm)) return base::Fail(ErrVMActionNotAllowed);
    return fn(vm, form, ctx);
  };
}

// Administrators skip the plan limit checks of the additions below.
bool IsAdmin(const Context& ctx) { return ctx.User && ctx.User->IsAdmin(); }

// Each key is the last segment of the action's path; std::less<> lets FindVMAction look a name up
// as a string_view without building a string.
std::map<std::string, VMActionFn, std::less<>> BuildTable() {
  std::map<std::string, VMActionFn, std::less<>> t;
  t["start"] = [](const models::VM& vm, const net::Values&, const Context&) { return TaskAnswer(vmops::Start(&vm)); };
  t["stop"] = [](const models::VM& vm, const net::Values& form, const Context&) {
    // Only the exact text yes forces a power-off; 1, true or an absent field ask for a graceful
    // stop.
    return TaskAnswer(vmops::Stop(&vm, First(form, "poweroff") == "yes"));
  };
  t["reboot"] = [](const models::VM& vm, const net::Values&, const Context&) {
    return TaskAnswer(vmops::Reboot(&vm));
  };
  t["reset"] = [](const models::VM& vm, const net::Values&, const Context&) {
    return StatusAnswer(vmops::PowerReset(&vm));
  };
  t["suspend"] = OwnersOnly([](const models::VM& vm, const net::Values& form, const Context&) {
    return StatusAnswer(vmops::Suspend(&vm, First(form, "reason")));
  });
  t["unsuspend"] = OwnersOnly([](const models::VM& vm, const net::Values&, const Context&) {
    return StatusAnswer(vmops::Unsuspend(&vm));
  });
  t["delete"] = [](const models::VM& vm, const net::Values&, const Context&) {
    return TaskAnswer(vmops::Delete(&vm));
  };
  t["iso-mount"] = [](const models::VM& vm, const net::Values& form, const Context&) -> Result {
    auto isos = ParseISOPayload(First(form, "iso"));
    if (!isos) return base::Fail(isos.error());
    auto r = vmops::ISOUpdate(&vm, *isos);
    if (!r) return base::Fail(r.error());
    return VMActionResult{std::nullopt, {{"iso", r->ISOString}}};
  };
  t["iso-unmount"] = [](const models::VM& vm, const net::Values&, const Context&) -> Result {
    // An empty list unmounts every ISO, and the answer's iso is then an empty string.
    auto r = vmops::ISOUpdate(&vm, {});
    if (!r) return base::Fail(r.error());
    return VMActionResult{std::nullopt, {{"iso", r->ISOString}}};
  };
  // The boot order's form has been checked against BootOrderPattern before this runs, and it is
  // stored untrimmed.
  t["boot-order"] = SaveSettingFn("boot", "order", false);
  t["hostname"] = SaveSettingFn("hostname", "hostname", true);
  t["throttle-speed"] = OwnersOnly(SaveSettingFn("bw_throttle_speed_mbps", "value", false));
  // The device id is read only after the gate has passed, so a refused caller gets forbidden even
  // for a bad id.
  t["pci-attach"] = DeviceManagersOnly([](const models::VM& vm, const net::Values& form, const Context& ctx) -> Result {
    auto id = PositiveID(form, "device_id", vmops::ErrInvalidDeviceID);
    if (!id) return base::Fail(id.error());
    return PCIAnswer(true, vmops::PCIAttach(&vm, *id, *ctx.User));
  });
  t["pci-detach"] = DeviceManagersOnly([](const models::VM& vm, const net::Values& form, const Context&) -> Result {
    auto id = PositiveID(form, "allocation_id", vmops::ErrInvalidAllocationID);
    if (!id) return base::Fail(id.error());
    return PCIAnswer(false, vmops::PCIDetach(&vm, *id));
  });
  t["owner-change"] = OwnersOnly([](const models::VM& vm, const net::Values& form, const Context& ctx) {
    // ctx.User is known to be set here, because OwnersOnly refused a missing one.
    return StatusAnswer(vmops::ChangeOwner(&vm, First(form, "username"), *ctx.User));
  });
  t["plan-change"] = OwnersOnly([](const models::VM& vm, const net::Values& form, const Context& ctx) {
    // The plan change gets the caller's admin flag, its permission to create resources and its
    // username, all from the user OwnersOnly let through.
    return StatusAnswer(vmops::ChangePlan(&vm, First(form, "plan"), ctx.User->IsAdmin(),
                                          ctx.User->CanCreateResources(), ctx.User->Username));
  });
  t["password-reset"] = [](const models::VM& vm, const net::Values& form, const Context&) {
    // No local check of the password; its length and character classes are checked by the
    // operation and answer 400 invalid_password.
    return TaskAnswer(vmops::ResetPassword(&vm, First(form, "password")));
  };
  t["ipv4-primary"] = [](const models::VM& vm, const net::Values& form, const Context&) {
    return StatusAnswer(vmops::IPv4Primary(&vm, First(form, "ip")));
  };
  t["ipv4-add"] = OwnersOnly([](const models::VM& vm, const net::Values& form, const Context& ctx) -> Result {
    // The limit check counts the addresses asked for, so a request over the limit is refused as a
    // whole, and only non-administrators are checked.
    const auto ips = All(form, "ips[]");
    if (!IsAdmin(ctx))
      if (auto st = vmops::CheckIPv4Limit(vm, ips.size()); !st) return base::Fail(st.error());
    auto r = vmops::IPv4Add(&vm, ips);
    if (!r) return base::Fail(r.error());
    return VMActionResult{std::nullopt, {{"ipv4", r->NewIPList}}};
  });
  t["ipv4-del"] = [](const models::VM& vm, const net::Values& form, const Context&) -> Result {
    auto r = vmops::IPv4Del(&vm, All(form, "ips[]"));
    if (!r) return base::Fail(r.error());
    json::object extra{{"ipv4", r->NewIPList}};
    // Removal that fails for some addresses still answers ok, with a warning listing them joined
    // by ", ".
    if (!r->FailedIPs.empty())
      extra.emplace("warning", "Some IPs could not be removed: " + base::Join(r->FailedIPs, ", "));
    return VMActionResult{std::nullopt, std::move(extra)};
  };
  t["ipv6-add"] = OwnersOnly([](const models::VM& vm, const net::Values& form, const Context& ctx) -> Result {
    // The pool id is parsed before the limit check, so a bad id answers invalid pool id even for
    // an owner at its limit.
    auto pool = Integer(form, "pool_id", vmops::ErrInvalidPoolID);
    if (!pool) return base::Fail(pool.error());
    if (!IsAdmin(ctx))
      if (auto st = vmops::CheckIPv6Limit(vm); !st) return base::Fail(st.error());
    auto r = vmops::IPv6Add(&vm, *pool);
    if (!r) return base::Fail(r.error());
    return VMActionResult{std::nullopt, {{"ipv6", BlocksJSON(r->Blocks)}}};
  });
  t["ipv6-del"] = [](const models::VM& vm, const net::Values& form, const Context&) -> Result {
    auto r = vmops::IPv6Del(&vm, All(form, "blocks[]"));
    if (!r) return base::Fail(r.error());
    return VMActionResult{std::nullopt, {{"ipv6", BlocksJSON(r->Blocks)}}};
  };
  t["disk-resize"] = [](const models::VM& vm, const net::Values& form, const Context&) -> Result {
    // The disk id must be 1 or more; the size need only parse, and its range is left to
    // DiskResize.
    auto disk = PositiveID(form, "disk", vmops::ErrInvalidDiskID);
    if (!disk) return base::Fail(disk.error());
    auto size = Integer(form, "size", ErrInvalidSize);
    if (!size) return base::Fail(size.error());
    return TaskAnswer(vmops::DiskResize(&vm, *disk, *size));
  };
  t["disk-set-os"] = [](const models::VM& vm, const net::Values& form, const Context&) -> Result {
    auto disk = PositiveID(form, "disk_id", vmops::ErrInvalidDiskID);
    if (!disk) return base::Fail(disk.error());
    return StatusAnswer(vmops::DiskSetOS(&vm, *disk));
  };
  t["disk-delete"] = [](const models::VM& vm, const net::Values& form, const Context&) -> Result {
    auto disk = PositiveID(form, "disk_id", vmops::ErrInvalidDiskID);
    if (!disk) return base::Fail(disk.error());
    return TaskAnswer(vmops::DiskDelete(&vm, *disk));
  };
  t["disk-add"] = OwnersOnly([](const models::VM& vm, const net::Values& form, const Context& ctx) -> Result {
    auto gb = Integer(form, "size", vmops::ErrAddTooSmall);
    if (!gb) return base::Fail(gb.error());
    // Sizes below 1 skip the limit check and go to DiskAdd as they are; an administrator is never
    // checked.
    if (*gb >= 1 && !IsAdmin(ctx))
      if (auto st = vmops::CheckDiskLimit(vm, *gb); !st) return base::Fail(st.error());
    auto r = vmops::DiskAdd(&vm, First(form, "vg"), *gb);
    if (!r) return base::Fail(r.error());
    return VMActionResult{std::move(r->Task), {}};
  });
  t["backup-delete"] = [](const models::VM& vm, const net::Values& form, const Context& ctx) {
    return TaskAnswer(vmops::BackupDelete(&vm, &*ctx.User, First(form, "filename")));
  };
  t["backup-create"] = [](const models::VM& vm, const net::Values& form, const Context& ctx) {
    // The chosen disks come from the disks field through ParseSelectedDiskIDs; the backup type is
    // passed on unchecked.
    return TaskAnswer(
        vmops::BackupCreate(&vm, &*ctx.User, First(form, "type"), vmops::ParseSelectedDiskIDs(First(form, "disks"))));
  };
  t["backup-restore"] = [](const models::VM& vm, const net::Values& form, const Context& ctx) {
    return TaskAnswer(vmops::BackupRestore(&vm, &*ctx.User, First(form, "filename")));
  };
  t["vm-install"] = [](const models::VM& vm, const net::Values& form, const Context&) -> Result {
    // Only the exact value 1 keeps the old disk.
    auto r = vmops::Install(&vm, First(form, "template"), First(form, "password"), First(form, "keep_old_disk") == "1");
    if (!r) return base::Fail(r.error());
    return VMActionResult{std::move(r->Task), {}};
  };
  t["port-add"] = [](const models::VM& vm, const net::Values& form, const Context&) -> Result {
    // Both ports must parse as integers here; a port that does not parse fails with ErrPortRange's
    // text, and the ranges themselves are checked by PortAdd.
    auto port = Integer(form, "port", vmops::ErrPortRange);
    if (!port) return base::Fail(port.error());
    auto dst = Integer(form, "dst", vmops::ErrDstPortRange);
    if (!dst) return base::Fail(dst.error());
    auto r = vmops::PortAdd(&vm, First(form, "protocol"), *port, *dst);
    if (!r) return base::Fail(r.error());
    return VMActionResult{std::nullopt, {{"ports", PortsJSON(r->Ports)}}};
  };
  t["port-del"] = [](const models::VM& vm, const net::Values& form, const Context&) -> Result {
    // Each ports[] value names one forward, such as TCP:2222.
    auto r = vmops::PortDel(&vm, All(form, "ports[]"));
    if (!r) return base::Fail(r.error());
    return VMActionResult{std::nullopt, {{"ports", PortsJSON(r->Ports)}}};
  };
  t["kernel-boot"] = OwnersOnly([](const models::VM& vm, const net::Values& form, const Context&) -> Result {
    auto r = vmops::KernelBoot(&vm, First(form, "boot_mode"), First(form, "kernel_path"), First(form, "initrd_path"),
                               First(form, "cmdline"));
    if (!r) return base::Fail(r.error());
    // The answer echoes what KernelBoot stored, not the form, so a value it normalised comes back
    // normalised.
    return VMActionResult{std::nullopt,
                          {{"boot_mode", r->BootMode},
                           {"kernel_path", r->KernelPath},
                           {"initrd_path", r->InitrdPath},
                           {"cmdline", r->Cmdline}}};
  });
  return t;
}

const std::map<std::string, VMActionFn, std::less<>>& Table() {
  // A function-local static is built once, on first use, and lives for the rest of the program, so
  // the pointers FindVMAction returns stay valid.
  static const auto kTable = BuildTable();
  return kTable;
}

const RE2& BootOrderPattern() {
  // FullMatch and the anchors accept one to three of c and d in any order: cd, dc and ccd pass,
  // while an empty order and cdx fail.
  static const RE2 kRe("^[cd]{1,3}$");
  return kRe;
}

const RE2& HostnamePattern() {
  // Each label is 1 to 63 characters with a letter or digit at both ends; the 253-character limit
  // on the whole name is checked separately in CheckVMActionForm.
  static const RE2 kRe(
      R"(^([a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)(\.[a-zA-Z0-9]([a-zA-Z0-9-]{0,61}[a-zA-Z0-9])?)*$)");
  return kRe;
}

}  // namespace

const VMActionFn* FindVMAction(std::string_view name) {
  auto it = Table().find(name);
  return it == Table().end() ? nullptr : &it->second;
}

// Only boot-order and hostname have a check here; every other action passes, and the check needs
// no VM, so it runs before the VM is looked up.
base::Status CheckVMActionForm(std::string_view action, const net::Values& form) {
  if (action == "boot-order" && !RE2::FullMatch(First(form, "order"), BootOrderPattern()))
    return base::Fail(ErrInvalidBootOrder);
  if (action == "hostname") {
    const std::string host = base::Trim(First(form, "hostname"));
    // The trimmed name is checked, and an empty one passes; for example four valid labels of 63,
    // 63, 63 and 62 characters with their three dots make 254 characters and are refused on length
    // alone.
    if (!host.empty() && (host.size() > 253 || !RE2::FullMatch(host, HostnamePattern())))
      return base::Fail(ErrInvalidHostname);
  }
  return base::Ok();
}

void WriteVMActionError(net::ResponseWriter& w, const base::Error& err) {
  auto [status, code] = StatusAndCode(err);
  // The message is the error's whole text, so the caller sees, for example, "invalid disk id"
  // under the code vm_action_failed.
  WriteError(w, status, code, err.message());
}

// Gives the code only, without writing an answer.
std::string_view VmActionErrorToCode(const base::Error& err) { return StatusAndCode(err).second; }

std::optional<VMWork> HandleVMAction(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  // The VM dispatcher took the path as the VM's name and the action.
  const std::string_view path = r.path;
  // The action is the text after the last slash, as in start from /api/v1/vms/web1/start; with no
  // slash, npos plus one wraps to 0 and the whole path is taken.
  const std::string_view action = path.substr(path.rfind('/') + 1);
  // An unknown name answers 404 before any VM is loaded, so a missing VM with an unknown action
  // still answers Unknown VM action.
  const VMActionFn* fn = FindVMAction(action);
  if (!fn) {
    WriteError(w, 404, code::kNotFound, "Unknown VM action");
    return std::nullopt;
  }

  // A body that cannot be read leaves the query's values.
  auto parsed = r.Form();
  net::Values form = parsed ? std::move(*parsed) : r.Query();

  // Refused here, the caller gets the form error even for a VM it cannot see or that does not
  // exist.
  if (auto st = CheckVMActionForm(action, form); !st) {
    WriteVMActionError(w, st.error());
    return std::nullopt;
  }

  // The form is moved into the work and fn points into the static table, but w and ctx are held by
  // reference and must outlive the work.
  return [&w, &ctx, fn, form = std::move(form)](const models::VM& vm) {
    auto result = (*fn)(vm, form, ctx);
    if (!result) return WriteVMActionError(w, result.error());
    // A task answer carries only the task; any extra fields are dropped.
    if (result->task) return WriteJSON(w, 200, json::object{{"task", models::ToJSON(*result->task)}});
    json::object data{{"status", "ok"}};
    // Extra fields are copied over the object, so one named status would replace ok.
    for (auto& [k, v] : result->extra) data[k] = v;
    WriteJSON(w, 200, data);
  };
}

}  // namespace apiv1
