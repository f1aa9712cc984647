/*
 * Checks Output and NodeCommandOutput against a real test node reached through an SSH pool of the
 * test's own. The pool's ssh_info callback knows only "n1" and counts its calls, so the test can
 * show that a blank command never looks up its node. The second half swaps a short-poll pool in
 * through ScopedNodeShell, so the free NodeCommandOutput runs over it and the unknown "n2" fails
 * quickly.
 */
#include "panel/services/node_command.h"

#include <gtest/gtest.h>

#include "panel/services/node/ssh/accept_all_test.h"
#include "tests/harness/test_node.h"

namespace services {
namespace {

using sshpool::testing::AcceptAll;

TEST(NodeCommandOutput, FoldsOutputThenErrorAndIgnoresTheStatus) {
  harness::TestNode node;
  ASSERT_TRUE(node.Start()) << node.LogText();
  AcceptAll keys;
  sshpool::Options o;
  int calls = 0;
  // Each lookup of a node's connection details passes through here; any name but "n1" fails, which
  // later makes the pool's connection to "n2" fail to start.
  o.ssh_info = [&](const std::string& hostname) -> base::Result<sshpool::SSHInfo> {
    ++calls;
    if (hostname != "n1") return base::Fail("sql: no rows in result set");
    return sshpool::SSHInfo{node.User(), node.Address(), std::to_string(node.Port()), node.PrivateKeyPEM()};
  };
  // The key text handed over by ssh_info passes through unchanged, so the test node's PEM is used
  // as it stands.
  o.read_key = [](const std::string& s) { return s; };
  o.host_keys = &keys;
  sshpool::Pool pool(o);
  PoolShell shell(pool);

  // The first case also shows the trimming and the ignored exit status of 1; the third shows the
  // join: the lines "a", "b" and an empty one joined by "\n" give "a\nb\n".
  struct Case {
    std::string command, text;
  } cases[] = {
      {"  printf 'x\\n'; printf 'e\\n' >&2; exit 1  ", "x\ne"},
      {"printf 'only error\\n' >&2", "only error"},
      {"printf 'a\\nb\\n\\n'", "a\nb\n"},
      {"true", ""},
  };
  for (const auto& c : cases) {
    auto text = shell.Output("n1", c.command);
    ASSERT_TRUE(text) << c.command << ": " << text.error().message();
    EXPECT_EQ(*text, c.text) << c.command;
  }

  int before = calls;
  auto blank = shell.Output("n2", " \t\n ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "cmd is empty");
  EXPECT_EQ(calls, before) << "a blank command must not reach the node";

  o.start_poll = std::chrono::milliseconds(10);  // n2 never starts: keep the wait short
  sshpool::Pool quick(o);
  PoolShell quick_shell(quick);
  // From here to the test's end NodeCommandOutput runs over quick_shell; the previous shell comes
  // back when use is destroyed.
  ScopedNodeShell use(quick_shell);
  auto unknown = NodeCommandOutput("n2", "true");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "SSH error for n2: SSH connection for n2 failed to start");
}

}  // namespace
}  // namespace services
