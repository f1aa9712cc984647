/*
 * Tests the volume helpers in three groups: table cases for ValidateVolumeSpec's exact messages, a
 * collision check between new and older node volume names, and command-level tests of attach,
 * detach and resize. The command tests run against services::testing::FakeNodes, which records the
 * commands sent and, through On, answers a matching command with a chosen exit code and output.
 * Expected commands and messages are compared as whole strings, so any change in wording, argument
 * order or check order shows up here.
 */
#include "panel/services/container/volumes.h"

#include <gtest/gtest.h>

#include <set>

#include "panel/config/config.h"
#include "panel/services/fake_nodes_test.h"

namespace container {
namespace {

// These are message tails shared by many cases; each expected error is the quoted value followed
// by one of them.
const std::string kNameMessage = "must match [a-z0-9-], 1-32 chars, no leading/trailing dash";
const std::string kPathMessage =
    "must be an absolute path (e.g. /var/lib/postgresql/data) with no .. or shell metacharacters";

TEST(ValidateVolumeSpec, NamesPathsAndSizes) {
  struct Case {
    std::string name, path;
    int64_t size;
    std::string error;  // empty: valid
  };
  // Exactly 32 characters is the longest name NameRule admits, so n32 + "a" is the first name that
  // is too long.
  const std::string n32(32, 'a');
  const Case cases[] = {
      {"a", "/data", 0, ""},
      {"a-b", "/var/lib/postgresql/data", 1, ""},
      {"db-01", "/srv/my_app-1", 0, ""},
      {n32, "/data", 0, ""},
      {"", "/data", 0, "volume name is required"},
      {"-a", "/data", 0, "volume name \"-a\" " + kNameMessage},
      {"a-", "/data", 0, "volume name \"a-\" " + kNameMessage},
      {"a--b", "/data", 0, "volume name \"a--b\" " + kNameMessage},
      {"Data", "/data", 0, "volume name \"Data\" " + kNameMessage},
      {"a_b", "/data", 0, "volume name \"a_b\" " + kNameMessage},
      {n32 + "a", "/data", 0, "volume name \"" + n32 + "a\" " + kNameMessage},
      {"a;b", "/data", 0, "volume name \"a;b\" " + kNameMessage},
      {"a", "", 0, "volume path is required"},
      {"a", "/", 0, "volume path cannot be \"/\""},
      {"a", "data", 0, "volume path \"data\" " + kPathMessage},
      {"a", "/data/", 0, "volume path \"/data/\" " + kPathMessage},
      {"a", "/var//lib", 0, "volume path \"/var//lib\" " + kPathMessage},
      {"a", "/etc/conf.d", 0, "volume path \"/etc/conf.d\" " + kPathMessage},
      {"a", "/var/../etc", 0, "volume path \"/var/../etc\" " + kPathMessage},
      {"a", "/x y", 0, "volume path \"/x y\" " + kPathMessage},
      {"a", "/data", -1, "volume size_bytes must be >= 0 (0 means unlimited)"},
  };
  for (const auto& c : cases) {
    auto r = ValidateVolumeSpec(c.name, c.path, c.size, "manual");
    // An empty error marks a valid case, and r.error() is read only for the failure text.
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << " " << c.path << ": " << r.error().message();
    } else {
      // ASSERT stops this test before r.error() is read after an unexpected success.
      ASSERT_FALSE(r) << c.name << " " << c.path;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// The node's names of new volumes never meet each other's, nor the older
// names (container "-" volume), which ran together for "ab" with "c-d" and
// "ab-c" with "d".
TEST(StorageVolumeName, NoTwoVolumesShareANodeName) {
  // Containers ending in digits, volumes like "ct1", "t1" and "c-ct1", and ids 1, 12 and 121,
  // which share leading digits, all resemble the "--ct<id>" suffix. Together they probe
  // near-collisions.
  const std::string containers[] = {"a", "ab", "ab-c", "a--c", "ct1", "ct12", "data", "x1"};
  const std::string volumes[] = {"c", "d", "c-d", "ct1", "ct12", "t1", "1", "data", "c-ct1"};
  const int64_t ids[] = {1, 2, 12, 21, 121};
  std::set<std::string> legacy, fresh;
  for (const auto& c : containers)
    for (const auto& v : volumes) legacy.insert(LegacyStorageVolumeName(c, v));
  // This confirms the older form really collides: both calls give "ab-c-d".
  EXPECT_EQ(LegacyStorageVolumeName("ab", "c-d"), LegacyStorageVolumeName("ab-c", "d"));
  for (int64_t id : ids)
    for (const auto& v : volumes) {
      std::string name = StorageVolumeName(id, v);
      // insert's second member is false on a repeat, so any duplicate among the 5 × 9 = 45 new
      // names fails.
      EXPECT_TRUE(fresh.insert(name).second) << name << " twice";
      // For example, id 12 with "ct1" gives "ct1--ct12", while the older "ct1" with "ct12" gives
      // "ct1-ct12"; the double dash keeps them apart.
      EXPECT_FALSE(legacy.contains(name)) << name << " is an older name too";
      EXPECT_LE(name.size(), 64u);
    }
  // This pairs the largest id with the longest volume name: 32 + 4 + 19 = 55 characters.
  EXPECT_LE(StorageVolumeName(INT64_MAX, std::string(32, 'v')).size(), 64u);
}

class VolumeOpsTest : public ::testing::Test {
 protected:
  // Clearing the shared config before each test keeps the binary path in the expected commands
  // free of any earlier test's settings.
  void SetUp() override { config::Shared().Clear(); }
  // The fixture is built anew for each test, so each test starts with its own command list.
  services::testing::FakeNodes node;
};

TEST_F(VolumeOpsTest, AttachCreatesThenMounts) {
  // The first call's 1073741824 bytes adds size= to the create. The second call's 0 leaves it off,
  // and its explicit pool replaces the default in both of its commands.
  ASSERT_TRUE(AttachVolume("n1", "web", "web-data", {"data", "/var/lib/data", 1073741824, "auto"}));
  ASSERT_TRUE(AttachVolume("n1", "web", "web-cache", {"cache", "/cache", 0, ""}, "fast-ssd"));
  EXPECT_EQ(node.Commands(),
            (std::vector<std::string>{
                "/usr/bin/incus storage volume create --type filesystem -- tavrinx-pool web-data size=1073741824",
                "/usr/bin/incus config device add -- web vol-data disk pool=tavrinx-pool source=web-data "
                "path=/var/lib/data shift=true",
                "/usr/bin/incus storage volume create --type filesystem -- fast-ssd web-cache",
                "/usr/bin/incus config device add -- web vol-cache disk pool=fast-ssd source=web-cache path=/cache "
                "shift=true",
            }));
}

TEST_F(VolumeOpsTest, AttachRefusesBeforeAnyNodeCommand) {
  // The bad spec name is reported first, wrapped in "invalid volume spec: ", even though the
  // storage name "web-Data" is also bad.
  auto bad = AttachVolume("n1", "web", "web-Data", {"Data", "/data", 0, ""});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid volume spec: volume name \"Data\"")) << bad.error().message();
  // The storage names here are empty, spaced, shell-like, leading-dash, upper-case and 65
  // characters long. Attach refuses each with its own message, detach with the generic one.
  for (const std::string& storage : std::vector<std::string>{"", "a b", "x;id", "-x", "X", std::string(65, 'v')}) {
    auto r = AttachVolume("n1", "web", storage, {"data", "/data", 0, ""});
    ASSERT_FALSE(r) << storage;
    EXPECT_EQ(r.error().message(), "invalid storage volume name \"" + storage + "\"");
    auto d = DetachVolume("n1", "web", storage, true, {"data", "/data", 0, ""});
    ASSERT_FALSE(d) << storage;
    EXPECT_EQ(d.error().message(), "invalid volume name for detach");
  }
  for (const char* name : {"Web", "web;id", "-web", "web-", "a b"}) {
    // "data--ct1" is a valid storage name, so any failure here comes from the container name.
    auto r = AttachVolume("n1", name, "data--ct1", {"data", "/data", 0, ""});
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), std::string("invalid container name \"") + name + "\"");
    auto d = DetachVolume("n1", name, "data--ct1", true, {"data", "/data", 0, ""});
    ASSERT_FALSE(d) << name;
    EXPECT_EQ(d.error().message(), "invalid volume name for detach");
  }
  // A pool holding shell characters fails in CheckedPool, after every other check has passed.
  auto pool = AttachVolume("n1", "web", "web-data", {"data", "/data", 0, ""}, "p;rm -rf /");
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message(), "invalid storage pool \"p;rm -rf /\"");
  // Every refusal above came before RunSSH, so the node saw no command.
  EXPECT_TRUE(node.Commands().empty());
}

