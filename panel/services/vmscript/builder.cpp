/*
 * Assembles the bash script that starts one VM's QEMU process on its node. The constructor loads
 * the VM's disks. BuildStartCommand then appends steps to cmd_ in a fixed order, because later
 * steps read shell variables or database values that earlier ones set: host kvm and KSM settings,
 * huge pages, firmware paths, disk activation, the VNC display, the QEMU command line, then
 * password, pinning, cgroup and network steps. Stage marks each step's progress label. Values
 * generated along the way (MAC, sealed KVM password, VNC display) are written back to the vm
 * table, and the VNC password goes out through Secrets rather than the script text.
 */
#include "panel/services/vmscript/builder.h"

#include <fmt/format.h>

#include <charconv>
#include <mutex>

#include "panel/db/db.h"
#include "panel/services/sealed.h"
#include "panel/services/secrets.h"
#include "panel/services/tasks_create.h"
#include "panel/services/vmscript/disk.h"
#include "panel/utils/random.h"
#include "panel/utils/validate.h"
#include "pkg/base/log.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"

namespace vmscript {

using base::ShellQuote;

namespace {

// Two first starts on one node must not read the same highest display.
std::mutex vnc_mu;

// The leading decimal integer of the trimmed text, as a "%d" scan reads it.
std::optional<int> LeadingInt(std::string_view text, std::string* why) {
  // from_chars stops at the first non-digit, so "2048MB" gives 2048. A leading '-' is accepted,
  // and an out-of-range value fails as "expected integer".
  auto t = base::TrimView(text);
  int v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec == std::errc()) return v;
  if (why) *why = t.empty() ? "unexpected EOF" : "expected integer";
  return std::nullopt;
}

// Blank text and zero or negative values return the fallback silently; only unparsable text is
// logged. For example, ParseMemory("0") gives 1024.
int ParsePositive(std::string_view text, int fallback, const char* name) {
  if (base::TrimView(text).empty()) return fallback;
  std::string why;
  auto v = LeadingInt(text, &why);
  if (!v) {
    base::Logf("{}: failed to parse {}: {}", name, db::Quote(text), why);
    return fallback;
  }
  return *v > 0 ? *v : fallback;
}

// The names an ISO mount accepts: letters, digits, "-", "." and "_", at
// most one "/" (an owner's folder), no "..", ending in ".iso".
bool IsoNameOK(std::string_view name) {
  // Rejects empty names, names of 256 characters or more, and absolute paths.
  if (name.empty() || name.size() >= 256 || name.front() == '/') return false;
  // Any "..", even inside a name such as "a..iso", is refused.
  if (name.find("..") != std::string_view::npos) return false;
  int slashes = 0;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    // A first slash is allowed; a second one rejects the name.
    if (c == '/') ok = ++slashes <= 1;
    if (!ok) return false;
  }
  // The length check makes a bare ".iso" fail, and the suffix match ignores case.
  return name.size() > 4 && base::ToLower(name.substr(name.size() - 4)) == ".iso";
}

}  // namespace

// Keeps only ASCII letters, digits and underscores: "web-1.x" becomes "web1x". The result names
// the tap device.
std::string SanitizeIdentifier(std::string_view text) {
  std::string out;
  for (char c : text)
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') out += c;
  return out;
}

// Plan text that does not give a positive number falls back to 1024 for memory and 1 for CPUs.
int ParseMemory(std::string_view text) { return ParsePositive(text, 1024, "parseMemory"); }
int ParseCPUNum(std::string_view text) { return ParsePositive(text, 1, "parseCPUNum"); }

// rbd disks, and lvm or lvmthin disks whose dir has no path, have no local file; an empty result
// tells callers to skip them.
std::string GetDiskPath(const models::VMDisk& disk) {
  auto d = ParseDiskDir(disk.Dir);
  if (d.type == "rbd") return "";
  if ((d.type == "lvmthin" || d.type == "lvm") && d.path.empty()) return "";
  return DiskFilePath(disk.Dir, disk.File);
}

