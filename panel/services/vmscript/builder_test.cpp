// What building a start script changes in the database, and the parts of
// the script whose values matter most, run where they can be run.
#include "panel/services/vmscript/builder.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "panel/services/sealed.h"
#include "panel/services/secrets.h"
#include "panel/services/tasks/protocol.h"
#include "panel/services/vmscript/fixture_test.h"
#include "panel/services/vmscript/stop.h"
#include "pkg/base/file.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"
#include "tests/support/support.h"

namespace vmscript {
namespace {

using testing::AddRow;
using testing::LoadVM;

// Registered once for the whole test binary; gtest takes ownership of the environment object and
// runs its set-up before the first test.
auto* env = ::testing::AddGlobalTestEnvironment(new testing::Env);

// Every test starts from empty vm, nodes and vm_disks tables plus one node n1, so displays, disks
// and node lookups never carry over between tests.
class Builder : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::Exec("DELETE FROM vm"));
    ASSERT_TRUE(db::Exec("DELETE FROM nodes"));
    ASSERT_TRUE(db::Exec("DELETE FROM vm_disks"));
    // n1 stores no public interface, so scripts built here name eth0. Its public address is what
    // the phy_public gateway case expects back.
    ASSERT_NO_FATAL_FAILURE(AddRow("nodes", {{"hostname", "n1"}, {"ip_address_public", "203.0.113.7"}}));
  }
  // The VM is reloaded from the database on every call, so a build sees what the previous build
  // wrote (display, MAC, cleared fields). Secrets are dropped here.
  std::string Start(const std::string& u) { return BuildStartCommand(LoadVM(u)).script; }
};

TEST_F(Builder, VNCDisplaysGoTwoApartPerNodeAndStay) {
  ASSERT_NO_FATAL_FAILURE(AddRow("vm", {{"username", "a"}, {"node", "n1"}}));
  Start("a");
  // With no display yet held on n1, the first one handed out is 2.
  EXPECT_EQ(LoadVM("a").VNCDisplay, 2);

  ASSERT_NO_FATAL_FAILURE(AddRow("vm", {{"username", "b"}, {"node", "n1"}, {"vnc_display", 5}}));
  ASSERT_NO_FATAL_FAILURE(AddRow("vm", {{"username", "c"}, {"node", "n1"}}));
  ASSERT_NO_FATAL_FAILURE(AddRow("nodes", {{"hostname", "n2"}}));
  ASSERT_NO_FATAL_FAILURE(AddRow("vm", {{"username", "d"}, {"node", "n2"}}));
  auto script = Start("c");
  // b already holds 5 on n1, so c gets 7, two above the highest held display, not a gap between 2
  // and 5. The script shows display 7 with websocket port 5908.
  EXPECT_EQ(LoadVM("c").VNCDisplay, 7);
  EXPECT_NE(script.find("-vnc :7,password=on,websocket=5908,"), std::string::npos);
  Start("d");
  EXPECT_EQ(LoadVM("d").VNCDisplay, 2);  // another node counts apart

  // A VM that already holds a display keeps it on a later start rather than moving above the
  // others.
  Start("a");
  EXPECT_EQ(LoadVM("a").VNCDisplay, 2);
}

