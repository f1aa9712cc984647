/*
 * Checks three things: the image-spec parser against a table of accepted and refused specs, the
 * lenient alias split, and how the validator uses the node. The FakeNodes fixture records every
 * command sent to a node and plays back scripted answers. With it the tests show that only specs
 * naming the two standard remotes produce a node command, and that each way the node can refuse
 * comes back as an error carrying the spec.
 */
#include "panel/services/container/imagespec.h"

#include <gtest/gtest.h>

#include "panel/config/config.h"
#include "panel/services/fake_nodes_test.h"

namespace container {
namespace {

// An empty error field means the spec must parse to the given remote and alias. Otherwise the
// exact message is expected. "images:-x" passes because the leading "-" rule looks only at the
// first character of the whole spec. A control byte is shown escaped as '\x01'. A multi-byte UTF-8
// character is quoted whole.
TEST(ParseImageSpec, SplitsAtTheFirstColonAndRefusesWhatIsNotAllowed) {
  struct Case {
    std::string spec, remote, alias, error;
  };
  const Case cases[] = {
      {"  images:debian/13 \t", "images", "debian/13", ""},
      {"docker:library/nginx:1.27", "docker", "library/nginx:1.27", ""},
      {"nginx", "", "nginx", ""},
      {"myregistry:team/app@sha256:0123abcd", "myregistry", "team/app@sha256:0123abcd", ""},
      {"a+b_c.d-e", "", "a+b_c.d-e", ""},
      {"images:debian 13", "", "", "image spec contains illegal character ' '"},
      {"images:caf\xc3\xa9", "", "", "image spec contains illegal character '\xc3\xa9'"},
      {"img$(id)", "", "", "image spec contains illegal character '$'"},
      {"img(1)", "", "", "image spec contains illegal character '('"},
      {"a'b", "", "", "image spec contains illegal character '\\''"},
      {"a\x01", "", "", "image spec contains illegal character '\\x01'"},
      {":debian", "", "", "image spec cannot start with a colon"},
      {"--help", "", "", "image spec cannot start with \"-\""},
      {"images:-x", "images", "-x", ""},
      {"images:", "", "", "image spec is missing the alias after the colon"},
      {" \t ", "", "", "image spec is required"},
      {"", "", "", "image spec is required"},
  };
  for (const auto& c : cases) {
    auto r = ParseImageSpec(c.spec);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT: a failed parse leaves the test before r is dereferenced below.
      ASSERT_TRUE(r) << c.spec << ": " << r.error().message();
      EXPECT_EQ(r->remote, c.remote) << c.spec;
      EXPECT_EQ(r->alias, c.alias) << c.spec;
    } else {
      ASSERT_FALSE(r) << c.spec;
      EXPECT_EQ(r.error().message(), c.error) << c.spec;
    }
  }
}

// SplitAlias accepts what ParseImageSpec refuses. A leading colon gives an empty remote and a
// trailing colon gives an empty alias. Only the first colon splits.
TEST(SplitAlias, NeverFails) {
  EXPECT_EQ(SplitAlias(":x").remote, "");
  EXPECT_EQ(SplitAlias(":x").alias, "x");
  EXPECT_EQ(SplitAlias("x:").remote, "x");
  EXPECT_EQ(SplitAlias("x:").alias, "");
  EXPECT_EQ(SplitAlias("docker:a:b").alias, "a:b");
  EXPECT_EQ(SplitAlias("web").remote, "");
}

// Each test starts from cleared shared configuration and its own FakeNodes, so recorded commands
// never carry over between tests.
class ValidateImageSpecTest : public ::testing::Test {
 protected:
  void SetUp() override { config::Shared().Clear(); }
  services::testing::FakeNodes node;
};

// A bare alias, a panel-added remote and "local" are all settled without any node command. The
// "images" spec is trimmed and then single-quoted after "--", so the node's tool never reads it as
// an option.
TEST_F(ValidateImageSpecTest, AsksTheNodeOnlyForTheStandardRemotes) {
  for (const char* spec : {"nginx", "myregistry:team/app", "local:thing"}) {
    auto r = ValidateImageSpec("n1", spec);
    EXPECT_TRUE(r) << spec;
  }
  EXPECT_TRUE(node.Commands().empty());

  auto r = ValidateImageSpec("n1", " images:debian/13 ");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(node.Commands().size(), 1u);
  EXPECT_EQ(node.Commands()[0], "/usr/bin/incus image info -- 'images:debian/13'");
}

// The expected messages show how each scripted answer is judged. An "Error:" on stderr with exit 0
// is a refusal that quotes the trimmed stderr. A nonzero exit reports the exit code instead. A
// stderr warning with exit 0 passes. A broken connection passes its own error text through. Every
// failure is prefixed with "incus image info <spec>: ".
TEST_F(ValidateImageSpecTest, NodeRefusalsCarryTheSpec) {
  node.On("docker:nope", 0, "", "Error: Image not found\n");
  node.On("images:gone", 2, "", "Error: whatever\n");
  node.On("images:warned", 0, "Fingerprint: abc\n", "Warning: slow mirror\n");
  node.Broken("images:unreachable", "dial: connection refused");

  auto a = ValidateImageSpec("n1", "docker:nope");
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "incus image info docker:nope: Error: Image not found");
  auto b = ValidateImageSpec("n1", "images:gone");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "incus image info images:gone: SSH error: exit code: 2");
  EXPECT_TRUE(ValidateImageSpec("n1", "images:warned"));
  auto d = ValidateImageSpec("n1", "images:unreachable");
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "incus image info images:unreachable: dial: connection refused");
}

}  // namespace
}  // namespace container
