/*
 * Tests the configuration readers, the manifest URL builder, the version-file reader, manifest
 * decoding and manifest validation. The configuration tests rewrite one temporary file per case
 * and compare the reader's result with the expected text. The manifest tests decode one fixture,
 * kGood, and then change one field of a fresh copy per case, so each case reaches the check it is
 * aimed at.
 */
#include "updater/manifest.h"

#include <gtest/gtest.h>

#include "updater/test_support.h"

namespace updater {
namespace {

using support::TempDir;
using testing::WriteFile;

TEST(Config, UpdateURLIsTheFirstLineWithThePrefix) {
  TempDir t;
  std::string cfg = t.Path() + "/config.ini";
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"domain = x\n", ""},
      {"update_url =\nupdate_url = https://late\n", ""},  // an empty value still wins
      {"  update_url = https://a/b  \n", "https://a/b"},
      {"update_url_mirror = https://m\nupdate_url = https://r\n", "https://m"},
      {"update_url\nupdate_url=https://x=y\n", "https://x=y"},  // a line without "=" is passed over
  };
  for (const auto& c : cases) {
    WriteFile(cfg, c.text);
    EXPECT_EQ(ReadUpdateURL(cfg), c.want) << c.text;
  }
  // A missing file is not an error; it reads as an empty URL.
  EXPECT_EQ(ReadUpdateURL(t.Path() + "/missing.ini"), "");
}

// Unknown or differently cased values are passed over and the search goes on. In the second case
// nightly is skipped and the later beta wins. With no accepted value, or no file at all, the
// result is "stable".
TEST(Config, ChannelSkipsUnknownValues) {
  TempDir t;
  std::string cfg = t.Path() + "/config.ini";
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"update_channel = beta\n", "beta"},
      {"update_channel = nightly\nx=1\nupdate_channel = beta\n", "beta"},
      {"update_channel = nightly\n", "stable"},
      {"update_channel = Alpha\n", "stable"},
      {"", "stable"},
  };
  for (const auto& c : cases) {
    WriteFile(cfg, c.text);
    EXPECT_EQ(ReadUpdateChannel(cfg), c.want) << c.text;
  }
  EXPECT_EQ(ReadUpdateChannel(t.Path() + "/missing.ini"), "stable");
}

// Trailing slashes on the base collapse before "<channel>/manifest.json" is appended. A base that
// ends in ".json" once trimmed is used as the manifest URL itself, and the channel is ignored.
TEST(Config, ManifestURL) {
  EXPECT_EQ(BuildManifestURL("https://r.example/rel/", "beta"), "https://r.example/rel/beta/manifest.json");
  EXPECT_EQ(BuildManifestURL("https://r.example/rel///", "stable"), "https://r.example/rel/stable/manifest.json");
  EXPECT_EQ(BuildManifestURL("https://r.example/x.json/", "beta"), "https://r.example/x.json");
}

TEST(Config, InstalledVersionIsTrimmed) {
  TempDir t;
  WriteFile(t.Path() + "/v", " 1.2.3\n");
  EXPECT_EQ(ReadCurrentMoxelVersion(t.Path() + "/v"), "1.2.3");
  EXPECT_EQ(ReadCurrentMoxelVersion(t.Path() + "/none"), "");
}

// The "extra" key and "arm64": null exercise the decoder rules in the header: unknown keys are
// ignored and null leaves an empty list. The digests are short on purpose, since decoding does not
// check their form.
constexpr const char* kGood = R"({
  "manifest_version": 2, "version": "1.3.0", "channel": "beta", "extra": [1, 2],
  "artifacts": {"amd64": {"tarball_url": "https://h/a.tar.gz", "sha256": "ab"}},
  "system_update": {"debian": ["apt-get update", "true"]},
  "files": {"amd64": [{"path": "usr/bin/moxel", "sha256": "cd", "size": 12}], "arm64": null}
})";

