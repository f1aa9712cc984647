/*
 * Checks ParseSemver on a full version and on each rejection path with its exact message, and
 * SemverCompare on the orderings the updater relies on, each driven by a table of cases.
 */
#include "updater/semver.h"

#include <gtest/gtest.h>

namespace updater {
namespace {

TEST(Semver, ParsesCorePreReleaseAndBuild) {
  // '-' comes before '+', so this splits into pre-release "rc.1" and build "build.7".
  auto v = ParseSemver("1.20.3-rc.1+build.7");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 3u);
  EXPECT_EQ(v->pre_release, "rc.1");
  EXPECT_EQ(v->build, "build.7");
  // A "-" inside the build part belongs to the build.
  auto w = ParseSemver("1.0.0+a-b");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->pre_release, "");
  EXPECT_EQ(w->build, "a-b");
}

TEST(Semver, RejectsMalformedVersionsWithTheirMessage) {
  // in is the version text; want is the complete error message expected for it.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "empty version"},
      {"1.2.3+", "empty build metadata in \"1.2.3+\""},
      {"1.2.3+a..b", "empty build segment in \"1.2.3+a..b\""},
      {"1.2.3-", "empty pre-release in \"1.2.3-\""},
      {"1.2.3-rc..1+x", "empty pre-release segment in \"1.2.3-rc..1\""},
      {"1.2", "want MAJOR.MINOR.PATCH, got \"1.2\""},
      {"1.2.3.4", "want MAJOR.MINOR.PATCH, got \"1.2.3.4\""},
      {"01.2.3", "leading zero in numeric segment \"01\" in \"01.2.3\""},
      {"1.x.3", "invalid numeric in \"1.x.3\": parsing \"x\": invalid syntax"},
      {"v1.2.3", "invalid numeric in \"v1.2.3\": parsing \"v1\": invalid syntax"},
      {"1..3", "invalid numeric in \"1..3\": parsing \"\": invalid syntax"},
  };
  // ASSERT_FALSE ends the test at the first input that unexpectedly parses, naming that input.
  for (const auto& c : cases) {
    auto v = ParseSemver(c.in);
    ASSERT_FALSE(v) << c.in;
    EXPECT_EQ(v.error().message(), c.want) << c.in;
  }
}

TEST(Semver, ComparesAsTheUpdaterOrdersReleases) {
  // want is the expected result of SemverCompare(a, b): -1, 0 or 1.
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.2.0", "1.2.0-rc.1", 1},
      {"1.2.0-rc.1", "1.2.0", -1},
      {"1.2.0-rc.10", "1.2.0-rc.9", -1},  // whole texts, byte-wise
      {"2.0.0", "1.99.99", 1},
      {"1.10.0", "1.9.0", 1},
      {"1.2.3+a", "1.2.3+b", 0},
      {"dev", "dev", 0},
      {"dev", "0.0.1", -1},
      {"0.0.1", "dev", 1},
      {"junk", "junk", 0},  // equal texts are not parsed
  };
  // Every case must compare without error; a failure prints both inputs and the message.
  for (const auto& c : cases) {
    auto r = SemverCompare(c.a, c.b);
    ASSERT_TRUE(r) << c.a << " " << c.b << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.a << " vs " << c.b;
  }
  // A parse failure is wrapped with "parse" and the quoted text that failed, in front of the
  // parser's own "empty version".
  auto bad = SemverCompare("1.2.3", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "parse \"\": empty version");
}

}  // namespace
}  // namespace updater