// Disks are ordered by dir and file, and that order fixes their numbering and boot index in
// AddDiskConfiguration. A failed query is only logged, leaving Disks empty.
QEMUBuilder::QEMUBuilder(models::VM vm, models::Node node) : VM(std::move(vm)), Node(std::move(node)) {
  auto disks = db::Select<models::VMDisk>("SELECT * FROM vm_disks WHERE owner = ? ORDER BY dir, file", VM.Username);
  if (disks)
    Disks = std::move(*disks);
  else
    base::Logf("[ERROR] vmscript: disks of {}: {}", VM.Username, disks.error().message());
}

void QEMUBuilder::Stage(const std::string& name) { services::AddCmdInfo(cmd_, name); }

std::string QEMUBuilder::BuildStartCommand() {
  const std::string& u = VM.Username;
  // Cleared so a second build does not carry the previous build's secrets.
  Secrets.clear();
  const std::string tap = "tap." + SanitizeIdentifier(u);

  // The MAC is generated once and stored, so it stays the same across starts. If the update fails
  // it is only logged, and this start still uses the new MAC.
  if (VM.MACAddress.empty()) {
    VM.MACAddress = utils::GenerateMAC();
    if (auto r = db::Exec("UPDATE vm SET mac_address = ? WHERE username = ?", VM.MACAddress, u); !r)
      base::Logf("Failed to update MAC for {}: {}", u, r.error().message());
  }
  // Sealed at rest; one stored in the clear before is read and sealed now.
  bool sealed = VM.KVMPassword.starts_with(services::kSecretPrefix);
  VM.KVMPassword = services::RevealSealed(VM.KVMPassword);
  // An empty password, whether unset or unreadable after reveal, is replaced by a fresh random one
  // of 8 characters. It is marked unsealed so it gets stored.
  if (VM.KVMPassword.empty()) {
    VM.KVMPassword = utils::RandStr(8, true);
    sealed = false;
  }
  // A failure to seal or store is only logged; the start goes on with the in-memory password.
  if (!sealed) {
    if (auto stored = services::Encrypt(VM.KVMPassword); !stored)
      base::Logf("Failed to seal KVM pass for {}: {}", u, stored.error().message());
    else if (auto r = db::Exec("UPDATE vm SET kvm_password = ? WHERE username = ?", *stored, u); !r)
      base::Logf("Failed to update KVM pass for {}: {}", u, r.error().message());
  }

  cmd_ += "echo 1 > /sys/module/kvm/parameters/ignore_msrs;";
  cmd_ += "echo 0 > /sys/module/kvm/parameters/report_ignored_msrs 2> /dev/null;";
  // KSM is switched on or off on the whole node according to the node's flag.
  if (Node.KSM) {
    Stage("Enabling KSM");
    cmd_ += "echo 1 > /sys/kernel/mm/ksm/run;";
  } else {
    Stage("Disabling KSM");
    cmd_ += "echo 0 > /sys/kernel/mm/ksm/run;";
  }
  // Must run before BuildQEMUCommand: it sets $hugepagescmd, and AddUEFIConfig sets $OVMF_CODE,
  // both of which the QEMU line expands.
  AddHugePages();
  if (UEFI()) AddUEFIConfig();
  ActivateDisks();
  // Allocated before the QEMU line, because the -vnc option and its websocket port are built from
  // VM.VNCDisplay.
  AllocateVNCDisplay();
  cmd_ += "mkdir -p /tmp/qga;mkdir -p /tmp/qmp;mkdir -p /tmp/monitor;mkdir -p /tmp/console;";
  // QEMU reads its VNC credentials as root before it drops to the VM's
  // account, so the key never needs to be readable by anyone else.
  cmd_ +=
      "chmod 0755 /etc/tavrinx/ssl 2>/dev/null;"
      "chmod 0644 /etc/tavrinx/ssl/ca-cert.pem /etc/tavrinx/ssl/server-cert.pem 2>/dev/null;"
      "chmod 0600 /etc/tavrinx/ssl/server-key.pem 2>/dev/null;";
  PrepareConfigDisk();
  Stage("Forking VM");
  // The cd is made to fail the task, so a missing home directory stops the script before QEMU is
  // launched.
  cmd_ += fmt::format("cd /home/{} || taskFail \"Launching VM Failed\";", u);
  BuildQEMUCommand();
  // Runs after QEMU has daemonized, since these QMP calls need its socket.
  SetVNCPassword();
  AddCPUPinning();
  Stage("Enabling RAM Stat Polling");
  // Tries two balloon paths, up to five attempts each, one second apart. A reply with an empty
  // return succeeds; an error moves on to the next path. The parentheses run this in a subshell,
  // so its exit ends only the subshell.
  cmd_ += fmt::format(
      "(for path in \"/machine/peripheral/balloon0\" \"/machine/peripheral-anon/device[0]\"; do for i in 1 2 3 4 5; "
      "do sleep 1; result=$(echo '{{ \"execute\": \"qmp_capabilities\" }}\n{{\"execute\": \"qom-set\",\"arguments\": "
      "{{ \"path\": \"'$path'\",\"property\": \"guest-stats-polling-interval\", \"value\": 15 }} }}\n' | vm qmp "
      "/tmp/qmp/{}.sock 2>&1); if echo \"$result\" | grep -q '\"return\".*{{}}'; then echo \"RAM stat "
      "polling enabled via $path on attempt $i\"; exit 0; elif echo \"$result\" | grep -q '\"error\"'; then break; "
      "fi; done; done; echo \"RAM stat polling: could not enable on any path\");",
      u);
  Stage("Applying cgroup limits");
  cmd_ += BuildCgroupCommand();
  ConfigureNetwork(tap);
  ConfigureIPv4Routing(tap);
  ConfigureIPTables(tap);
  Stage("Configuring port speed");
  cmd_ += BuildPortSpeedCommand();
  ConfigureIPv6();
  ConfigureSerialConsole();
  ConfigurePortForwarding();
  Stage("Complete");

  // Clears the user-shutdown mark both in the database and on the in-memory VM once a start has
  // been built.
  if (!VM.ShutdownByUser.empty()) {
    if (auto r = db::Exec("UPDATE vm SET shutdown_by_user = '' WHERE username = ?", u); !r)
      base::Logf("Failed to clear shutdown_by_user for {}: {}", u, r.error().message());
    VM.ShutdownByUser.clear();
  }
  return cmd_;
}