TEST_F(Builder, SecondStartKeepsTheIdentityTheFirstOneMade) {
  // shutdown_by_user is set so the test can see the build clear it in the database.
  ASSERT_NO_FATAL_FAILURE(AddRow("vm", {{"username", "web_1"}, {"node", "n1"}, {"shutdown_by_user", "1"}}));
  auto first = BuildStartCommand(LoadVM("web_1"));
  auto vm = LoadVM("web_1");
  // 17 characters is six colon-separated hex bytes, for example "52:54:00:12:34:56".
  EXPECT_EQ(vm.MACAddress.size(), 17u);
  EXPECT_TRUE(vm.KVMPassword.starts_with("AESGCM$")) << "the VNC password is kept sealed";
  // The plain password is needed so the script can be searched for it and the secrets compared
  // against it.
  vm.KVMPassword = services::RevealSealed(vm.KVMPassword);
  EXPECT_EQ(vm.KVMPassword.size(), 8u);
  EXPECT_EQ(vm.ShutdownByUser, "");
  auto second = BuildStartCommand(LoadVM("web_1"));
  EXPECT_EQ(first.script, second.script);  // MAC, VNC password and display, SMBIOS UUID
  EXPECT_EQ(LoadVM("web_1").MACAddress, vm.MACAddress);
  EXPECT_NE(first.script.find("mac='" + vm.MACAddress + "'"), std::string::npos);
  // The VNC password travels beside the script, which is stored and sent
  // on a command line.
  EXPECT_EQ(first.script.find(vm.KVMPassword), std::string::npos);
  // With no reset password stored, the VNC password is the only secret.
  EXPECT_EQ(first.secrets, (tasks::TaskSecrets{{"VNC_PASSWORD", vm.KVMPassword}}));
  // The second build hands over the stored password again instead of making a new one.
  EXPECT_EQ(second.secrets, first.secrets);
}

TEST_F(Builder, CPUAndMemoryOfThePlan) {
  struct Case {
    const char* cpus;
    const char* memory;
    const char* smp;
    const char* pages;  // KiB of huge pages, then of MemAvailable
  } cases[] = {
      {
          "1",
          "2048",
          "-smp 1,maxcpus=1,sockets=1,cores=1,threads=1 ",
          "\"2097152\"",
      },
      {"2", "", "-smp 2,maxcpus=2,sockets=1,cores=1,threads=2 ", "\"1048576\""},
      {"3", "512 MB", "-smp 4,maxcpus=4,sockets=1,cores=2,threads=2 ", "\"524288\""},
      {"", "x", "-smp 1,maxcpus=1,sockets=1,cores=1,threads=1 ", "\"1048576\""},
      {"abc", "-5", "-smp 1,maxcpus=1,sockets=1,cores=1,threads=1 ", "\"1048576\""},
  };
  // The counter gives each case its own user name, so the rows never clash.
  int i = 0;
  for (const auto& c : cases) {
    std::string u = "p" + std::to_string(i++);
    ASSERT_NO_FATAL_FAILURE(
        AddRow("vm", {{"username", u}, {"node", "n1"}, {"plan_cpu_num", c.cpus}, {"plan_memory", c.memory}}));
    auto s = Start(u);
    EXPECT_NE(s.find(c.smp), std::string::npos) << c.cpus;
    // The figure is the plan's MiB times 1024. For example "2048" gives 2097152 KiB, and "", "x"
    // and "-5" fall back to 1024 MiB, which gives 1048576.
    EXPECT_NE(s.find("-lt " + std::string(c.pages)), std::string::npos) << c.memory;
    // QEMU gets the stored text as it is.
    EXPECT_NE(s.find("-m " + base::ShellQuote(c.memory) + " "), std::string::npos) << c.memory;
  }
  // Only the leading integer counts, so "4096MB" gives 4096. ParseCPUNum trims " 8 " and turns 0
  // into 1.
  EXPECT_EQ(ParseMemory("2048"), 2048);
  EXPECT_EQ(ParseMemory("4096MB"), 4096);
  EXPECT_EQ(ParseCPUNum(" 8 "), 8);
  EXPECT_EQ(ParseCPUNum("0"), 1);
}

