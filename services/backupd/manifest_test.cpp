/*
 * Tests the manifest layer end to end against a temporary folder: time text, the exact bytes and
 * digest of a saved file, JSON decoding rules, name checks, listing, latest-full lookup, restore
 * chains and the block census. Every store is built through MustManifestStore with the fixed clock
 * FixedNow, so a created_at filled in by SaveAs is predictable. MakeManifest gives each test a
 * small manifest whose only range is one data range. Several tests write stray files straight into
 * the tree to check how unreadable or foreign entries are handled.
 */
#include "services/backupd/manifest_store.h"

#include <filesystem>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "services/backupd/test_util.h"

namespace backupd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testutil::RunCommand;
using testutil::TempDir;
namespace fs = std::filesystem;

// Two distinct block IDs in the 32-digit hex form ParseBlockID accepts.
constexpr char kA[] = "00112233445566778899aabbccddeeff";
constexpr char kB[] = "ffeeddccbbaa99887766554433221100";

// Injected as the store's clock; the literal carries a fraction and a nonzero offset, so saved
// created_at values exercise both parts of Format.
ManifestTime FixedNow() {
  auto t = ManifestTime::Parse("2026-03-04T05:06:07.5+01:00");
  return *t;
}

std::unique_ptr<ManifestStore> MustManifestStore(const std::string& root) {
  auto s = ManifestStore::New(root, FixedNow);
  EXPECT_TRUE(s) << s.error().message();
  return std::move(*s);
}

// Each (offset, id) pair becomes a block of compressed size 10 in a single data range; block_count
// and the range count equal the number of pairs, and source_size is four chunks.
Manifest MakeManifest(std::string type, int64_t ts, std::string parent,
                      std::vector<std::pair<uint64_t, std::string>> blocks) {
  Manifest m;
  m.version = 1;
  m.type = std::move(type);
  m.timestamp = ts;
  m.parent = std::move(parent);
  m.chunk_size = 131072;
  m.source_size = 4 * 131072;
  m.block_count = blocks.size();
  ManifestRange r;
  r.type = "data";
  r.count = blocks.size();
  for (auto& [off, id] : blocks) r.blocks.push_back({off, *ParseBlockID(id), 10});
  m.ranges = std::vector<ManifestRange>{r};
  return m;
}

