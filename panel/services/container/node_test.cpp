/*
 * Unit tests of the node functions against FakeNodes, which returns canned status, output and
 * errors for commands and records the commands run. Each test starts with an empty configuration
 * and with ProxyClientForNode replaced by a hook that always fails and counts its calls. That
 * makes the API road fail every time, and proxy_calls shows when it was tried. TearDown restores
 * the hook, clears the configuration and stops log capture.
 */
#include "panel/services/container/node.h"

#include <gtest/gtest.h>

#include "panel/config/config.h"
#include "panel/services/fake_nodes_test.h"
#include "pkg/base/log.h"

namespace container {
namespace {

class NodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Shared().Clear();
    saved_proxy_ = ProxyClientForNode;
    ProxyClientForNode = [this](const std::string& host) -> base::Result<std::shared_ptr<incusapi::Client>> {
      ++proxy_calls;
      // The error names the host, so the fallback log line can be checked for "no incusd certs for
      // n1".
      return base::Fail("no incusd certs for {}; run incusauth.EnsureForNode first", host);
    };
  }
  void TearDown() override {
    ProxyClientForNode = saved_proxy_;
    config::Shared().Clear();
    base::CaptureLog(false);
  }
  void Set(const std::string& key, const std::string& value) { ASSERT_TRUE(config::Shared().Set(key, value)); }

  services::testing::FakeNodes node;
  int proxy_calls = 0;

 private:
  ProxyClientFn saved_proxy_;
};

TEST_F(NodeTest, RunSSHFailsOnAnExitStatusOrAnythingOnStandardError) {
  // These cases cover warnings on exit 0, exit 3 with stdout, clean output, and a broken link.
  // Stderr lines are joined by "\n", which drops the trailing newline. A non-zero Status outranks
  // stdout, and a transport error passes through unchanged.
  node.On("warns", 0, "fine\n", "warning: low space\nsecond line\n");
  node.On("exits", 3, "out\n", "");
  node.On("quiet", 0, "all good\n", "");
  node.Broken("unreachable", "ssh: connect: connection refused");
  auto w = RunSSH("n1", "warns");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "warning: low space\nsecond line");
  auto e = RunSSH("n1", "exits");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "SSH error: exit code: 3");
  EXPECT_TRUE(RunSSH("n1", "quiet"));
  auto u = RunSSH("n1", "unreachable");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "ssh: connect: connection refused");
}

TEST_F(NodeTest, IncusPathAndProxySwitchComeFromTheLiveConfiguration) {
  EXPECT_EQ(IncusBinPath(), "/usr/bin/incus");
  // The surrounding spaces must be trimmed before the path is put into the command.
  Set("incus_path", "  /opt/incus/bin/incus ");
  node.On("remote list", 0, "[]");
  ASSERT_TRUE(RunIncusRemoteList("n1"));
  EXPECT_EQ(node.Commands().back(), "/opt/incus/bin/incus remote list --format=json");

  // The case table shows "TRUE" and " 1 " count as on after trimming and lower-casing, while "yes"
  // and "0" count as off.
  for (auto [value, on] : {std::pair{"TRUE", true}, {" 1 ", true}, {"true", true}, {"yes", false}, {"0", false}}) {
    Set("incusd_enabled", value);
    EXPECT_EQ(IncusdEnabled(), on) << value;
  }
}

// "docker:nginx" splits into remote docker and alias nginx. "web" has no prefix but counts as
// docker because a docker remote exists. The two alias-less images add nothing. The final entry
// stands for the whole remote, making three.
TEST_F(NodeTest, CommandLineListingMarksDockerImagesAndAddsTheWholeRemote) {
  node.On("remote list", 0, R"([{"Name":"images"},{"Name":"local"},{"Name":"docker"}])");
  node.On("image list", 0,
          R"([{"fingerprint":"f1","aliases":[{"name":"docker:nginx"},{"name":"web"}]},{"aliases":[]},)"
          R"({"aliases":null}])");
  auto list = ListAvailableImagesViaCLI("n1");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].remote, "docker");
  EXPECT_EQ((*list)[0].alias, "nginx");
  EXPECT_TRUE((*list)[0].is_docker);
  EXPECT_EQ((*list)[0].full_spec, "docker:nginx");
  EXPECT_EQ((*list)[1].remote, "");
  EXPECT_EQ((*list)[1].alias, "web");
  EXPECT_TRUE((*list)[1].is_docker);
  EXPECT_EQ((*list)[2].full_spec, "docker:");
  EXPECT_EQ((*list)[2].alias, "");
  EXPECT_TRUE((*list)[2].is_docker);
}