TEST_F(VolumeOpsTest, AttachToleratesAnExistingVolumeOnlyWhenTheCommandExitedZero) {
  // Exit 0 with the node's already-exists text counts as an existing volume, so attach goes on to
  // the device step, giving two commands.
  node.On("volume create", 0, "", "Error: Volume by that name already exists\n");
  ASSERT_TRUE(AttachVolume("n1", "web", "web-data", {"data", "/data", 0, ""}));
  EXPECT_EQ(node.Commands().size(), 2u);

  // A FakeNodes made later receives the calls that follow, as its own command count shows.
  services::testing::FakeNodes failing;
  failing.On("volume create", 1, "", "Error: Volume by that name already exists\n");
  auto r = AttachVolume("n1", "web", "web-data", {"data", "/data", 0, ""});
  ASSERT_FALSE(r);
  // A nonzero exit is a failure whatever the output says, and the device step is never sent.
  EXPECT_EQ(r.error().message(), "incus storage volume create web-data: SSH error: exit code: 1");
  EXPECT_EQ(failing.Commands().size(), 1u);

  services::testing::FakeNodes device;
  device.On("device add", 0, "", "Error: permission denied\n");
  auto d = AttachVolume("n1", "web", "web-data", {"data", "/data", 0, ""});
  ASSERT_FALSE(d);
  // Exit 0 with any other standard error text still fails, and the error carries that text.
  EXPECT_EQ(d.error().message(), "incus config device add vol-data: Error: permission denied");
}