TEST(ManifestTime, FormatAndParse) {
  struct Case {
    std::string in, out;
  };
  // Pairs of input and canonical output: trailing fraction zeros are dropped, a +00:00 offset
  // becomes Z, a fraction down to one nanosecond and an offset with minutes survive, the zero
  // value and a leap day in a leap year round-trip.
  std::vector<Case> cases = {
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05.120000000Z", "2026-01-02T03:04:05.12Z"},
      {"2026-01-02T03:04:05.000000001-07:30", "2026-01-02T03:04:05.000000001-07:30"},
      {"2026-01-02T03:04:05+00:00", "2026-01-02T03:04:05Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"2024-02-29T23:59:59+14:00", "2024-02-29T23:59:59+14:00"},
  };
  for (const auto& c : cases) {
    auto t = ManifestTime::Parse(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(*t->Format(), c.out);
  }
  EXPECT_TRUE(ManifestTime::Parse("0001-01-01T00:00:00Z")->IsZero());
  // Parse subtracts the offset: local 01:00 at +01:00 is unix second 0.
  EXPECT_EQ(ManifestTime::Parse("1970-01-01T01:00:00+01:00")->unix, 0);
  // Refused: a day past the month's end, a space instead of T, no zone, a word, a dot with no
  // digits, and a leap day in a non-leap year.
  for (std::string bad : {"2026-02-30T00:00:00Z", "2026-01-02 03:04:05Z", "2026-01-02T03:04:05", "yesterday",
                          "2026-01-02T03:04:05.Z", "2023-02-29T00:00:00Z"})
    EXPECT_FALSE(ManifestTime::Parse(bad)) << bad;
}

// The stored file is byte for byte this text; its digest is the SHA-256 of
// the same text with the digest's 64 digits blanked.
TEST(ManifestStore, FileBytesAndDigestAreExact) {
  TempDir dir;
  auto store = MustManifestStore(dir.Path());
  Manifest m = MakeManifest("incremental", 1700000000, "base", {{0, kA}, {131072, kB}});
  // vm and sha256 are set to wrong values to show that SaveAs overwrites both.
  m.vm = "someone else";
  m.sha256 = "client made this up";
  (*m.ranges)[0].ref = RangeRef{1, 2, "x<y>&z", 3};
  // A zero range with no blocks and no ref must appear without either key.
  m.ranges->push_back(ManifestRange{7, 0, "zero", {}, std::nullopt});
  // A name with a line separator and angle brackets is still one plain path component, so it is
  // accepted.
  ASSERT_TRUE(store->SaveAs("vm1", "inc\u2028<1>", m));

  std::string blank =
      "{\n"
      "  \"version\": 1,\n"
      "  \"type\": \"incremental\",\n"
      "  \"vm\": \"vm1\",\n"
      "  \"timestamp\": 1700000000,\n"
      "  \"parent\": \"base\",\n"
      "  \"chunk_size\": 131072,\n"
      "  \"source_size\": 524288,\n"
      "  \"block_count\": 2,\n"
      "  \"ranges\": [\n"
      "    {\n"
      "      \"start_block\": 0,\n"
      "      \"count\": 2,\n"
      "      \"type\": \"data\",\n"
      "      \"blocks\": [\n"
      "        {\n"
      "          \"offset\": 0,\n"
      "          \"id\": \"00112233445566778899aabbccddeeff\",\n"
      "          \"compressed_size\": 10\n"
      "        },\n"
      "        {\n"
      "          \"offset\": 131072,\n"
      "          \"id\": \"ffeeddccbbaa99887766554433221100\",\n"
      "          \"compressed_size\": 10\n"
      "        }\n"
      "      ],\n"
      "      \"ref\": {\n"
      "        \"start_block\": 1,\n"
      "        \"count\": 2,\n"
      "        \"ref_manifest\": \"x\\u003cy\\u003e\\u0026z\",\n"
      "        \"ref_start\": 3\n"
      "      }\n"
      "    },\n"
      "    {\n"
      "      \"start_block\": 7,\n"
      "      \"count\": 0,\n"
      "      \"type\": \"zero\"\n"
      "    }\n"
      "  ],\n"
      "  \"sha256\": \"\",\n"
      "  \"created_at\": \"2026-03-04T05:06:07.5+01:00\"\n"
      "}";
  // The file name is the manifest name with .json appended.
  std::string path = dir.Path() + "/manifests/vm1/inc\u2028<1>.json";
  auto stored = base::ReadFile(path);
  ASSERT_TRUE(stored);
  // The reference tool hashes the blanked text.
  testutil::WriteFile(dir.Path() + "/blank", blank);
  // The -r form prints the hex digest first, so its first 64 characters are the digest.
  auto [out, rc] = RunCommand("openssl dgst -sha256 -r " + dir.Path() + "/blank");
  ASSERT_EQ(rc, 0);
  std::string digest = out.substr(0, 64);
  EXPECT_EQ(m.sha256, digest);
  // Putting the digest back into the blanked field gives the exact file the store must have
  // written.
  std::string want = base::ReplaceAll(blank, "\"sha256\": \"\"", "\"sha256\": \"" + digest + "\"");
  EXPECT_EQ(*stored, want);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Saved files are readable by everyone and writable only by the owner.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Load accepts the name with its .json suffix as the same manifest.
  auto back = store->Load("vm1", "inc\u2028<1>.json");
  ASSERT_TRUE(back) << back.error().message();
  // m now holds the vm, digest and created_at that SaveAs filled in, so it must equal what was
  // read back.
  EXPECT_EQ(*back, m);
}

TEST(ManifestStore, EscapesAndNullRanges) {
  Manifest m;
  // An invalid byte, a quote, a backslash, a newline, a control character and a paragraph
  // separator, each escaped differently.
  m.type = "a\xff\"b\\\n\x01\u2029";
  // The compact form; an empty parent is left out and unset ranges are written as null.
  auto text = EncodeManifest(m, false);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\"version\":0,\"type\":\"a\\ufffd\\\"b\\\\\\n\\u0001\\u2029\",\"vm\":\"\",\"timestamp\":0,"
            "\"chunk_size\":0,\"source_size\":0,\"block_count\":0,\"ranges\":null,\"sha256\":\"\","
            "\"created_at\":\"0001-01-01T00:00:00Z\"}");
  // Ranges that are set but empty are written as an empty array rather than null.
  m.ranges.emplace();
  EXPECT_THAT(*EncodeManifest(m, true), HasSubstr("\"ranges\": [],"));
}

TEST(ManifestStore, DecodeRules) {
  // Keys match without regard to case, unknown keys are ignored, nulls leave
  // fields alone, and anything after the first value is not read.
  auto m = ParseManifest(
      R"({"VERSION": 3, "Type": "full", "extra": {"x": 1}, "parent": null,
          "RANGES": [{"type": "data", "Blocks": [{"offset": 5, "ID": "00112233445566778899AABBCCDDEEFF"}]}]} trailing)");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->version, 3);
  EXPECT_EQ(m->type, "full");
  ASSERT_TRUE(m->ranges);
  EXPECT_EQ((*m->ranges)[0].blocks[0].id.String(), kA);
  EXPECT_TRUE(m->created_at.IsZero());

  // Refused: an ID that is not hex, a negative size, a fractional integer, a bad date, a number
  // for a string, a top-level array, empty input and an unclosed object.
  for (std::string bad : {R"({"ranges": [{"blocks": [{"id": "xyz"}]}]})", R"({"source_size": -1})",
                          R"({"version": 1.5})", R"({"created_at": "not a date"})", R"({"type": 5})", "[]",
                          "", "{"})
    EXPECT_FALSE(ParseManifest(bad)) << bad;
}