void QEMUBuilder::AddHugePages() {
  // Plan MiB times 1024 gives KiB, the unit of /proc/meminfo. A 2048 MiB plan needs 2,097,152 KiB
  // of free huge pages. Without them, MemAvailable must cover that figure plus 524,288 KiB, or the
  // task fails.
  int64_t m = int64_t{ParseMemory(VM.PlanMemory)} * 1024;
  Stage("Configuring Huge Pages");
  cmd_ += "hugepagesize=$(cat /proc/meminfo | grep -i Hugepagesize | awk '{print $2}');";
  cmd_ += "hugepagesfree=$(cat /proc/meminfo | grep -i HugePages_Free | awk '{print $2}');";
  cmd_ += "hugepagesrsvd=$(cat /proc/meminfo | grep -i HugePages_Rsvd | awk '{print $2}');";
  cmd_ += "availhugepageskb=$(($hugepagesize * ($hugepagesfree - $hugepagesrsvd)));";
  cmd_ += "echo \"Huge Pages | Size: $hugepagesize KB | Available: $hugepagesfree ($availhugepageskb KB)\";";
  // The default is to back memory with huge pages; the check below clears this when too few are
  // free.
  cmd_ += "hugepagescmd=\"-mem-path /dev/hugepages \";";
  cmd_ += fmt::format(
      "if [[ \"$availhugepageskb\" -lt \"{}\" ]]; then hugepagescmd=\"\";taskWarn \"Not enough Huge Pages for this "
      "VM\";ramfreekb=$(cat /proc/meminfo | grep -i MemAvailable | awk '{{print $2}}');if [[ \"$ramfreekb\" -lt "
      "\"{}\" ]]; then taskFail \"Not enough free RAM to start this VM\";fi;fi;",
      m, m + 524288);
  // Creates the hugetlbfs group and mounts /dev/hugepages for it when the path is not already a
  // mount point.
  cmd_ +=
      "groupadd -r hugetlbfs 2>/dev/null;HUGETLBFS_GID=\"$(getent group hugetlbfs | awk -F ':' '{ print $3 }')\";"
      "if ! mountpoint /dev/hugepages >/dev/null 2>&1; then mkdir -p /dev/hugepages;"
      "mount -o mode=1770,gid=$HUGETLBFS_GID -t hugetlbfs nodev /dev/hugepages; fi;";
}

