// The start and stop scripts of VMs of every firmware, disk kind and boot
// kind, against checked-in texts, each read by bash and by shellcheck.
// MOXEL_UPDATE_GOLDEN=1 writes the texts instead of comparing them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "panel/services/secrets.h"
#include "panel/services/vmscript/fixture_test.h"
#include "panel/services/vmscript/stop.h"
#include "pkg/base/file.h"
#include "tests/support/checkout.h"
#include "tests/support/support.h"

namespace vmscript {
namespace {

using testing::AddRow;
using testing::Columns;

// Registers the install environment as a global gtest environment during static initialization, so
// gtest sets it up before these tests run.
auto* env = ::testing::AddGlobalTestEnvironment(new testing::Env);

// Fixed values where the builder would otherwise make random ones.
Columns BaseVM(const std::string& u, const std::string& node) {
  // Each case starts from these columns, so scripts differ only by what a case's setup changes.
  // kvm_password is checked below as the VNC_PASSWORD secret.
  return {{"username", u},          {"node", node},
          {"plan_memory", "2048"},  {"plan_cpu_num", "2"},
          {"driver_disk", "virtio"}, {"driver_net", "virtio"},
          {"mac_address", "02:11:22:33:44:55"}, {"kvm_password", "Ab3dEf7h"},
          {"vnc_display", 4},       {"ip_addresses", "192.0.2.10"},
          {"hostname", "web.example.test"}, {"template", "debian-12"}};
}

// Compares the script with testdata/<name>.sh, or rewrites that file in update mode. It then
// parses the script with bash and shellcheck. A text mismatch is only an EXPECT, so both checkers
// still run and report.
void Check(const std::string& name, const std::string& script) {
  std::string path = support::SourcePath("panel/services/vmscript/testdata/" + name + ".sh");
  // Update mode depends only on whether the variable is present, so any value turns it on.
  if (std::getenv("MOXEL_UPDATE_GOLDEN")) {
    ASSERT_TRUE(base::WriteFileAtomic(path, script, 0644));
  } else {
    auto want = base::ReadFile(path);
    ASSERT_TRUE(want) << path;
    EXPECT_EQ(script, *want) << name << ": rerun with MOXEL_UPDATE_GOLDEN=1 and read the diff";
  }
  support::TempDir dir;
  // The task engine defines these ahead of every script.
  auto file = dir.Write(name + ".sh", "#!/bin/bash\ntaskFail() { printf \"Task Aborted: $1\\n\"; exit 1; }; "
                                      "taskWarn() { printf \"$1\\n\" >&2; };\n" + script + "\n");
  // bash -n parses without running anything, so scripts full of ip, iptables and QEMU commands are
  // checked without touching the host. Merged stderr carries the parse error into the message.
  auto [out, rc] = support::RunCommand("bash -n " + file + " 2>&1");
  EXPECT_EQ(rc, 0) << name << ": " << out;
  // Warnings and errors fail; style notes do not. Meant as written: QMP
  // commands one per line in one quoted text (SC1078), and the lvchange
  // failure flag and the graceful wait's loop counter, set and not read
  // (SC2034), and the CD-ROM options that split into words (SC2046).
  std::tie(out, rc) = support::RunCommand("shellcheck -s bash -S warning -e SC1078,SC2034,SC2046 -f gcc " + file + " 2>&1");
  EXPECT_EQ(rc, 0) << name << ":\n" << out;
}

// setup edits the base VM and node columns before they are inserted. The loop fills in each disk
// row's owner.
struct Case {
  std::string name;
  std::function<void(Columns& vm, Columns& node)> setup;
  std::vector<Columns> disks;
};

TEST(Golden, StartScripts) {
  // Starts with no VM rows, because the database outlives a single test.
  ASSERT_TRUE(db::Exec("DELETE FROM vm"));
  // Six cases: bios, uefi, scsi, rbd, iso and kernel. Together they cover firmware, disk drivers,
  // every LVM, RBD, flat file and qcow2 location form (including an rbd path with extra colons),
  // ISO lists and kernel boot.
  std::vector<Case> cases = {
      {"bios",
       [](Columns& vm, Columns& node) {
         // The bios case turns on the most options at once: email blocking, two IPv4 addresses, a
         // port speed, DNS resolvers, port forwarding through a private IP, KSM and a reset
         // password.
         vm["block_email"] = 1;
         vm["plan_port_speed"] = "100MB";
         vm["ip_addresses"] = "192.0.2.10, 192.0.2.11";
         vm["dns_resolvers"] = "1.1.1.1 9.9.9.9";
         // The password is stored encrypted. Its quote character tests that the plaintext reaches
         // only the secrets, as checked below.
         vm["reset_password"] = *services::Encrypt("it's s3cret");
         node["portfwd"] = 1;
         node["portfwd_private_ip"] = "10.1.0.1";
         node["ksm"] = 1;
       },
       {{{"dir", "lvmthin:/dev/vg0/"}, {"file", "u1_os"}, {"disk_type", "OS"}},
        {{"dir", "flatfile:/srv/raw/"}, {"file", "u1_data"}, {"disk_type", "D"}}}},
      {"uefi",
       [](Columns& vm, Columns&) {
         vm["bios"] = "UEFI";
         vm["driver_disk"] = "scsi";
         vm["template"] = "Windows-2022";
         vm["gateway"] = "phy_public";
         vm["plan_cpu_num"] = "3";
         vm["plan_port_speed"] = "unlimited";
       },
       {{{"dir", "qcow2:/srv/q/"}, {"file", "u2_os"}, {"disk_type", "OS"}},
        {{"dir", "qcow2:/srv/q/"}, {"file", "u2_d1"}, {"disk_type", "D"}}}},
      {"scsi",
       [](Columns& vm, Columns& node) {
         // Driver options after a comma, disk bandwidth and IOPS limits, and a VLAN interface
         // whose dot the IPv6 sysctl keeps by using its slash form.
         vm["driver_disk"] = "scsi,discard";
         vm["plan_disk_speed"] = "100";
         vm["plan_disk_iops"] = "500";
         vm["plan_port_speed"] = "5";
         node["interface_public"] = "bond0.100";
       },
       {{{"dir", "lvm:/dev/data/"}, {"file", "u3_os"}, {"disk_type", "OS"}},
        {{"dir", "flatfile:/srv/raw/"}, {"file", "u3_d1"}, {"disk_type", "D"}}}},
      {"rbd", [](Columns&, Columns&) {},
       {{{"dir", "rbd:pool1/"}, {"file", "u4_os"}, {"disk_type", "OS"}},
        {{"dir", "rbd:pool2:ns:extra"}, {"file", "u4_d1"}, {"disk_type", "D"}}}},
      {"iso",
       [](Columns& vm, Columns& node) {
         // An ISO list with a mixed-case name, an empty entry, an absolute path, a
         // parent-directory path and a non-.iso name, against the node's ISO directory.
         vm["iso"] = "owner/a.iso, b.ISO,,/etc/x.iso,../c.iso,d.img,e.iso";
         node["iso_path"] = "/srv/iso";
       },
       {{{"dir", "flatfile:/srv/raw/"}, {"file", "u5_os"}, {"disk_type", "OS"}}}},
      {"kernel",
       [](Columns& vm, Columns&) {
         // Direct kernel boot with an initrd and a command line. The kernel path holds a quote,
         // and the OS disk sits on a bare volume group location.
         vm["boot_mode"] = "kernel";
         vm["kernel_path"] = "/boot/vmlinuz-it's";
         vm["initrd_path"] = "/boot/initrd.img";
         vm["cmdline"] = "console=ttyS0 root=/dev/vda1 quiet";
       },
       {{{"dir", "lvmthin:vg0"}, {"file", "u6_os"}, {"disk_type", "OS"}}}},
  };
  for (auto& c : cases) {
    // Names built from the case keep every case's VM and node distinct, e.g. g_bios on
    // node-bios.example.test, so rows from earlier cases do not collide.
    std::string u = "g_" + c.name, node = "node-" + c.name + ".example.test";
    Columns vm = BaseVM(u, node);
    Columns n = {{"hostname", node}, {"ip_address_public", "203.0.113.7"}};
    // setup runs before insertion, so its changes reach the rows the builder reads.
    c.setup(vm, n);
    ASSERT_NO_FATAL_FAILURE(AddRow("nodes", n));
    ASSERT_NO_FATAL_FAILURE(AddRow("vm", vm));
    // d is a copy, so the owner added here leaves the case's disk table untouched.
    for (auto d : c.disks) {
      d["owner"] = u;
      ASSERT_NO_FATAL_FAILURE(AddRow("vm_disks", d));
    }
    // Only bios gets IPv6 and port forward rows, and only its node has portfwd on, so one golden
    // text covers those steps.
    if (c.name == "bios") {
      ASSERT_NO_FATAL_FAILURE(AddRow("ipv6", {{"vm", u}, {"ip", "2001:db8:5::"}, {"cidr", 64}}));
      ASSERT_NO_FATAL_FAILURE(AddRow("ports", {{"owner", u}, {"proto", "TCP"}, {"port", 2222}, {"dst", 22}}));
      ASSERT_NO_FATAL_FAILURE(AddRow("ports", {{"owner", u}, {"proto", "UDP"}, {"port", 5353}, {"dst", 53}}));
    }
    // The VM is read back through the database, so the builder gets the model as loaded rather
    // than the raw columns.
    auto start = BuildStartCommand(testing::LoadVM(u));
    Check("start_" + c.name, start.script);
    // The passwords go beside the text, never in it.
    tasks::TaskSecrets want{{"VNC_PASSWORD", "Ab3dEf7h"}};
    // The expected list puts ROOT_PASSWORD ahead of VNC_PASSWORD, and only when a reset password
    // is set.
    if (c.name == "bios") want.insert(want.begin(), {"ROOT_PASSWORD", "it's s3cret"});
    EXPECT_EQ(start.secrets, want) << c.name;
    // Each plaintext value, e.g. "Ab3dEf7h", must be absent from the script text itself.
    for (const auto& secret : want) EXPECT_EQ(start.script.find(secret.value), std::string::npos) << c.name;
  }
}

TEST(Golden, StopScriptsAndConsoleSetUp) {
  // The node names eno1, so the stop script's tc lines use that interface and not the eth0
  // fallback.
  ASSERT_NO_FATAL_FAILURE(AddRow("nodes", {{"hostname", "node-stop"}, {"interface_public", "eno1"}}));
  ASSERT_NO_FATAL_FAILURE(AddRow("vm", BaseVM("s_1", "node-stop")));
  auto vm = testing::LoadVM("s_1");
  // The first text has the QMP powerdown, the wait loop and the Complete marker. The forced text
  // has none of them.
  Check("stop", BuildShutdownCommand(vm, false, true));
  Check("stop_forced", BuildShutdownCommand(vm, true, false));
  // The key ends in a newline that BuildConsoleAuthorizedKey trims, so the base64 in the golden
  // text stays fixed.
  Check("console_setup", BuildConsoleSetupCmd("s_1", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFixedKeyForTests\n"));
}

}  // namespace
}  // namespace vmscript