TEST(ManifestStore, SaveFillsTimeOnlyWhenUnsetAndReplaces) {
  TempDir dir;
  auto store = MustManifestStore(dir.Path());
  Manifest m = MakeManifest("full", 1, "", {{0, kA}});
  ASSERT_TRUE(store->SaveAs("vm1", "a", m));
  // created_at was unset, so the store's clock filled it in and wrote it back into m.
  EXPECT_EQ(m.created_at, FixedNow());
  Manifest n = MakeManifest("full", 2, "", {});
  n.created_at = *ManifestTime::Parse("2020-01-01T00:00:00Z");
  // Saving to "a.json" replaces the manifest saved as "a".
  ASSERT_TRUE(store->SaveAs("vm1", "a.json", n));
  auto back = store->Load("vm1", "a");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->timestamp, 2);
  // A created_at that was already set is kept as it was.
  EXPECT_EQ(*back->created_at.Format(), "2020-01-01T00:00:00Z");
  auto list = store->List("vm1");
  ASSERT_TRUE(list && *list);
  ASSERT_EQ((*list)->size(), 1u);
  EXPECT_EQ((**list)[0].name, "a");
  // No temporary is left beside the manifest.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path() + "/manifests/vm1"), fs::directory_iterator()), 1);
}

// Every pair has one bad part: a dot name, a slash, an empty name or an embedded NUL byte.
TEST(ManifestStore, NamesMustBeOnePathComponent) {
  TempDir dir;
  auto store = MustManifestStore(dir.Path());
  Manifest m;
  for (auto [vm, name] : std::vector<std::pair<std::string, std::string>>{
           {"..", "a"}, {"vm", ".."}, {"a/b", "c"}, {"vm", "x/../../y"}, {"", "a"}, {"vm", ""}, {".", "a"},
           {"vm", std::string("a\0b", 3)}}) {
    auto st = store->SaveAs(vm, name, m);
    ASSERT_FALSE(st) << vm << " " << name;
    EXPECT_TRUE(base::Is(st.error(), ErrInvalidName));
    EXPECT_FALSE(store->Load(vm, name));
    EXPECT_FALSE(store->Delete(vm, name));
  }
  EXPECT_FALSE(store->List(".."));
  // No rejected name created anything under the manifests folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path() + "/manifests"), fs::directory_iterator()), 0);
}