TEST_F(VolumeOpsTest, DetachKeepsTheVolumeUnlessPurged) {
  // Without purge, only the device removal is sent.
  ASSERT_TRUE(DetachVolume("n1", "web", "web-data", false, {"data", "/data", 0, ""}));
  EXPECT_EQ(node.Commands(), (std::vector<std::string>{"/usr/bin/incus config device remove -- web vol-data"}));

  services::testing::FakeNodes purge;
  // A missing device during a purge is passed over, and the volume delete still runs.
  purge.On("device remove", 0, "", "Error: Device not found\n");
  ASSERT_TRUE(DetachVolume("n1", "web", "web-data", true, {"data", "/data", 0, ""}));
  EXPECT_EQ(purge.Commands(),
            (std::vector<std::string>{"/usr/bin/incus config device remove -- web vol-data",
                                      "/usr/bin/incus storage volume delete -- tavrinx-pool web-data"}));

  services::testing::FakeNodes stuck;
  // A delete that reports an error fails the purge after the device is already gone.
  stuck.On("volume delete", 0, "", "Error: volume is in use\n");
  auto r = DetachVolume("n1", "web", "web-data", true, {"data", "/data", 0, ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "incus storage volume delete web-data: Error: volume is in use");
}

// A device the node no longer has is as good as removed, whichever words
// the node uses; only its complaint is read, never a failed exit's.
TEST_F(VolumeOpsTest, DetachToleratesOnlyTheNodesMissingDeviceComplaint) {
  // Two wordings of a missing device are tolerated. A different complaint is not, and neither is a
  // failed exit carrying the missing-device text.
  struct Case {
    int exit;
    std::string err, want;  // want empty: tolerated
  } cases[] = {
      {0, "Error: Device not found\n", ""},
      {0, "Error: Device \"vol-data\" does not exist\n", ""},
      {0, "Error: Device busy\n", "incus config device remove vol-data: Error: Device busy"},
      {1, "Error: Device not found\n", "incus config device remove vol-data: SSH error: exit code: 1"},
  };
  for (const auto& c : cases) {
    // The same fake is armed again for each case.
    node.On("device remove", c.exit, "", c.err);
    auto r = DetachVolume("n1", "web", "web-data", false, {"data", "/data", 0, ""});
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.err << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.err;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

TEST_F(VolumeOpsTest, DetachAndResizeRefuseBadNamesFirst) {
  // These are spec names that NameRule refuses; detach and resize both reject them through
  // NamesFit.
  for (const char* name : {"a b", "a;b", "", "-x"}) {
    auto d = DetachVolume("n1", "web", "web-data", true, {name, "/data", 0, ""});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "invalid volume name for detach");
    auto r = ResizeVolume("n1", "web", "web-data", 10, {name, "/data", 0, ""});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid volume name for resize");
  }
  // The size check, like the name checks, comes before any command.
  auto neg = ResizeVolume("n1", "web", "web-data", -1, {"data", "/data", 0, ""});
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message(), "size_bytes must be >= 0");
  EXPECT_TRUE(node.Commands().empty());
}

TEST_F(VolumeOpsTest, ResizeSendsDecimalBytesAndFailsOnAnyStandardError) {
  // 5368709120 bytes is sent verbatim in decimal, with no unit.
  ASSERT_TRUE(ResizeVolume("n1", "web", "web-data", 5368709120, {"data", "", 0, ""}));
  EXPECT_EQ(node.Commands().back(), "/usr/bin/incus storage volume set -- tavrinx-pool web-data size 5368709120");
  // Even a warning on standard error with exit 0 fails the resize. The command was still sent, as
  // the last recorded entry shows.
  node.On("volume set", 0, "", "Warning: shrinking\n");
  auto r = ResizeVolume("n1", "web", "web-data", 0, {"data", "", 0, ""});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "incus storage volume set size: Warning: shrinking");
  EXPECT_EQ(node.Commands().back(), "/usr/bin/incus storage volume set -- tavrinx-pool web-data size 0");
}

}  // namespace
}  // namespace container