// The cases show the rate read as mbit whatever the unit, so "1KB" gives 1mbit. The burst is 100k
// per mbit up to 1000k and is written in m beyond that, rounded down: 11 gives 1m and 100 gives
// 10m. "unlimited", empty and non-numeric speeds give no class.
TEST_F(Builder, PortSpeed) {
  struct Case {
    const char* speed;
    const char* want;  // "" when the VM gets no class
  } cases[] = {
      {"100MB", "htb rate 100mbit burst 10m cburst 10m;"},
      {"100", "htb rate 100mbit burst 10m cburst 10m;"},
      {"5", "htb rate 5mbit burst 500k cburst 500k;"},
      {"10MB", "htb rate 10mbit burst 1000k cburst 1000k;"},
      {"11MB", "htb rate 11mbit burst 1m cburst 1m;"},
      {"1KB", "htb rate 1mbit burst 100k cburst 100k;"},
      {"unlimited", ""},
      {"", ""},
      {"fast", ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string u = "s" + std::to_string(i++);
    ASSERT_NO_FATAL_FAILURE(
        AddRow("vm", {{"username", u}, {"node", "n1"}, {"plan_port_speed", c.speed}, {"vnc_display", 4}}));
    auto s = Start(u);
    if (*c.want) {
      EXPECT_NE(s.find("tc class add dev 'eth0' parent 1: classid 1:4 " + std::string(c.want)), std::string::npos)
          << c.speed;
      // Inside the tap device the class ids are fixed, parent 1:1 and class 1:10, whatever the
      // display.
      EXPECT_NE(s.find("tc class add dev tap." + u + " parent 1:1 classid 1:10 " + c.want), std::string::npos);
      // The mark goes first in the chain named after the VM's user name.
      EXPECT_NE(s.find("iptables -I " + u + " 1 -j MARK --set-mark 4;"), std::string::npos);
    } else {
      EXPECT_EQ(s.find("tc class add"), std::string::npos) << c.speed;
      EXPECT_EQ(s.find("--set-mark 4;"), std::string::npos) << c.speed;
      // Without a speed the script still deletes a class 1:4 that an earlier start may have left
      // on eth0, and drops the error when there is none.
      EXPECT_NE(s.find("tc class del dev 'eth0' parent 1: classid 1:4 2>/dev/null;"), std::string::npos);
    }
  }
}

// A forward stored before the ports the node answers on itself were
// refused starts no more: the VM starts without it, the task's log says so,
// and the rule an earlier start or its addition left in the chain goes.
TEST_F(Builder, StoredForwardsOntoThePortsTheNodeServesAreLeftOut) {
  // SetUp leaves the ports table alone, so it is emptied here.
  ASSERT_TRUE(db::Exec("DELETE FROM ports"));
  // portfwd turns forwarding on for n1. ssh_port 2200 makes 2200 one of the ports the node serves,
  // beside 22, 80 and 443, which the cases show refused for TCP only.
  ASSERT_TRUE(db::Exec("UPDATE nodes SET portfwd = 1, ssh_port = 2200 WHERE hostname = 'n1'"));
  ASSERT_NO_FATAL_FAILURE(AddRow("vm", {{"username", "f"}, {"node", "n1"}, {"ip_addresses", "192.0.2.5"}}));
  struct {
    const char* proto;
    int port;
    bool kept;
  } cases[] = {
      {"TCP", 22, false}, {"tcp", 2200, false}, {"TCP", 443, false},
      {"TCP", 80, false}, {"UDP", 22, true},    {"TCP", 8080, true},
  };
  for (const auto& c : cases)
    ASSERT_NO_FATAL_FAILURE(
        AddRow("ports", {{"owner", "f"}, {"node", "n1"}, {"proto", c.proto}, {"port", c.port}, {"dst", 9}}));
  const std::string s = Start("f");
  // Failure messages show the script from the forwarding stage on. std::min keeps substr valid
  // when that stage is absent.
  const std::string shown = s.substr(std::min(s.find("Forwarding Ports"), s.size()));
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.proto, c.port));
    // Rules carry the protocol in lower case, warnings in upper case, so "tcp" and "TCP" are
    // matched alike.
    const std::string p = base::ToLower(c.proto);
    const bool added = s.find(fmt::format("-A portfwd -p '{}' --dport {} -j DNAT --to-destination '192.0.2.5:9';", p,
                                          c.port)) != std::string::npos;
    const bool warned = s.find(fmt::format("taskWarn 'Port forward {} {} left out: the server uses that port';",
                                           base::ToUpper(c.proto), c.port)) != std::string::npos;
    EXPECT_EQ(added, c.kept) << shown;
    EXPECT_EQ(warned, !c.kept) << shown;
    // Each left-out forward gets the delete command that clears a DNAT rule left for it before;
    // kept ones get none.
    EXPECT_EQ(s.find(ForwardDelCommand(p, c.port)) != std::string::npos, !c.kept) << shown;
  }
}