// Each later match overrides the one before it, so edk2's x64 files win over the 4M files, which
// win over the defaults.
void QEMUBuilder::AddUEFIConfig() {
  cmd_ += "OVMF_CODE=\"/usr/share/OVMF/OVMF_CODE.fd\";";
  cmd_ += "OVMF_VARS=\"/usr/share/OVMF/OVMF_VARS.fd\";";
  cmd_ +=
      "if [ -e /usr/share/OVMF/OVMF_CODE_4M.fd ]; then OVMF_CODE=\"/usr/share/OVMF/OVMF_CODE_4M.fd\"; "
      "OVMF_VARS=\"/usr/share/OVMF/OVMF_VARS_4M.fd\"; fi;";
  cmd_ +=
      "if [ -e /usr/share/edk2/x64/OVMF_CODE.fd ]; then OVMF_CODE=\"/usr/share/edk2/x64/OVMF_CODE.fd\"; "
      "OVMF_VARS=\"/usr/share/edk2/x64/OVMF_VARS.fd\"; fi;";
}

// Only lvmthin volumes are activated, -Ky also activating ones flagged to skip activation; a
// failure sets ERROR without stopping the script. File-backed disks only get their directory
// created.
void QEMUBuilder::ActivateDisks() {
  for (const auto& disk : Disks) {
    auto d = ParseDiskDir(disk.Dir);
    if (d.type == "lvmthin") {
      auto path = GetDiskPath(disk);
      if (path.empty()) continue;
      Stage("Activating " + path);
      cmd_ += fmt::format("lvchange -ay -Ky {} || ERROR=1;", ShellQuote(path));
    } else if ((d.type == "flatfile" || d.type == "qcow2") && !d.path.empty()) {
      Stage("Ensuring disk directory exists");
      cmd_ += fmt::format("mkdir -p {};", ShellQuote(d.path));
    }
  }
}

// A nonzero display is kept. Otherwise the node's highest display plus 2 is used, with a minimum
// of 2, so a node at 7 gives 9 and an empty node gives 2. The lock holds across the read and the
// write.
void QEMUBuilder::AllocateVNCDisplay() {
  if (VM.VNCDisplay != 0) return;
  std::lock_guard lock(vnc_mu);
  auto m = db::Get<int64_t>("SELECT COALESCE(MAX(vnc_display), 0) FROM vm WHERE node = ?", VM.Node);
  // A failed query counts as 0.
  int n = static_cast<int>(m.value_or(0)) + 2;
  if (n < 2) n = 2;
  VM.VNCDisplay = n;
  if (auto r = db::Exec("UPDATE vm SET vnc_display = ? WHERE id = ?", n, VM.ID); !r)
    base::Logf("Failed to update VNC display for {}: {}", VM.Username, r.error().message());
}

