// A VM started for real: the start script runs as a task of the panel's
// task engine on a fake node (its own network namespace, real iproute2,
// iptables, tc, useradd, mkfs, socat and QEMU under TCG, and the node agent
// as its console logger), then the stop script takes it all away again.
// The test changes only what a machine without KVM needs: the accelerator,
// the CPU model and vhost.
#include <gtest/gtest.h>

#include <filesystem>

#include "panel/db/db.h"
#include "panel/services/secrets.h"
#include "panel/services/tasks/manager.h"
#include "panel/services/vmscript/fixture_test.h"
#include "panel/services/vmscript/stop.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "tests/harness/boot_disk.h"
#include "tests/harness/test_node.h"
#include "tests/support/checkout.h"
#include "tests/support/support.h"

namespace vmscript {
namespace {

using namespace std::chrono_literals;
using testing::AddRow;

auto* env = ::testing::AddGlobalTestEnvironment(new testing::Env);

// A boot sector that writes a line to the first serial port about once a
// second, forever: the console logger may attach at any time.
std::string GuestDisk() {
  std::string code = {
      '\x31', '\xC0',                  // xor ax, ax
      '\x8E', '\xD8',                  // mov ds, ax
      '\xFB',                          // sti
      '\xBA', '\xF8', '\x03',          // mov dx, 0x3f8
      '\xBE', '\x1C', '\x7C',          // mov si, 0x7c1c (the text)
      '\xAC',                          // lodsb
      '\x84', '\xC0',                  // test al, al
      '\x74', '\x03',                  // jz +3
      '\xEE',                          // out dx, al
      '\xEB', '\xF8',                  // jmp lodsb
      '\xBB', '\x12', '\x00',          // mov bx, 18 (timer ticks)
      '\xF4',                          // hlt
      '\x4B',                          // dec bx
      '\x75', '\xFC',                  // jnz hlt
      '\xEB', '\xE9',                  // jmp mov dx
  };
  code += "moxel-guest-up\r\n";
  code += '\0';
  return harness::BootDisk(code);
}

class RealVM : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(node_.Start());
    node_.RemoveStandIn("qemu-system-x86_64");
    auto sealed = services::Encrypt(node_.PrivateKeyPEM());
    ASSERT_TRUE(sealed);
    ASSERT_NO_FATAL_FAILURE(AddRow("nodes", {{"hostname", "node1"},
                                             {"ip_address_public", node_.Address()},
                                             {"ssh_user", node_.User()},
                                             {"ssh_port", node_.Port()},
                                             {"ssh_privatekey", *sealed},
                                             {"interface_public", "eth0"},
                                             {"portfwd", 1}}));
    ASSERT_TRUE(logs_.Path().size());
    tasks::Options o;
    o.log_dir = logs_.File("tasks");
    o.idle_pass = 200ms;
    engine_ = std::make_unique<tasks::Manager>(o);
    ASSERT_TRUE(engine_->Start());
  }

  std::string OnNode(const std::string& cmd) {
    auto out = node_.Shell(cmd);
    return out ? *out : out.error().message();
  }

  // Runs script as the VM task desc and answers its final status; the
  // task's output is kept for the failure message.
  std::string RunTask(const std::string& desc, const std::string& script, const tasks::TaskSecrets& secrets = {}) {
    tasks::AddTaskRequest r;
    r.Secrets = secrets;
    r.Script = script;
    r.Desc = desc;
    r.Owner = "vt_1";
    r.Admin = "alice";
    r.Status = tasks::kScheduled;
    r.Type = "vm";
    r.Server = "node1";
    auto t = engine_->CreateTask(r);
    if (!t) return "create: " + t.error().message();
    return testing::AwaitTask(*engine_, t->ID, logs_.File("tasks"), &output_);
  }

  harness::TestNode node_{{.own_network = true}};
  support::TempDir logs_;
  std::unique_ptr<tasks::Manager> engine_;
  std::string output_;
};

