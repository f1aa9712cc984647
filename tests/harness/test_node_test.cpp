#include "tests/harness/test_node.h"

#include <cstdio>
#include <gtest/gtest.h>

#include "pkg/base/file.h"

namespace harness {
namespace {

// Runs a command through the system's own ssh client, so the node is
// checked without the code under test.
std::string RunSsh(const TestNode& node, const std::string& command) {
  // The key is written with mode 0600 because ssh refuses a private key file that others can read.
  std::string key = node.Dir() + "/client_key";
  EXPECT_TRUE(base::WriteFileAtomic(key, node.PrivateKeyPEM(), 0600));
  // BatchMode stops ssh from prompting. The two host-key options accept a new host key, as after
  // Reinstall, without a stored entry. Redirecting 2>&1 puts ssh's own errors into the returned
  // text, so a failure shows up in the comparison.
  std::string line = fmt::format(
      "ssh -q -i {} -p {} -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
      "-o ConnectTimeout=5 {}@{} '{}' 2>&1",
      key, node.Port(), node.User(), node.Address(), command);
  std::string out;
  FILE* p = popen(line.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(TestNode, RunsStandInsFirstOnPathAndStopsEverything) {
  TestNode node;
  ASSERT_TRUE(node.AddStandIn("incus", "echo \"stand-in $*\"; echo \"$*\" >> \"$STANDIN_STATE/incus.calls\""));
  ASSERT_TRUE(node.Start()) << node.LogText();
  EXPECT_GT(node.Port(), 0);
  EXPECT_EQ(RunSsh(node, "incus list --format json"), "stand-in list --format json\n");
  EXPECT_EQ(base::ReadFile(node.StateDir() + "/incus.calls").value_or(""), "list --format json\n");

  // The pid is read before Stop, because it is needed to check the process after the node is gone.
  pid_t listener = node.ListenerPid();
  ASSERT_GT(listener, 0);
  node.Stop();
  EXPECT_FALSE(node.Running());
  EXPECT_FALSE(ProcessAlive(listener)) << "listener still alive after Stop";
}

TEST(TestNode, LogsInAsRootOrAPlainAccountWithACleanHome) {
  TestNode root;
  ASSERT_TRUE(root.Start()) << root.LogText();
  // ls -A prints nothing for an empty home, so no line comes between /root and BinDir. ${PATH%%:*}
  // keeps only the first PATH entry.
  EXPECT_EQ(RunSsh(root, "id -u; echo $HOME; ls -A $HOME; echo ${PATH%%:*}"),
            fmt::format("0\n/root\n{}\n", root.BinDir()));
  TestNode plain({.user = "node"});
  ASSERT_TRUE(plain.Start()) << plain.LogText();
  EXPECT_EQ(RunSsh(plain, "id -u; echo $HOME; touch $STANDIN_STATE/x && echo writable"),
            fmt::format("4242\n{}/home\nwritable\n", plain.Dir()));
}

TEST(TestNode, RestartsOnTheSamePortWithANewHostKey) {
  TestNode node;
  ASSERT_TRUE(node.Start()) << node.LogText();
  int port = node.Port();
  std::string before = node.HostKeyFingerprint();
  EXPECT_TRUE(before.starts_with("SHA256:") && before.ends_with("=")) << before;
  ASSERT_TRUE(node.Reinstall());
  EXPECT_EQ(node.Port(), port);
  EXPECT_NE(node.HostKeyFingerprint(), before);
  EXPECT_EQ(RunSsh(node, "echo ok"), "ok\n");
}

TEST(TestNode, LoopbackPortsStayOutOfTheKernelsWayAndApart) {
  // bind(0) and outgoing links take ephemeral ports; a node's port is below
  // them, so nothing but another node could want it, and claims keep nodes
  // apart.
  TestNode a, b;
  ASSERT_TRUE(a.Start()) << a.LogText();
  ASSERT_TRUE(b.Start()) << b.LogText();
  EXPECT_NE(a.Port(), b.Port());
  // The file holds two numbers, for example "32768 60999". stoi reads only the first, which is the
  // lower bound.
  auto floor = base::ReadFile("/proc/sys/net/ipv4/ip_local_port_range");
  ASSERT_TRUE(floor);
  EXPECT_LT(a.Port(), std::stoi(*floor));
  EXPECT_EQ(RunSsh(b, "echo ok"), "ok\n");
}

TEST(TestNode, FakeNodeHasItsOwnNetworkRootAndRecordingStandIns) {
  TestNode node({.own_network = true});
  ASSERT_TRUE(node.Start()) << node.LogText();
  EXPECT_EQ(node.Port(), 22);
  EXPECT_TRUE(node.Address().starts_with("10.214.")) << node.Address();

  // /etc is the node's own: a write there never reaches the machine.
  EXPECT_EQ(RunSsh(node, "echo x > /etc/moxel-fake-node && cat /etc/moxel-fake-node"), "x\n");
  EXPECT_FALSE(base::FileExists("/etc/moxel-fake-node"));

  EXPECT_EQ(RunSsh(node, "systemctl is-active vm-stats.service; systemctl enable --now vm-stats.service; "
                         "systemctl is-active vm-stats.service; echo 'a b' | lvcreate -V 10G -n vm1_disk vg0"),
            "inactive\nactive\n  Logical volume \"vm1_disk\" created.\n");
  // After lvremove the second lvs prints nothing, so only the first listing shows. 10G is 10 ×
  // 1073741824 = 10737418240 bytes.
  EXPECT_EQ(RunSsh(node, "lvs; lvremove -y vg0/vm1_disk >/dev/null; lvs"), "  vg0 vm1_disk 10737418240B\n");
  auto calls = node.Calls("lvcreate");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-V", "10G", "-n", "vm1_disk", "vg0"}));
  EXPECT_EQ(calls[0].stdin_text, "a b\n");
  auto systemctl = node.Calls("systemctl");
  ASSERT_EQ(systemctl.size(), 3u);
  EXPECT_FALSE(systemctl[0].stdin_text) << "the session's own input is never waited for";

  // A guest started through the stand-in shows in the node's process list,
  // and only there.
  EXPECT_EQ(RunSsh(node, "qemu-system-x86_64 -name vm7 -m 512 -daemonize; pgrep -fc \"^qemu-system-x86_64 -name vm7 \""), "1\n");

  // The real program wins once its stand-in is gone.
  node.RemoveStandIn("lspci");
  EXPECT_EQ(RunSsh(node, "command -v lspci || echo none"), "none\n");
}

TEST(TestNode, FakeNodeLinkDropsAndComesBack) {
  TestNode node({.own_network = true});
  ASSERT_TRUE(node.Start()) << node.LogText();
  auto dropped = node.DropLink();
  ASSERT_TRUE(dropped) << dropped.error().message() << node.LogText();
  EXPECT_NE(RunSsh(node, "echo ok"), "ok\n");  // ConnectTimeout bounds the wait
  ASSERT_TRUE(node.RestoreLink());
  EXPECT_EQ(RunSsh(node, "echo ok"), "ok\n");
}

}  // namespace
}  // namespace harness