void QEMUBuilder::BuildQEMUCommand() {
  const std::string& u = VM.Username;
  const std::string tap = "tap." + SanitizeIdentifier(u);
  cmd_ +=
      "cpuflags=\"\";cat /proc/cpuinfo | grep \"model name\" | grep \"EPYC\" >/dev/null 2>&1 && { "
      "cpuflags+=\",+topoext\"; }; echo \"Additional CPU Flags: $cpuflags\";";
  // The major version picks the option: 9 or later uses -run-with user=, older versions or an
  // unreadable version use -runas.
  cmd_ += "QEMU_MAJOR=$(qemu-system-x86_64 --version 2>/dev/null | grep -oP '(?<=version )\\d+' | head -1);";
  cmd_ += fmt::format(
      "if [ \"${{QEMU_MAJOR:-0}}\" -ge 9 ] 2>/dev/null; then QEMU_RUNAS=\"-run-with user={0}\"; else "
      "QEMU_RUNAS=\"-runas {0}\"; fi;",
      u);

  // A failed query means no passthrough. Each assigned device is unbound from its current driver
  // and bound to vfio-pci before QEMU starts.
  std::vector<PCIAllocation> devices;
  if (auto rows = db::Query(
          "\n\t\tSELECT p.pci_address, p.vendor_id, p.device_id\n\t\tFROM vm_pci vp\n\t\tJOIN pci_devices p ON "
          "vp.pci_device_id = p.id\n\t\tWHERE vp.vm = ?",
          u)) {
    for (auto& row : rows->rows) devices.push_back({row[0].Text(), row[1].Text(), row[2].Text()});
  }
  for (const auto& d : devices) {
    cmd_ += "modprobe vfio-pci;";
    cmd_ += fmt::format("echo {0} > /sys/bus/pci/devices/{0}/driver/unbind 2>/dev/null;", ShellQuote(d.pci_address));
    cmd_ += fmt::format("echo {} > /sys/bus/pci/drivers/vfio-pci/new_id 2>/dev/null;",
                        ShellQuote(d.vendor_id + " " + d.device_id));
    cmd_ += fmt::format("echo {} > /sys/bus/pci/drivers/vfio-pci/bind 2>/dev/null;", ShellQuote(d.pci_address));
  }
  if (KernelBoot()) Stage("Direct-kernel QEMU boot");

  std::string cpu = "host";
  // Templates whose name contains "windows" get Hyper-V enlightenments added to the CPU model.
  if (base::ToLower(VM.Template).find("windows") != std::string::npos)
    cpu += ",hv_relaxed,hv_spinlocks=0x1fff,hv_vapic,hv_time";
  int n = VM.VNCDisplay;
  cmd_ += fmt::format("qemu-system-x86_64 -name {} -m {} ", u, ShellQuote(VM.PlanMemory));
  cmd_ += "-device virtio-balloon,id=balloon0 ";
  cmd_ += fmt::format("${{hugepagescmd}}-no-user-config -nodefaults -cpu {}${{cpuflags}} ", cpu);
  cmd_ += fmt::format("-smbios 'type=1,uuid={}' ", utils::Username2GUIDV4(u));
  // The websocket port is n + 5901, one above the TCP port 5900 + n of display :n.
  cmd_ += fmt::format(
      "-device VGA,vgamem_mb=16,addr=8 -object tls-creds-x509,id=tls0,dir=/etc/tavrinx/ssl,endpoint=server,"
      "verify-peer=off -vnc :{},password=on,websocket={},share=force-shared,non-adaptive=on,lossy=on,tls-creds=tls0 ",
      n, n + 5901);
  cmd_ += "-device virtio-scsi-pci,id=scsi,addr=4 ";
  if (UEFI()) {
    cmd_ += "-machine q35,smm=on,accel=kvm -global ICH9-LPC.disable_s3=1 -usb ";
    cmd_ += "-drive \"if=pflash,format=raw,unit=0,readonly=on,file=${OVMF_CODE}\" ";
    cmd_ += fmt::format("-drive \"if=pflash,format=raw,unit=1,file=/home/{}/OVMF_VARS.fd\" ", u);
  } else {
    cmd_ += "-machine accel=kvm ";
  }
  // More than one CPU is rounded up to an even count with two threads per core: 3 gives k = 2, so
  // 4 vCPUs as 2 cores of 2 threads.
  int c = ParseCPUNum(VM.PlanCPUNum);
  if (c == 1) {
    cmd_ += "-daemonize -smp 1,maxcpus=1,sockets=1,cores=1,threads=1 ${QEMU_RUNAS} ";
  } else {
    int k = (c + 1) / 2;
    cmd_ += fmt::format("-daemonize -smp {0},maxcpus={0},sockets=1,cores={1},threads=2 ${{QEMU_RUNAS}} ", 2 * k, k);
  }
  // A DriverNet of "virtio" becomes the virtio-net-pci device.
  std::string net = base::ReplaceAll(VM.DriverNet, "virtio", "virtio-net-pci");
  cmd_ += fmt::format(
      "-netdev tap,id=nd0,ifname={},script=no,downscript=no,vhost=on,queues=4 -device {},netdev=nd0,addr=3,mac={} ",
      tap, ShellQuote(net), ShellQuote(VM.MACAddress));
  cmd_ += "-rtc base=localtime,clock=host,driftfix=slew ";
  cmd_ += fmt::format("-chardev socket,path=/tmp/qga/{}.sock,server=on,wait=off,id=qga0 ", u);
  cmd_ += "-device virtio-serial,addr=9 -device virtserialport,chardev=qga0,name=org.qemu.guest_agent.0 ";
  cmd_ += fmt::format("-qmp unix:/tmp/qmp/{}.sock,server=on,wait=off ", u);
  cmd_ += fmt::format("-chardev socket,id=monitor,path=/tmp/monitor/{}.sock,server=on,wait=off ", u);
  cmd_ += "-monitor chardev:monitor ";
  cmd_ += fmt::format("-chardev socket,id=serial0,path=/tmp/console/{}.sock,server=on,wait=off ", u);
  cmd_ += "-device isa-serial,chardev=serial0 ";
  // Disks, passthrough and kernel options are appended to the same command line, which the closing
  // taskFail guards as a whole.
  AddDiskConfiguration();
  AddPCIPassthrough(devices);
  AddKernelBoot();
  cmd_ += " || taskFail \"Launching VM Failed\";";
}

