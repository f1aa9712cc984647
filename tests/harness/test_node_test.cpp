#include "tests/harness/test_node.h"

#include <cstdio>
#include <gtest/gtest.h>

#include "pkg/base/file.h"

namespace harness {
namespace {

// Runs a command through the system's own ssh client, so the node is
// checked without the code under test.
std::string RunSsh(const TestNode& node, const std::string& command) {
  std::string key = node.Dir() + "/client_key";
  EXPECT_TRUE(base::WriteFileAtomic(key, node.PrivateKeyPEM(), 0600));
  std::string line = fmt::format(
      "ssh -q -i {} -p {} -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
      "{}@{} '{}' 2>&1",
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

  pid_t listener = node.ListenerPid();
  ASSERT_GT(listener, 0);
  node.Stop();
  EXPECT_FALSE(node.Running());
  EXPECT_FALSE(ProcessAlive(listener)) << "listener still alive after Stop";
}

TEST(TestNode, LogsInAsRootOrAPlainAccountWithACleanHome) {
  TestNode root;
  ASSERT_TRUE(root.Start()) << root.LogText();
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

}  // namespace
}  // namespace harness