TEST_F(NodeTest, RemoteListInTheObjectShapeAlsoGivesNames) {
  // This is the object shape with no docker key, so "web" is not docker and no whole-remote entry
  // is added.
  node.On("remote list", 0, R"({"images":{"Addr":"https://x"},"local":{}})");
  node.On("image list", 0, R"([{"aliases":[{"name":"web"}]}])");
  auto list = ListAvailableImagesViaCLI("n1");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_FALSE((*list)[0].is_docker);
}

TEST_F(NodeTest, ListingFailuresSayWhichStep) {
  node.On("remote list", 1, "");
  auto a = ListAvailableImages("n1");
  ASSERT_FALSE(a);
  // Each failure is prefixed with its step: "list remotes" here, then "list images: parse image
  // list" for bad JSON.
  EXPECT_EQ(a.error().message(), "list remotes: SSH error: exit code: 1");

  services::testing::FakeNodes other;
  other.On("remote list", 0, "[]");
  other.On("image list", 0, "not json");
  auto b = ListAvailableImages("n1");
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().message().starts_with("list images: parse image list: ")) << b.error().message();

  services::testing::FakeNodes empty;
  empty.On("remote list", 0, "[]");
  empty.On("image list", 0, "[]");
  auto c = ListAvailableImages("n1");
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->empty());
}

TEST_F(NodeTest, ProxyFailureFallsBackToTheCommandLineWithOneLogLine) {
  Set("incusd_enabled", "true");
  node.On("remote list", 0, "[]");
  node.On("image list", 0, R"([{"aliases":[{"name":"web"}]}])");
  node.On("storage list", 0, R"([{"name":"default"},{"name":"tavrinx-pool"}])");
  base::CaptureLog(true);
  auto images = ListAvailableImages("n1");
  ASSERT_TRUE(images) << images.error().message();
  EXPECT_EQ(images->size(), 1u);
  auto pools = GetStoragePools("n1");
  ASSERT_TRUE(pools) << pools.error().message();
  EXPECT_EQ(*pools, (std::vector<std::string>{"default", "tavrinx-pool"}));
  // Each listing tried the proxy once before falling back, so there are two calls and two log
  // lines. After the switch goes to "no", the proxy is not tried and the count stays at 2.
  EXPECT_EQ(proxy_calls, 2);
  auto log = base::CapturedLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("incusd: ListAvailableImages failed, falling back to CLI: no incusd certs for n1"),
            std::string::npos)
      << log[0];
  EXPECT_NE(log[1].find("incusd: GetStoragePools failed, falling back to CLI: "), std::string::npos) << log[1];

  Set("incusd_enabled", "no");
  ASSERT_TRUE(GetStoragePools("n1"));
  EXPECT_EQ(proxy_calls, 2);
}

TEST_F(NodeTest, StoragePoolListingErrors) {
  struct Case {
    int status;
    std::string out, error;
  };
  // The cases are empty output, a non-zero exit, and malformed JSON. After them, an empty array
  // succeeds, and a transport error gets the "failed to list storage pools" prefix.
  const Case cases[] = {
      {0, "", "no output from incus storage list"},
      {4, "[]", "SSH error: exit code: 4"},
      {0, "{oops", "failed to parse incus storage list json: "},
  };
  for (const auto& c : cases) {
    services::testing::FakeNodes n;
    n.On("storage list", c.status, c.out);
    auto r = GetStoragePoolsViaCLI("n1");
    ASSERT_FALSE(r) << c.error;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
  services::testing::FakeNodes n;
  n.On("storage list", 0, "[]");
  auto r = GetStoragePoolsViaCLI("n1");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  services::testing::FakeNodes broken;
  broken.Broken("storage list", "ssh: no route");
  auto b = GetStoragePoolsViaCLI("n1");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "failed to list storage pools: ssh: no route");
}

}  // namespace
}  // namespace container