// SCSI is chosen when the first comma-separated element of DriverDisk is "scsi"; otherwise the
// whole DriverDisk text is passed as if=. n is incremented before any skip, so disk ids and boot
// indexes follow the position in Disks.
void QEMUBuilder::AddDiskConfiguration() {
  auto elements = base::Split(VM.DriverDisk, ",");
  bool scsi = !elements.empty() && elements[0] == "scsi";
  std::string d = ShellQuote(VM.DriverDisk);
  int n = 0;
  for (const auto& disk : Disks) {
    ++n;
    auto dir = ParseDiskDir(disk.Dir);
    auto path = ShellQuote(GetDiskPath(disk));
    auto scsi_device = fmt::format(" -device scsi-hd,drive=disk{0},bootindex={0},rotation_rate=1", n);
    if (dir.type == "lvmthin" || dir.type == "lvm") {
      if (GetDiskPath(disk).empty()) continue;
      if (scsi)
        cmd_ += fmt::format(" -drive file={},id=disk{},if=none,format=raw,cache=none,discard=unmap,detect-zeroes=unmap",
                            path, n) +
                scsi_device;
      else
        cmd_ += fmt::format(" -drive file={},if={},format=raw,discard=unmap,detect-zeroes=unmap", path, d);
    } else if (dir.type == "flatfile") {
      if (scsi)
        cmd_ += fmt::format(" -drive file={},id=disk{},if=none,format=raw,cache=none,detect-zeroes=unmap", path, n) +
                scsi_device;
      else
        cmd_ += fmt::format(" -drive file={},if={},format=raw,detect-zeroes=unmap", path, d);
    } else if (dir.type == "qcow2") {
      if (scsi)
        cmd_ +=
            fmt::format(" -drive file={},id=disk{},if=none,format=qcow2,cache=none,discard=unmap,detect-zeroes=unmap",
                        path, n) +
            scsi_device;
      else
        cmd_ += fmt::format(" -drive file={},if={},format=qcow2,discard=unmap,detect-zeroes=unmap", path, d);
    } else if (dir.type == "rbd") {
      // Dir is split on ':'. The second field is the pool, and any further fields follow the image
      // as options. So "rbd:pool:x" gives "pool/FILE:x", and "rbd:pool/" gives "pool/FILE".
      auto fields = base::Split(disk.Dir, ":");
      if (fields.size() < 2 || fields[1].empty()) continue;
      std::string image;
      if (fields.size() > 2) {
        image = fields[1] + "/" + disk.File;
        for (size_t i = 2; i < fields.size(); ++i) image += ":" + fields[i];
      } else {
        std::string pool = fields[1];
        if (!pool.empty() && pool.back() == '/') pool.pop_back();
        image = pool + "/" + disk.File;
      }
      // The client id is the node's hostname up to its first dot. rbd disks always attach as
      // scsi-hd, whatever the driver.
      std::string client = Node.Hostname.substr(0, Node.Hostname.find('.'));
      cmd_ += fmt::format(" -drive {},id=disk{},if=none,format=raw,discard=on",
                          ShellQuote("file=rbd:" + image + ":id=" + client + ":conf=/etc/ceph/ceph.conf"), n);
      cmd_ += fmt::format(" -device scsi-hd,drive=disk{0},bootindex={0},discard_granularity=4096", n);
    } else {
      // Any other dir type is used as a raw file at dir plus file name.
      cmd_ += fmt::format(" -drive file={},if={},format=raw", ShellQuote(disk.Dir + disk.File), d);
    }
  }

  // The config image takes the next index after the disks; it attaches as a SCSI disk under UEFI
  // and as a floppy otherwise.
  std::string config = fmt::format("/home/{}/config.img", VM.Username);
  int c = static_cast<int>(Disks.size()) + 1;
  if (UEFI()) {
    cmd_ += fmt::format(" -drive file={0},id=disk{1},if=none,format=raw,index={1}", config, c);
    cmd_ += fmt::format(" -device scsi-hd,drive=disk{}", c);
  } else {
    cmd_ += fmt::format(" -drive file={},if=floppy,format=raw", config);
  }

  if (VM.ISO.empty()) return;
  std::string dir = Node.ISOPath.empty() ? "/var/lib/tavrinx/iso" : Node.ISOPath;
  // The device id is the element's place in the whole stored list, blanks
  // included: that is the name an unmount detaches it by.
  auto isos = base::Split(VM.ISO, ",");
  for (size_t i = 0; i < isos.size(); ++i) {
    auto name = base::Trim(isos[i]);
    // Invalid names are skipped without shifting i, so "a.iso,,b.iso" gives cdimg0 and cdimg2. The
    // file's existence is checked when the script runs.
    if (!IsoNameOK(name)) continue;
    auto p = ShellQuote(dir + "/" + name);
    cmd_ += fmt::format(
        " $(if [ -f {0} ]; then echo \"-drive file=\"{0}\",id=cdimg{1},if=none,media=cdrom,readonly=on -device "
        "ide-cd,drive=cdimg{1},id=cdrom{1}\"; else echo \"Warning: ISO not found, skipping: \"{2} >&2; fi)",
        p, i, ShellQuote(name));
  }
}