TEST(ManifestStore, ListOrderAndEmptyForms) {
  TempDir dir;
  auto store = MustManifestStore(dir.Path());
  // A VM with no folder yields a present but empty list.
  auto none = store->List("ghost");
  ASSERT_TRUE(none);
  ASSERT_TRUE(*none);
  EXPECT_TRUE((*none)->empty());

  Manifest a = MakeManifest("full", 10, "", {{0, kA}, {131072, kA}, {262144, kB}});
  Manifest b = MakeManifest("incremental", 30, "a", {{0, kB}});
  Manifest c = MakeManifest("incremental", 20, "a", {});
  ASSERT_TRUE(store->SaveAs("vm1", "a", a));
  ASSERT_TRUE(store->SaveAs("vm1", "b", b));
  ASSERT_TRUE(store->SaveAs("vm1", "c", c));
  testutil::WriteFile(dir.Path() + "/manifests/vm1/broken.json", "{not json");
  testutil::WriteFile(dir.Path() + "/manifests/vm1/notes.txt", "x");
  auto list = store->List("vm1");
  ASSERT_TRUE(list && *list);
  std::vector<std::string> names;
  for (auto& i : **list) names.push_back(i.name);
  // Sorted by timestamp, newest first: b 30, c 20, a 10; the broken JSON file and the .txt file
  // are passed over.
  EXPECT_THAT(names, ElementsAre("b", "c", "a"));
  // The full manifest a references kA twice and kB once, so it has three blocks but two unique
  // ones.
  EXPECT_EQ((**list)[2].unique_blocks, 2u);
  EXPECT_EQ((**list)[2].block_count, 3u);

  for (auto n : {"a", "b", "c"}) ASSERT_TRUE(store->Delete("vm1", n));
  auto gone = store->List("vm1");
  ASSERT_TRUE(gone);
  // broken.json and notes.txt still keep the folder, but none of its files is a readable manifest.
  EXPECT_FALSE(*gone);  // a folder without a readable manifest: no list at all
  ASSERT_TRUE(store->Delete("vm1", "a"));  // already gone: still success

  auto vms = store->ListVMs();
  ASSERT_TRUE(vms);
  // vm1 is still listed because its folder remains.
  EXPECT_THAT(*vms, ElementsAre("vm1"));
}

TEST(ManifestStore, LatestFullPassesOverOtherTypes) {
  TempDir dir;
  auto store = MustManifestStore(dir.Path());
  Manifest old = MakeManifest("full", 1, "", {});
  ASSERT_TRUE(store->SaveAs("vm1", "old", old));
  Manifest merged = MakeManifest("merged", 5, "", {});
  Manifest inc = MakeManifest("incremental", 9, "merged", {});
  ASSERT_TRUE(store->SaveAs("vm1", "m", merged));
  ASSERT_TRUE(store->SaveAs("vm1", "i", inc));
  auto latest = store->GetLatestFull("vm1");
  ASSERT_TRUE(latest);
  // A merged manifest counts as a full backup; the newer incremental does not, so merged with
  // timestamp 5 beats full with timestamp 1.
  EXPECT_EQ(latest->type, "merged");
  auto none = store->GetLatestFull("ghost");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no full backup found for VM: ghost");
}

TEST(ManifestStore, RestoreChains) {
  TempDir dir;
  auto store = MustManifestStore(dir.Path());
  Manifest full = MakeManifest("full", 1, "", {});
  Manifest inc1 = MakeManifest("incremental", 2, "full", {});
  Manifest inc2 = MakeManifest("incremental", 3, "inc1", {});
  Manifest merged = MakeManifest("merged", 4, "inc2", {});
  Manifest orphan = MakeManifest("incremental", 5, "", {});
  Manifest dangling = MakeManifest("incremental", 6, "missing", {});
  for (auto& [n, m] : std::vector<std::pair<std::string, Manifest*>>{
           {"full", &full}, {"inc1", &inc1}, {"inc2", &inc2}, {"merged", &merged}, {"orphan", &orphan},
           {"dangling", &dangling}})
    ASSERT_TRUE(store->SaveAs("vm1", n, *m));

  // Collects timestamps, which identify each manifest in the chain.
  auto types = [](const std::vector<Manifest>& c) {
    std::vector<int64_t> ts;
    for (auto& m : c) ts.push_back(m.timestamp);
    return ts;
  };
  auto chain = store->GetRestoreChain("vm1", "inc2");
  ASSERT_TRUE(chain);
  // inc2 leads to inc1 and then to full, returned oldest first.
  EXPECT_THAT(types(*chain), ElementsAre(1, 2, 3));
  // The chain stops at a merged manifest even though it names inc2 as parent.
  EXPECT_THAT(types(*store->GetRestoreChain("vm1", "merged")), ElementsAre(4));
  EXPECT_THAT(types(*store->GetRestoreChain("vm1", "orphan")), ElementsAre(5));
  auto bad = store->GetRestoreChain("vm1", "dangling");
  ASSERT_FALSE(bad);
  // The parent's not-found error is wrapped with the parent's name.
  EXPECT_EQ(bad.error().message(), "failed to load parent manifest missing: manifest not found: vm1/missing");
}