TEST_F(RealVM, StartScriptRunsTheGuestAndStopScriptRemovesItsTraces) {
  // The node as its setup leaves it: the agent, the VNC certificate
  // (readable by all at first) and the VM's disk image.
  ASSERT_TRUE(std::filesystem::copy_file(support::BuildPath("agent/vm"), node_.Dir() + "/vm"));
  ASSERT_TRUE(base::WriteFileAtomic(node_.Dir() + "/guest.img", GuestDisk(), 0644));
  std::string prep = OnNode(
      "set -e; install -m 0755 " + node_.Dir() + "/vm /usr/bin/vm; mkdir -p /var/lib/vmtest /etc/tavrinx/ssl; cp " +
      node_.Dir() +
      "/guest.img /var/lib/vmtest/vt_1_os.img; mkdir -p /var/lib/tavrinx/iso; head -c 65536 /dev/zero > "
      "/var/lib/tavrinx/iso/tools.iso; cd /etc/tavrinx/ssl; "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=ca -days 2 "
      "-keyout /tmp/ca.key -out ca-cert.pem 2>/dev/null; "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=node1 -keyout server-key.pem "
      "-out /tmp/server.csr 2>/dev/null; "
      "openssl x509 -req -in /tmp/server.csr -CA ca-cert.pem -CAkey /tmp/ca.key -CAcreateserial -days 2 "
      "-extfile <(printf 'basicConstraints=critical,CA:FALSE\\nkeyUsage=digitalSignature,keyEncipherment\\n"
      "extendedKeyUsage=serverAuth\\n') -out server-cert.pem 2>/dev/null; chmod 0644 *.pem; echo ready");
  ASSERT_EQ(prep, "ready\n");

  ASSERT_NO_FATAL_FAILURE(AddRow("vm", {{"username", "vt_1"},
                                        {"node", "node1"},
                                        {"owner", "alice"},
                                        {"plan_memory", "64"},
                                        {"plan_cpu_num", "1"},
                                        {"driver_disk", "scsi"},
                                        {"driver_net", "virtio"},
                                        {"ip_addresses", "192.0.2.10, 192.0.2.11"},
                                        {"plan_port_speed", "100MB"},
                                        {"block_email", 1},
                                        {"hostname", "vt.example.test"},
                                        {"template", "debian-12"},
                                        {"iso", "tools.iso,missing.iso"}}));
  ASSERT_NO_FATAL_FAILURE(
      AddRow("vm_disks", {{"owner", "vt_1"}, {"dir", "flatfile:/var/lib/vmtest/"}, {"file", "vt_1_os"}}));
  ASSERT_NO_FATAL_FAILURE(AddRow("ipv6", {{"vm", "vt_1"}, {"ip", "2001:db8:7::"}, {"cidr", 64}}));
  ASSERT_NO_FATAL_FAILURE(AddRow("ports", {{"owner", "vt_1"}, {"proto", "TCP"}, {"port", 2222}, {"dst", 22}}));
  // A forward onto the node's console relay, stored and set before such
  // ports were refused.
  ASSERT_NO_FATAL_FAILURE(AddRow("ports", {{"owner", "vt_1"}, {"proto", "TCP"}, {"port", 443}, {"dst", 443}}));
  ASSERT_EQ(OnNode("iptables -t nat -N portfwd && iptables -t nat -A portfwd -p tcp --dport 443 -j DNAT "
                   "--to-destination 192.0.2.10:443 && echo set"),
            "set\n");

  auto vm = testing::LoadVM("vt_1");
  auto start = BuildStartCommand(vm);
  std::string script = start.script;
  auto console = EnsureConsoleKey(&vm);
  ASSERT_TRUE(console) << console.error().message();
  script += *console;
  script = base::ReplaceAll(script, "accel=kvm", "accel=tcg");
  script = base::ReplaceAll(script, "-cpu host", "-cpu max");
  script = base::ReplaceAll(script, "vhost=on", "vhost=off");
  ASSERT_EQ(RunTask("Starting VM", script, start.secrets), "Complete") << output_;
  vm = testing::LoadVM("vt_1");
  ASSERT_EQ(vm.VNCDisplay, 2);

  EXPECT_NE(OnNode("pgrep -f -- '[-]name vt_1 ' || echo none"), "none\n");
  // QEMU dropped to the VM's own account, which the script made.
  EXPECT_EQ(OnNode("ps -o user= -p \"$(pgrep -f -- '[-]name vt_1 ')\""), "vt_1\n");
  auto addrs = OnNode("ip -o addr show dev tap.vt_1");
  EXPECT_NE(addrs.find("169.254.1.1/32"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find("2001:db8:7::1/64"), std::string::npos) << addrs;
  auto routes = OnNode("ip route show dev tap.vt_1");
  EXPECT_NE(routes.find("192.0.2.10 "), std::string::npos) << routes;
  EXPECT_NE(routes.find("192.0.2.11 "), std::string::npos) << routes;

  // The CD-ROM device carries the name an unmount detaches it by.
  auto devices = OnNode(
      "printf '{\"execute\":\"qmp_capabilities\"}\\n{\"execute\":\"qom-list\",\"arguments\":{\"path\":"
      "\"/machine/peripheral\"}}\\n' | socat - unix-connect:/tmp/qmp/vt_1.sock");
  EXPECT_NE(devices.find("\"name\": \"cdrom0\""), std::string::npos) << devices;
  EXPECT_EQ(devices.find("cdrom1"), std::string::npos) << devices;
  EXPECT_NE(output_.find("Warning: ISO not found, skipping: missing.iso"), std::string::npos) << output_;

  // The mark comes before the chain's final ACCEPT, so shaping sees the packets.
  const std::string chain =
      "-N vt_1\n-A vt_1 -j MARK --set-xmark 0x2/0xffffffff\n"
      "-A vt_1 -p tcp -m multiport --dports 25,465,587 -j DROP\n-A vt_1 -j ACCEPT\n";
  EXPECT_EQ(OnNode("iptables -S vt_1"), chain);
  EXPECT_EQ(OnNode("ip6tables -S vt_1"), chain);
  auto input = OnNode("iptables -S INPUT; iptables -S FORWARD");
  EXPECT_NE(input.find("-A INPUT -i tap.vt_1 -j vt_1"), std::string::npos) << input;
  EXPECT_NE(input.find("-A FORWARD -i tap.vt_1 -j vt_1"), std::string::npos) << input;
  EXPECT_EQ(input.find("--dport 2 "), std::string::npos) << input;
  auto nat = OnNode("iptables -t nat -S portfwd");
  EXPECT_NE(nat.find("-p tcp -m tcp --dport 2222 -j DNAT --to-destination 192.0.2.10:22"), std::string::npos) << nat;
  EXPECT_EQ(nat.find("--dport 443 "), std::string::npos) << nat;
  EXPECT_NE(output_.find("Port forward TCP 443 left out: the server uses that port"), std::string::npos) << output_;

  auto shaping = OnNode("tc class show dev eth0; tc class show dev tap.vt_1");
  EXPECT_EQ(shaping,
            "class htb 1:2 root prio 0 rate 100Mbit ceil 100Mbit burst 10Mb cburst 10Mb \n"
            "class htb 1:10 root prio 0 rate 100Mbit ceil 100Mbit burst 10Mb cburst 10Mb \n");
  // The mark filter needs the kernel's fw classifier, which not every
  // test machine's kernel has.
  if (OnNode("ip link add fwprobe type dummy && tc qdisc add dev fwprobe root handle 1: htb && tc filter add dev "
             "fwprobe parent 1: protocol ip prio 1 handle 1 fw flowid 1:1 && echo yes; ip link del fwprobe") == "yes\n") {
    auto filters = OnNode("tc filter show dev eth0");
    EXPECT_NE(filters.find("handle 0x2 classid 1:2"), std::string::npos) << filters;
  }

  // What only root may read stays so.
  EXPECT_EQ(OnNode("stat -c '%a %U' /home/vt_1/config.img /etc/tavrinx/ssl/server-key.pem "
                   "/etc/tavrinx/ssl/server-cert.pem /home/vt_1/.ssh/authorized_keys"),
            "600 root\n600 root\n644 root\n600 vt_1\n");
  auto keys = OnNode("cat /home/vt_1/.ssh/authorized_keys");
  EXPECT_TRUE(keys.starts_with("command=\"/usr/bin/vm console-attach vt_1\",no-agent-forwarding,")) << keys;
  EXPECT_EQ(keys.find('\n'), std::string::npos) << keys;
  // A floppy image with a FAT file system; its files where the node's
  // kernel can mount FAT, and none of them beside it where it cannot.
  EXPECT_EQ(OnNode("stat -c %s /home/vt_1/config.img; dd if=/home/vt_1/config.img bs=1 skip=54 count=5 2>/dev/null"),
            "1474560\nFAT12");
  if (OnNode("grep -qw vfat /proc/filesystems && echo yes") == "yes\n") {
    EXPECT_EQ(OnNode("mkdir -p /mnt/cfg && mount -o loop,ro /home/vt_1/config.img /mnt/cfg && cat "
                     "/mnt/cfg/hostname.txt /mnt/cfg/ips.txt /mnt/cfg/gateway.txt /mnt/cfg/ipv6.txt; umount /mnt/cfg"),
              "vt.example.test\n192.0.2.10\n 192.0.2.11\n169.254.1.1\n2001:db8:7::a\n");
  } else {
    EXPECT_EQ(OnNode("ls /home/vt_1 /home/vt_1/mnt"), "/home/vt_1:\nconfig.img\nmnt\n\n/home/vt_1/mnt:\n");
  }

  // The guest's serial output reaches the console logger's viewers.
  std::string seen;
  EXPECT_TRUE(support::WaitUntil(
      [&] {
        seen = OnNode("timeout 3 socat -u UNIX-CONNECT:/tmp/console/vt_1.client.sock - 2>&1 | head -c 4000");
        return seen.find("moxel-guest-up") != std::string::npos;
      },
      120s))
      << seen;

  ASSERT_EQ(RunTask("Stopping VM", BuildShutdownCommand(vm, true, true)), "Complete") << output_;
  EXPECT_EQ(OnNode("pgrep -f -- '[-]name vt_1 ' || echo none"), "none\n");
  EXPECT_EQ(OnNode("ip link show tap.vt_1 >/dev/null 2>&1 || echo gone"), "gone\n");
  EXPECT_EQ(OnNode("iptables -S vt_1 >/dev/null 2>&1 || ip6tables -S vt_1 >/dev/null 2>&1 || echo gone"), "gone\n");
  auto left = OnNode("iptables -S; ip6tables -S; ip route; ip -6 route; tc class show dev eth0; tc filter show dev eth0");
  EXPECT_EQ(left.find("vt_1"), std::string::npos) << left;
  EXPECT_EQ(left.find("1:2"), std::string::npos) << left;
  EXPECT_EQ(left.find("192.0.2.1"), std::string::npos) << left;
}

}  // namespace
}  // namespace vmscript