void QEMUBuilder::AddPCIPassthrough(const std::vector<PCIAllocation>& devices) {
  for (const auto& d : devices) cmd_ += fmt::format(" -device {}", ShellQuote("vfio-pci,host=" + d.pci_address));
}

void QEMUBuilder::AddKernelBoot() {
  // Direct kernel boot adds -no-reboot, so a guest reboot ends QEMU.
  if (!KernelBoot()) return;
  cmd_ += " -kernel " + ShellQuote(VM.KernelPath);
  if (!VM.InitrdPath.empty()) cmd_ += " -initrd " + ShellQuote(VM.InitrdPath);
  if (!VM.Cmdline.empty()) cmd_ += " -append " + ShellQuote(VM.Cmdline);
  cmd_ += " -no-reboot";
}

void QEMUBuilder::SetVNCPassword() {
  Stage("Setting VNC Password");
  // The password travels as a named secret; the script only refers to the shell variable that
  // tasks::SecretVariable names.
  Secrets.push_back({std::string(kVNCPasswordSecret), VM.KVMPassword});
  // printf is bash's own: the password reaches the agent through the pipe
  // and never any process's arguments. Without it (a script re-run after a
  // panel restart) the display keeps refusing every password until the
  // next start sets one.
  const std::string var = tasks::SecretVariable(kVNCPasswordSecret);
  cmd_ += fmt::format(
      "if [ -n \"${{{0}:-}}\" ]; then printf '{{ \"execute\": \"qmp_capabilities\" }}\\n{{ \"execute\": "
      "\"set_password\", \"arguments\": {{ \"protocol\": \"vnc\", \"password\": \"%s\" }} }}\\n' \"${0}\" | vm qmp "
      "/tmp/qmp/{1}.sock >/dev/null; fi;",
      var, VM.Username);
}