TEST(ManifestStore, LoopingParentLinksEndInAnError) {
  TempDir dir;
  auto store = MustManifestStore(dir.Path());
  // Parent "self.json" names the same file as "self", so the chain comes back to its start at
  // once.
  Manifest self = MakeManifest("incremental", 1, "self.json", {});
  Manifest a = MakeManifest("incremental", 2, "b", {});
  Manifest b = MakeManifest("incremental", 3, "c", {});
  Manifest c = MakeManifest("incremental", 4, "a", {});
  ASSERT_TRUE(store->SaveAs("vm1", "self", self));
  ASSERT_TRUE(store->SaveAs("vm1", "a", a));
  ASSERT_TRUE(store->SaveAs("vm1", "b", b));
  ASSERT_TRUE(store->SaveAs("vm1", "c", c));
  auto loop1 = store->GetRestoreChain("vm1", "self");
  ASSERT_FALSE(loop1);
  EXPECT_THAT(loop1.error().message(), HasSubstr("loop"));
  auto loop3 = store->GetRestoreChain("vm1", "a");
  ASSERT_FALSE(loop3);
  // a, b and c form a cycle of three; the error arises when a would be loaded a second time.
  EXPECT_THAT(loop3.error().message(), StartsWith("failed to load parent manifest a: "));
  // A parent name that is not a plain name is refused, not followed.
  Manifest escape = MakeManifest("incremental", 5, "../vm2/x", {});
  ASSERT_TRUE(store->SaveAs("vm1", "escape", escape));
  auto esc = store->GetRestoreChain("vm1", "escape");
  ASSERT_FALSE(esc);
  EXPECT_TRUE(base::Is(esc.error(), ErrInvalidName));
}

TEST(ManifestStore, CensusCountsManifestsNotReferences) {
  TempDir dir;
  auto store = MustManifestStore(dir.Path());
  Manifest one = MakeManifest("full", 1, "", {{0, kA}, {131072, kA}});
  // A second data range references kA again at another offset, and a range of another type
  // references kB.
  one.ranges->push_back(ManifestRange{0, 1, "data", {{262144, *ParseBlockID(kA), 1}}, std::nullopt});
  one.ranges->push_back(ManifestRange{0, 1, "other", {{0, *ParseBlockID(kB), 1}}, std::nullopt});
  Manifest two = MakeManifest("full", 2, "", {{0, kA}});
  ASSERT_TRUE(store->SaveAs("vm1", "one", one));
  ASSERT_TRUE(store->SaveAs("vm2", "two", two));
  auto counts = store->GetAllReferencedBlocks();
  ASSERT_TRUE(counts) << counts.error().message();
  // Only data ranges count, so kB is absent; kA appears three times in one and once in two, yet
  // counts 2, one per manifest.
  EXPECT_EQ(counts->size(), 1u);
  EXPECT_EQ(counts->at(*ParseBlockID(kA)), 2u);

  // One unreadable manifest makes the whole census fail.
  testutil::WriteFile(dir.Path() + "/manifests/vm2/bad.json", "{");
  auto strict = store->GetAllReferencedBlocks();
  ASSERT_FALSE(strict);
  EXPECT_THAT(strict.error().message(), HasSubstr("vm2/bad.json"));
  // The lenient walk passes over it.
  int seen = 0;
  // The comma operator counts the visit and returns Ok.
  ASSERT_TRUE(store->WalkManifests([&](const std::string&, const Manifest&) { return ++seen, base::Ok(); }));
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace backupd
