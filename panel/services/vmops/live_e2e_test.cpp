// What acts on a running node at once, on the fake node: port forwards
// with the node's real iptables, reached from outside the node, and the
// CD-ROM images of a VM that its real start script started under TCG.
// The panel reaches the node over SSH, as it reaches a real one.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "panel/db/db.h"
#include "panel/services/tasks/hooks.h"
#include "panel/services/tasks/manager.h"
#include "panel/services/vmops/node_fixture_test.h"
#include "panel/services/vmops/vmops.h"
#include "pkg/base/strings.h"
#include "tests/harness/test_node.h"
#include "tests/support/support.h"

namespace vmops {
namespace {

using namespace std::chrono_literals;
using namespace testing;

auto* env = ::testing::AddGlobalTestEnvironment(new Env);

class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ClearTables());
    ASSERT_TRUE(node_.Start());
    ASSERT_NO_FATAL_FAILURE(AddNodeRow(node_, {{"portfwd", 1}}));
  }

  void TearDown() override {
    services::SetTaskSubmitter(nullptr);
    if (engine_) engine_->Stop();
  }

  std::string OnNode(const std::string& cmd) {
    auto out = node_.Shell(cmd);
    return out ? *out : out.error().message();
  }

  // What a client outside the node reads from the node's port, or the
  // failure socat reports.
  std::string Dial(int port) {
    return support::RunCommand(fmt::format("socat -u TCP:{}:{},connect-timeout=20 - 2>&1", node_.Address(), port))
        .first;
  }

  harness::TestNode node_{{.own_network = true}};
  std::unique_ptr<tasks::Manager> engine_;
  support::TempDir logs_;
};

TEST_F(Live, AForwardReachesTheVMUntilItIsDeleted) {
  // Two addresses of the node's own stand for the VM's: a service answers
  // on each, telling which one was reached.
  ASSERT_EQ(OnNode("set -e; for a in 2 3; do ip addr add 10.77.0.$a/32 dev lo; "
                   "(setsid socat TCP-LISTEN:8000,bind=10.77.0.$a,fork,reuseaddr "
                   "SYSTEM:\"echo vm-$a\" </dev/null >/dev/null 2>&1 &); done; echo ok"),
            "ok\n");
  std::string answers;
  ASSERT_TRUE(support::WaitUntil(
      [&] {
        answers = OnNode("for a in 2 3; do timeout 10 socat -u TCP:10.77.0.$a:8000 - 2>&1 </dev/null; done");
        return answers == "vm-2\nvm-3\n";
      },
      120s))
      << answers;
  ASSERT_NO_FATAL_FAILURE(AddRow("vm", {{"username", "fw"}, {"node", "node1"}, {"ip_addresses", "10.77.0.2"}}));
  const std::string refused = Dial(8080);
  EXPECT_NE(refused.find("Connection refused"), std::string::npos) << refused;

  auto vm = LoadVM("fw");
  auto r = PortAdd(&vm, "tcp", 8080, 8000);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(PortAdd(&vm, "TCP", 8081, 8000));
  EXPECT_EQ(Dial(8080), "vm-2\n");
  EXPECT_EQ(Dial(8081), "vm-2\n");
  // One jump to the one chain, whoever set the rules.
  EXPECT_EQ(OnNode("iptables -t nat -S PREROUTING | grep -c -- '-j portfwd'"), "1\n");

  // The VM's first address changed since: the deleted forward stops all
  // the same, and the other keeps forwarding.
  ASSERT_TRUE(db::Exec("UPDATE vm SET ip_addresses = '10.77.0.3,10.77.0.2' WHERE username = 'fw'"));
  vm = LoadVM("fw");
  r = PortDel(&vm, {"TCP:8080"});
  ASSERT_TRUE(r) << r.error().message();
  const std::string gone = Dial(8080);
  EXPECT_NE(gone.find("Connection refused"), std::string::npos) << gone;
  EXPECT_EQ(Dial(8081), "vm-2\n");
  auto rules = OnNode("iptables -t nat -S portfwd");
  EXPECT_EQ(rules, "-N portfwd\n-A portfwd -p tcp -m tcp --dport 8081 -j DNAT --to-destination 10.77.0.2:8000\n");
}

// The image file each CD-ROM drive of the VM holds, by the drive's name
// ("" for an empty one), as QEMU itself reports them.
std::map<std::string, std::string> Drives(const std::string& reply) {
  std::map<std::string, std::string> out;
  for (const auto& line : base::Split(reply, "\n")) {
    if (line.find("\"return\": [") == std::string::npos) continue;
    boost::system::error_code ec;
    auto v = boost::json::parse(line, ec);
    if (ec || !v.is_object()) continue;
    for (const auto& d : v.at("return").as_array()) {
      const auto& o = d.as_object();
      if (!o.contains("qdev") || !o.at("qdev").as_string().starts_with("cdrom")) continue;
      std::string file;
      if (auto* in = o.if_contains("inserted")) file = std::string(in->at("file").as_string());
      out[std::string(o.at("qdev").as_string())] = file;
    }
  }
  return out;
}