// The configuration files as the guest reads them: the step's own commands,
// run by bash inside the task engine's wrapper, which reads the start's
// secrets from descriptor 3 as a node does, in a folder standing in for the
// mounted image.
std::map<std::string, std::string> ConfigFiles(const StartScript& start) {
  const std::string& script = start.script;
  // The text between these two markers is exactly what WriteConfigFiles emits inside the mounted
  // image.
  auto from = script.find("mnt && cd mnt && { ");
  auto to = script.find("cd ..;umount mnt; };");
  EXPECT_NE(from, std::string::npos);
  EXPECT_NE(to, std::string::npos);
  // An empty map makes the caller's comparison fail instead of letting substr run on npos.
  if (from == std::string::npos || to == std::string::npos) return {};
  from += std::string("mnt && cd mnt && { ").size();
  support::TempDir dir;
  // The cd comes first so every echo writes into out/ and not beside write.sh and the secrets file
  // in the same folder.
  auto file = dir.Write("write.sh", tasks::WrapScript("cd " + base::ShellQuote(dir.Path() + "/out") + " || exit 1\n" +
                                                          script.substr(from, to - from),
                                                      tasks::NewRunMarkers()));
  auto input = dir.Write("secrets", tasks::SecretInput(start.secrets));
  std::filesystem::create_directory(dir.File("out"));
  // The secrets arrive on descriptor 3, and stderr is merged so a failing run shows its errors.
  auto [out, rc] = support::RunCommand("bash " + base::ShellQuote(file) + " 3< " + base::ShellQuote(input) + " 2>&1");
  EXPECT_EQ(rc, 0) << out;
  std::map<std::string, std::string> files;
  for (auto& e : std::filesystem::directory_iterator(dir.File("out")))
    files[e.path().filename().string()] = base::ReadFile(e.path().string()).value_or("?");
  return files;
}

TEST_F(Builder, ConfigurationFiles) {
  // Quotes, a space, "$" and a backtick check that the password reaches the guest unchanged
  // through the shell.
  auto sealed = services::Encrypt("pa'ss \"w$rd`");
  ASSERT_TRUE(sealed);
  ASSERT_NO_FATAL_FAILURE(AddRow("vm", {{"username", "c1"},
                                        {"node", "n1"},
                                        {"template", "Windows-2003-std"},
                                        {"hostname", "host.example.test"},
                                        {"ip_addresses", "192.0.2.5,192.0.2.6"},
                                        {"dns_resolvers", "   "},
                                        {"gateway", "phy_public"},
                                        {"reset_password", *sealed}}));
  // Only the first row by id is used. The guest address and gateway are the stored text with "a"
  // and "1" appended, so "2001:db8:9::" gives "2001:db8:9::a".
  ASSERT_NO_FATAL_FAILURE(AddRow("ipv6", {{"vm", "c1"}, {"ip", "2001:db8:9::"}, {"cidr", 56}}));
  ASSERT_NO_FATAL_FAILURE(AddRow("ipv6", {{"vm", "c1"}, {"ip", "2001:db8:a::"}, {"cidr", 64}}));
  auto start = BuildStartCommand(LoadVM("c1"));
  // Only the task's secrets carry the password, never the stored script.
  EXPECT_EQ(start.script.find("w$rd"), std::string::npos);
  // Two secrets, the VNC password and the decrypted reset password.
  EXPECT_EQ(start.secrets.size(), 2u);
  auto files = ConfigFiles(start);
  std::map<std::string, std::string> want = {
      {"hostname.txt", "host\n"},
      {"ips.txt", "192.0.2.5\n192.0.2.6\n"},
      {"gateway.txt", "203.0.113.7\n"},
      {"dns.txt", "8.8.8.8\n9.9.9.9\n"},
      {"netmask.txt", "255.255.255.0\n"},
      {"ipv6.txt", "2001:db8:9::a\n"},
      {"ipv6_gateway.txt", "2001:db8:9::1\n"},
      {"ipv6_cidr.txt", "56\n"},
      {"password.txt", "pa'ss \"w$rd`\n"},
  };
  EXPECT_EQ(files, want);
  // Handing the password over clears it in the database.
  EXPECT_EQ(LoadVM("c1").ResetPassword, "");

  // The password is handed over once.
  start = BuildStartCommand(LoadVM("c1"));
  EXPECT_EQ(start.secrets, (tasks::TaskSecrets{{"VNC_PASSWORD", services::RevealSealed(LoadVM("c1").KVMPassword)}}));
  files = ConfigFiles(start);
  EXPECT_EQ(files.count("password.txt"), 0u);

  // A task re-run after a panel restart has lost its secrets: no empty
  // password reaches the guest.
  ASSERT_TRUE(db::Exec("UPDATE vm SET reset_password = ? WHERE username = 'c1'", *sealed));
  start = BuildStartCommand(LoadVM("c1"));
  start.secrets.clear();
  files = ConfigFiles(start);
  EXPECT_EQ(files.count("password.txt"), 0u);

  // One that no longer decrypts stays for a later start.
  ASSERT_NO_FATAL_FAILURE(
      AddRow("vm", {{"username", "c2"}, {"node", "n1"}, {"reset_password", "AESGCM$bm90IHNlYWxlZA=="}}));
  files = ConfigFiles(BuildStartCommand(LoadVM("c2")));
  EXPECT_EQ(files.count("password.txt"), 0u);
  EXPECT_EQ(files["hostname.txt"], "c2\n");
  EXPECT_EQ(files["gateway.txt"], "169.254.1.1\n");
  EXPECT_EQ(files["netmask.txt"], "255.255.255.255\n");
  EXPECT_EQ(files["ips.txt"], "\n");
  EXPECT_EQ(LoadVM("c2").ResetPassword, "AESGCM$bm90IHNlYWxlZA==");
}