TEST(Manifest, DecodesEveryField) {
  auto m = DecodeManifest(kGood);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->manifest_version, 2);
  EXPECT_EQ(m->version, "1.3.0");
  EXPECT_EQ(m->channel, "beta");
  EXPECT_EQ(m->artifacts.at("amd64").tarball_url, "https://h/a.tar.gz");
  EXPECT_EQ(m->system_update.at("debian").size(), 2u);
  ASSERT_EQ(m->files.at("amd64").size(), 1u);
  EXPECT_EQ(m->files.at("amd64")[0].size, 12);
  EXPECT_TRUE(m->files.at("arm64").empty());
}

// Each text fails for a different reason: a quoted number, a fraction for an integer, a number for
// a string, an array where an object belongs, wrong types nested inside artifacts, system_update
// and files, a top-level array, and truncated JSON.
TEST(Manifest, WrongTypesFailTheDecoding) {
  for (const char* text : {
           R"({"manifest_version": "2"})",
           R"({"manifest_version": 2.5})",
           R"({"version": 1})",
           R"({"artifacts": []})",
           R"({"artifacts": {"amd64": {"sha256": 5}}})",
           R"({"system_update": {"debian": "apt-get update"}})",
           R"({"files": {"amd64": [{"size": "12"}]}})",
           R"([])",
           R"({"version": )",
       }) {
    EXPECT_FALSE(DecodeManifest(text)) << text;
  }
}

// The messages are compared word for word, so any change of wording in ValidateManifest must be
// made here too. The "" and "dev" installed versions behave differently: an empty installed
// version fails to parse, while "dev" is reported as older than the required version.
TEST(Manifest, ValidationInOrder) {
  auto base = *DecodeManifest(kGood);
  struct Case {
    std::function<void(Manifest&)> change;
    const char* installed;
    const char* want;  // empty: valid
  } cases[] = {
      {[](Manifest&) {}, "1.0.0", ""},
      {[](Manifest& m) { m.manifest_version = 1; }, "1.0.0",
       "manifest_version 1 not supported (this updater understands 2). To upgrade past 0.1.0, run the install script "
       "manually once."},
      {[](Manifest& m) { m.version = ""; }, "1.0.0", "manifest missing version"},
      {[](Manifest& m) { m.version = "01.2.3"; }, "1.0.0",
       "manifest version \"01.2.3\" is not valid SemVer: leading zero in numeric segment \"01\" in \"01.2.3\""},
      {[](Manifest& m) { m.min_updater_version = "0.2.0"; }, "1.0.0",
       "this updater is 0.1.1, manifest requires >= 0.2.0. Run install.sh manually to bootstrap."},
      {[](Manifest& m) { m.min_updater_version = "x"; }, "1.0.0",
       "min_updater_version compare: parse \"x\": want MAJOR.MINOR.PATCH, got \"x\""},
      {[](Manifest& m) { m.min_moxel_version = "1.1.0"; }, "1.0.0",
       "running moxel 1.0.0 is older than required 1.1.0. Run install.sh manually to bootstrap the new moxel."},
      {[](Manifest& m) { m.min_moxel_version = "1.1.0"; }, "",
       "min_moxel_version compare: parse \"\": empty version"},
      {[](Manifest& m) { m.min_moxel_version = "1.1.0"; }, "dev",
       "running moxel dev is older than required 1.1.0. Run install.sh manually to bootstrap the new moxel."},
      {[](Manifest& m) { m.channel = "nightly"; }, "1.0.0",
       "manifest channel \"nightly\" is not one of stable/beta/alpha"},
  };
  for (const auto& c : cases) {
    Manifest m = base;
    c.change(m);
    // The expected min_updater_version message names 0.1.1, the value of kUpdaterVersion, so a
    // requirement of 0.2.0 is newer than this updater.
    auto r = ValidateManifest(m, kUpdaterVersion, c.installed);
    // An empty want means the manifest must pass; the error text is printed only when it does not.
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.want;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace updater