// Queries the vCPU thread ids over QMP and pins vCPU i to host CPU i, for i from 0 to the plan's
// CPU count minus one.
void QEMUBuilder::AddCPUPinning() {
  int c = ParseCPUNum(VM.PlanCPUNum);
  std::string map;
  for (int i = 0; i < c; ++i) map += (i ? " " : "") + std::to_string(i);
  Stage("Pinning CPU Cores");
  cmd_ += fmt::format(
      "echo '{{ \"execute\": \"qmp_capabilities\" }}\n{{ \"execute\": \"query-cpus-fast\" }}\n' | vm qmp "
      "/tmp/qmp/{}.sock | tail -1 | jq '.return[].\"thread-id\"' | awk '{{ print NR \";\" $0 }}' | "
      "xargs -n1 bash -c 'CPUMAP=({}) >/dev/null;CPUNUM=$(($(echo $0 | cut -d\";\" -f1)-1));TID=$(echo $0 | cut "
      "-d\";\" -f2);taskset -c -p ${{CPUMAP[$CPUNUM]}} $TID';",
      VM.Username, map);
}

std::string QEMUBuilder::BuildCgroupCommand() {
  // Empty, "0" and "unlimited" mean no limit. The disk speed is read as MB per second through
  // utils::ParseSize, and IOPS through LeadingInt.
  auto limited = [](const std::string& v) { return !v.empty() && v != "0" && v != "unlimited"; };
  int64_t bps = 0;
  if (limited(VM.PlanDiskSpeed)) {
    auto b = utils::ParseSize(VM.PlanDiskSpeed + "MB");
    if (b && *b >= 1) bps = *b;
  }
  int iops = 0;
  if (limited(VM.PlanDiskIOPS)) {
    std::string why;
    auto v = LeadingInt(VM.PlanDiskIOPS, &why);
    if (!v)
      base::Logf("failed to parse IOPS limit {}: {}", db::Quote(VM.PlanDiskIOPS), why);
    else if (*v > 0)
      iops = *v;
  }
  // With neither limit set, the cgroup step is left out entirely.
  if (bps == 0 && iops == 0) return "";

  std::string g = "/sys/fs/cgroup/blkio/" + VM.Username;
  // Everything is wrapped in a check that the running kernel was built with block throttling,
  // under the cgroup v1 blkio hierarchy.
  std::string t = "if grep -q \"^CONFIG_BLK_DEV_THROTTLING=y\" \"/boot/config-$(uname -r)\" 2>/dev/null; then ";
  t += fmt::format("mkdir -p {};", g);
  for (const auto& disk : Disks) {
    auto p = GetDiskPath(disk);
    if (p.empty()) continue;
    auto type = ParseDiskDir(disk.Dir).type;
    // For LVM, the device is the resolved volume path; for files, it is the device that df reports
    // for the file.
    if (type == "lvmthin" || type == "lvm")
      t += fmt::format("DEVPATH=$(readlink -f {} 2>/dev/null);", ShellQuote(p));
    else
      t += fmt::format("DEVPATH=$(df {} 2>/dev/null | grep -v \"Mounted on\" | awk '{{print $1}}');", ShellQuote(p));
    t += "if [ -n \"$DEVPATH\" ] && [ -b \"$DEVPATH\" ]; then ";
    // stat prints the major and minor numbers in hex, which are converted to decimal before being
    // written as "major:minor value".
    t += "read -r minor major < <(stat -c '%T %t' \"$DEVPATH\" 2>/dev/null);";
    t += "minor=$((16#$minor));major=$((16#$major));";
    if (bps > 0) {
      t += fmt::format("echo \"$major:$minor {}\" > {}/blkio.throttle.read_bps_device 2>/dev/null;", bps, g);
      t += fmt::format("echo \"$major:$minor {}\" > {}/blkio.throttle.write_bps_device 2>/dev/null;", bps, g);
    }
    if (iops > 0) {
      t += fmt::format("echo \"$major:$minor {}\" > {}/blkio.throttle.read_iops_device 2>/dev/null;", iops, g);
      t += fmt::format("echo \"$major:$minor {}\" > {}/blkio.throttle.write_iops_device 2>/dev/null;", iops, g);
    }
    t += "fi;";
  }
  // Finds the QEMU process by its "-name USERNAME" argument followed by a space, '|' or comma, and
  // moves that PID into the cgroup.
  t += fmt::format("PID=$(ps aux | grep \"[ ]-name {}[ |,]\" | awk '{{print $2}}');", VM.Username);
  t += fmt::format("echo $PID > {}/tasks 2>/dev/null;", g);
  t += "fi;";
  return t;
}

}  // namespace vmscript