TEST_F(Builder, ISOElementsAndTheirDeviceNames) {
  // Element 1 is blank and element 3 starts with "/".
  ASSERT_NO_FATAL_FAILURE(AddRow("vm", {{"username", "i1"}, {"node", "n1"}, {"iso", "owner/a.iso, ,b.iso,/x.iso"}}));
  auto s = Start("i1");
  // The device is named by the element's place in the stored list, the
  // name an unmount of that element detaches.
  EXPECT_NE(s.find("-device ide-cd,drive=cdimg0,id=cdrom0"), std::string::npos);
  EXPECT_NE(s.find("-device ide-cd,drive=cdimg2,id=cdrom2"), std::string::npos);
  EXPECT_NE(s.find("'/var/lib/tavrinx/iso/owner/a.iso'"), std::string::npos);
  // The blank element gets no device, yet its place is not reused.
  EXPECT_EQ(s.find("cdrom1"), std::string::npos);
  // The element given as an absolute path is left out entirely.
  EXPECT_EQ(s.find("x.iso"), std::string::npos);
}

TEST_F(Builder, StartOfAVMWhoseNodeIsGoneFailsItsTask) {
  ASSERT_NO_FATAL_FAILURE(AddRow("vm", {{"username", "o1"}, {"node", "gone"}}));
  auto s = Start("o1");
  // The message names the node stored on the VM.
  EXPECT_NE(s.find("taskFail 'Could not load server gone';"), std::string::npos) << s;
  // No completion stage follows, so the script ends at the failure.
  EXPECT_EQ(s.find("Complete"), std::string::npos) << s;
  // Only a minimal taskFail that prints and exits 1 is defined, and the script must fail with it
  // before running anything else.
  auto [out, rc] =
      support::RunCommand("bash -c " + base::ShellQuote("taskFail() { echo \"Task Aborted: $1\"; exit 1; };" + s));
  EXPECT_EQ(rc, 1);
  EXPECT_NE(out.find("Task Aborted: Could not load server gone"), std::string::npos) << out;
}

}  // namespace
}  // namespace vmscript
