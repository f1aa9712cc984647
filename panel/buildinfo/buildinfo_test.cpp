/*
 * Checks the build hash for release and development inputs, and the layout of the embedded build
 * tag line.
 */
#include "panel/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace buildinfo {
namespace {

TEST(BuildHash, ReleaseAndDevelopment) {
  EXPECT_EQ(BuildHash("0.1.1", "e17d3fb7a1fd0123456789abcdef0123456789ab", 5), "0.1.1+ge17d3fb7a1fd");
  EXPECT_EQ(BuildHash("0.1.1", "abc", 5), "0.1.1+gabc");
  EXPECT_EQ(BuildHash("dev", "e17d3fb7a1fd0123456789abcdef0123456789ab", 1700000000), "dev+g1700000000");
  EXPECT_EQ(BuildHash("0.1.1", "dev", 42), "dev+g42");
}

TEST(BuildTag, Form) {
  std::string_view tag = BuildTag();
  ASSERT_TRUE(tag.ends_with("\n"));
  ASSERT_TRUE(tag.starts_with("build-tag: "));
  size_t sha = tag.find(" sha256:");
  ASSERT_NE(sha, std::string_view::npos);
  // The stamp between "build-tag: " (11 characters) and " sha256:" must be 20 characters long, the
  // length of a UTC time with seconds and a trailing Z.
  EXPECT_EQ(tag.substr(11, sha - 11).size(), std::string_view("2026-08-10T10:30:25Z").size());
  // Skips the 8 characters of " sha256:" and drops the final newline, leaving only the digest,
  // which must be 64 lowercase hex digits.
  std::string_view hex = tag.substr(sha + 8, tag.size() - sha - 9);
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_TRUE(std::all_of(hex.begin(), hex.end(), [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }));
}

}  // namespace
}  // namespace buildinfo