TEST_F(Live, ARunningVMsImagesChangeAtOnce) {
  node_.RemoveStandIn("qemu-system-x86_64");
  // What the node's setup leaves: the agent, the VNC certificates, the ISO
  // library and the VM's disk.
  const std::string dir = "/var/lib/tavrinx/iso/alice/";
  ASSERT_TRUE(std::filesystem::copy_file(support::BuildPath("agent/vm"), node_.Dir() + "/vm"));
  ASSERT_EQ(OnNode("set -e; install -m 0755 " + node_.Dir() + "/vm /usr/bin/vm; mkdir -p /etc/tavrinx/ssl "
                   "/var/lib/vmtest " + dir + "; cd " + dir +
                   "; for n in a b c; do head -c 65536 /dev/zero > $n.iso; done; truncate -s 1M "
                   "/var/lib/vmtest/cd1_os.img; cd /etc/tavrinx/ssl; "
                   "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=ca -days 2 "
                   "-keyout /tmp/ca.key -out ca-cert.pem 2>/dev/null; "
                   "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=node1 "
                   "-keyout server-key.pem -out /tmp/s.csr 2>/dev/null; "
                   "printf 'basicConstraints=critical,CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > /tmp/ext; "
                   "openssl x509 -req -in /tmp/s.csr -CA ca-cert.pem -CAkey /tmp/ca.key -CAcreateserial -days 2 "
                   "-extfile /tmp/ext -out server-cert.pem 2>/dev/null; echo ready"),
            "ready\n");
  ASSERT_NO_FATAL_FAILURE(AddRow("vm", {{"username", "cd1"},
                                        {"node", "node1"},
                                        {"owner", "alice"},
                                        {"status", "stopped"},
                                        {"plan_memory", "64"},
                                        {"plan_cpu_num", "1"},
                                        {"driver_disk", "scsi"},
                                        {"driver_net", "virtio"},
                                        {"ip_addresses", "192.0.2.30"},
                                        {"hostname", "cd1.example.test"},
                                        {"iso", "alice/a.iso,alice/b.iso"}}));
  ASSERT_NO_FATAL_FAILURE(
      AddRow("vm_disks", {{"owner", "cd1"}, {"dir", "flatfile:/var/lib/vmtest/"}, {"file", "cd1_os"}}));

  tasks::RegisterCompletionHooks();
  tasks::Options o;
  o.log_dir = logs_.File("tasks");
  o.idle_pass = 200ms;
  engine_ = std::make_unique<tasks::Manager>(o);
  ASSERT_TRUE(engine_->Start());
  services::SetTaskSubmitter(EngineSubmitter(*engine_, true));
  auto vm = LoadVM("cd1");
  auto started = Start(&vm);
  ASSERT_TRUE(started) << started.error().message();
  std::string output;
  ASSERT_EQ(vmscript::testing::AwaitTask(*engine_, started->ID, logs_.File("tasks"), &output), "Complete") << output;
  ASSERT_EQ(LoadVM("cd1").Status, "running");

  std::string reply;
  auto expect = [&](std::map<std::string, std::string> want) {
    EXPECT_TRUE(support::WaitUntil(
        [&] {
          reply = OnNode(
              "printf '{\"execute\":\"qmp_capabilities\"}\\n{\"execute\":\"query-block\"}\\n' | "
              "socat -t 5 - unix-connect:/tmp/qmp/cd1.sock");
          return Drives(reply) == want;
        },
        120s))
        << reply;
  };
  expect({{"cdrom0", dir + "a.iso"}, {"cdrom1", dir + "b.iso"}});

  auto changed = [&](std::vector<std::string> list) {
    vm = LoadVM("cd1");
    auto r = ISOUpdate(&vm, list);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(LoadVM("cd1").ISO, base::Join(list, ","));
  };
  ASSERT_NO_FATAL_FAILURE(changed({"alice/b.iso", "alice/c.iso"}));
  expect({{"cdrom0", dir + "b.iso"}, {"cdrom1", dir + "c.iso"}});
  ASSERT_NO_FATAL_FAILURE(changed({}));
  expect({{"cdrom0", ""}, {"cdrom1", ""}});
  // A third image has no drive to go to until the next start.
  ASSERT_NO_FATAL_FAILURE(changed({"alice/c.iso", "alice/a.iso", "alice/b.iso"}));
  expect({{"cdrom0", dir + "c.iso"}, {"cdrom1", dir + "a.iso"}});
}

}  // namespace
}  // namespace vmops
