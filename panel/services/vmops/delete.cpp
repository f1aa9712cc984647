// Deletion: one script takes the VM off its node; the rows go with the
// task's completion hook, whatever the script's outcome.
#include <fmt/format.h>

#include "panel/db/db.h"
#include "panel/services/tasks/descriptions.h"
#include "panel/services/tasks_create.h"
#include "panel/services/vmops/internal.h"
#include "panel/services/vmscript/disk.h"
#include "panel/services/vmscript/stop.h"
#include "pkg/base/shell.h"

namespace vmops {
namespace {

using base::ShellQuoteIfNeeded;

// The steps removing one disk; none of them ends the script when it fails.
void RemoveDisk(std::string& s, const models::VMDisk& d) {
  // ParseDiskDir splits a "type:path" location; a Dir with no known type prefix, such as
  // "/mnt/raw/", falls to the last branch.
  const auto loc = vmscript::ParseDiskDir(d.Dir);
  const std::string file = ShellQuoteIfNeeded(d.File);
  if (loc.type == "lvmthin" || loc.type == "lvm") {
    std::string path = loc.path;
    // Only the shown text loses its trailing slash: "/dev/vg0/" gives "Removing Logical Volume
    // /dev/vg0/web_disk2", while "vg0" stays as "vg0/web_disk3".
    if (path.ends_with('/')) path.pop_back();
    services::AddCmdInfo(s, "Removing Logical Volume " + path + "/" + d.File);
    const std::string dev = "/dev/" + ShellQuoteIfNeeded(vmscript::VolumeGroup(loc.path)) + "/" + file;
    // The commands are joined with ';', so a failing kpartx or blkdiscard still lets lvremove run,
    // and the script goes on to the next disk.
    s += fmt::format("kpartx -d {0};blkdiscard -v {0};lvremove -f {0};", dev);
  } else if (loc.type == "rbd") {
    services::AddCmdInfo(s, "Removing RBD " + d.File);
    s += fmt::format("rbd trash mv {}/{};", ShellQuoteIfNeeded(loc.path), file);
  } else if (loc.type == "flatfile" || loc.type == "qcow2") {
    // DiskFilePath adds the type's extension: "flatfile:/srv/" with web_disk6 gives
    // /srv/web_disk6.img, and a qcow2 location gives .qcow2.
    const std::string path = vmscript::DiskFilePath(d.Dir, d.File);
    services::AddCmdInfo(s, "Removing Disk " + path);
    s += fmt::format("rm -f {};", ShellQuoteIfNeeded(path));
  } else {
    // Dir is a plain prefix here: "/mnt/raw/" plus "web_disk7" gives /mnt/raw/web_disk7, so the
    // separating slash has to come from Dir.
    const std::string path = ShellQuoteIfNeeded(d.Dir + d.File);
    services::AddCmdInfo(s, "Removing Disk " + d.Dir + d.File);
    s += fmt::format("kpartx -d {0};rm -f {0};", path);
  }
}

}  // namespace

base::Result<models::Task> Delete(const models::VM* vm) {
  if (!vm) return base::Fail(ErrVMNotFound);
  auto open = db::Get<int64_t>(
      "SELECT COUNT(*) FROM tasks WHERE owner = ? AND status IN ('Pending', 'In Progress', 'Scheduled')", vm->Username);
  if (!open) return base::Fail(DbError(open.error()));
  // Refused while any of the VM's tasks is pending, in progress or scheduled, so the deletion is
  // not queued next to another of its tasks.
  if (*open > 0) return base::Fail(ErrTaskQueued);

  const std::string u = ShellQuoteIfNeeded(vm->Username);
  std::string s = vmscript::BuildShutdownCommand(*vm, true, false);
  // Plain string order: "/mnt/raw/" sorts before "flatfile:..." and "lvmthin:...", and web_disk10
  // comes before web_disk2 in the same dir.
  auto disks = db::Select<models::VMDisk>("SELECT * FROM vm_disks WHERE owner = ? ORDER BY dir, file", vm->Username);
  if (!disks) return base::Fail(DbError(disks.error()));
  for (const auto& d : *disks) RemoveDisk(s, d);
  services::AddCmdInfo(s, "Removing DHCP Configuration");
  // {{ and }} are fmt escapes for literal braces; sed deletes from the "host web {" line through
  // the next line that holds "}".
  s += fmt::format("sed -i '/host {} {{/,/}}/d' /etc/dhcp/dhcpd.conf;", vm->Username);
  services::AddCmdInfo(s, "Removing IPtables Configuration");
  // The VNC display number is used as the port as it stands (display 7 gives --dport 7); stderr is
  // dropped for rules that are already gone.
  s += fmt::format("iptables -D INPUT -p tcp --dport {} -j ACCEPT 2> /dev/null;", vm->VNCDisplay);
  // Each per-VM chain is flushed before -X, since iptables deletes only an empty chain.
  s += fmt::format("iptables -F {0} 2> /dev/null;iptables -X {0} 2> /dev/null;", u);
  s += fmt::format("ip6tables -F {0} 2> /dev/null;ip6tables -X {0} 2> /dev/null;", u);
  auto ports = db::Query("SELECT proto, port FROM ports WHERE owner = ? ORDER BY id", vm->Username);
  if (!ports) return base::Fail(DbError(ports.error()));
  // The rows go with the completion hook; the node's rules go here, or
  // they would keep forwarding to an address the next VM may get.
  for (const auto& p : ports->rows) s += ForwardDelCommand(CellText(p[0]), p[1].Int());
  services::AddCmdInfo(s, "Removing User and Group");
  // AccountTests gives a read step and a test; userdel and groupdel run only when that test says
  // the node's account belongs to this VM, and otherwise a notice is echoed.
  const auto account = vmscript::AccountTests(vm->Username);
  s += account.read;
  s += fmt::format("if {0}; then userdel -rf {1};groupdel {1};else echo {2};fi;", account.own, u,
                   base::ShellQuote("Account " + vm->Username + " on the node is not this VM's: left alone"));
  services::AddCmdInfo(s, "Complete");

  return QueueVMTask(*vm, tasks::DescDeleteVM(vm->Username), "Deletion of VM " + vm->Username, s);
}

}  // namespace vmops
