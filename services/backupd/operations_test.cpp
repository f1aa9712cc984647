/*
 * Tests of the whole-backup operations, each run against a real block store and manifest store
 * sharing a fresh temporary folder. Every test builds its own Stores, uploads blocks through Put
 * to get references, assembles manifests with Make, and saves them through the manifest store when
 * the operation looks them up by name. Restores are collected into a string by Restore and
 * compared byte for byte with the expected image. The garbage collection tests set block file
 * times directly with Age, so the grace period is checked against known ages.
 */
#include "services/backupd/operations.h"

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "services/backupd/test_util.h"

namespace backupd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::RandomBytes;
using testutil::TempDir;
namespace fs = std::filesystem;

// The chunk size written into every manifest Make builds, and the stride at which the tests lay
// blocks.
constexpr uint64_t kChunk = 4096;

// A fixed clock, used both by the manifest store and as the `now` of MergeManifestChain, so that
// created_at can be compared exactly.
ManifestTime Now() { return *ManifestTime::Parse("2026-05-06T07:08:09Z"); }

// Both stores are rooted in the same temporary folder. Each test, and each case of a table test,
// makes its own, so uploads and manifests never carry over from one to the next.
struct Stores {
  TempDir dir;
  std::unique_ptr<BlockStore> blocks;
  std::unique_ptr<ManifestStore> manifests;
  Stores() {
    blocks = std::move(*BlockStore::New(dir.Path()));
    // The manifest store takes Now as its clock, so anything it stamps matches the value the tests
    // compare against.
    manifests = std::move(*ManifestStore::New(dir.Path(), Now));
  }
  // Uploads data and answers its reference at the offset.
  BlockRef Put(uint64_t offset, const std::string& data) {
    // Identical data gives the same id, so putting a block again answers the same reference at a
    // new offset. The third field is the size Upload reports, which the garbage collection test
    // sums as compressed_size.
    BlockID id = HashBlock(data);
    auto up = blocks->Upload(id, data);
    EXPECT_TRUE(up) << up.error().message();
    return BlockRef{offset, id, up->size};
  }
  // Sets both access and modification time to mtime (in seconds), so garbage collection sees the
  // block as last written or touched then.
  void Age(const BlockID& id, int64_t mtime) {
    struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, blocks->BlockPath(id).c_str(), t, 0), 0);
  }
};

// One "data" range starting at 0 holds the refs in the order given, unsorted. block_count is the
// number of refs, and version is always 1.
Manifest Make(std::string type, int64_t ts, uint64_t size, std::vector<BlockRef> refs, std::string parent = "") {
  Manifest m;
  m.version = 1;
  m.type = std::move(type);
  m.timestamp = ts;
  m.parent = std::move(parent);
  m.chunk_size = kChunk;
  m.source_size = size;
  m.block_count = refs.size();
  m.ranges = std::vector<ManifestRange>{ManifestRange{0, refs.size(), "data", std::move(refs), std::nullopt}};
  return m;
}

// With a status pointer the caller inspects the failure and still gets the bytes written before
// it. Without one, any failure fails the test.
std::string Restore(Stores& s, const Manifest& m, base::Status* status = nullptr) {
  std::string out;
  auto st = StreamRestore(*s.blocks, m, [&](std::string_view d) {
    out.append(d);
    return base::Ok();
  });
  if (status)
    *status = st;
  else
    EXPECT_TRUE(st) << st.error().message();
  return out;
}

TEST(MergeManifestChain, OneManifestIsItselfAndLaterWins) {
  Stores s;
  BlockRef a = s.Put(0, "a"), b = s.Put(kChunk, "b"), c = s.Put(0, "c");
  Manifest full = Make("full", 10, 100, {b, a});
  // The extra "zero" range is not a data range. The merge below drops its block at 5*kChunk, which
  // is why the merged block_count is 2 and not 3.
  full.ranges->push_back(ManifestRange{0, 1, "zero", {BlockRef{kChunk * 5, a.id, 1}}, std::nullopt});
  EXPECT_EQ(MergeManifestChain({full}, Now()), full);

  // Its source_size of 999 differs on purpose: the merged manifest keeps 100, taken from the first
  // manifest.
  Manifest inc = Make("incremental", 20, 999, {c}, "full");
  Manifest merged = MergeManifestChain({full, inc}, Now());
  EXPECT_EQ(merged.version, 2);
  EXPECT_EQ(merged.type, "merged");
  EXPECT_EQ(merged.source_size, 100u);  // the first manifest's
  EXPECT_EQ(merged.timestamp, 20);      // the last one's
  EXPECT_EQ(merged.block_count, 2u);
  EXPECT_TRUE(merged.parent.empty());
  EXPECT_EQ(merged.created_at, Now());
  ASSERT_EQ(merged.ranges->size(), 1u);
  EXPECT_EQ((*merged.ranges)[0].count, 2u);
  // c replaces a at offset 0, and the blocks come out sorted by offset (c at 0, b at kChunk) even
  // though full listed b before a.
  EXPECT_THAT((*merged.ranges)[0].blocks, ElementsAre(c, b));
}

// Each block lands at its offset; what no block covers reads as zeros, up
// to the size of the source disk.
TEST(StreamRestore, SparseImageKeepsOffsets) {
  Stores s;
  std::string b0 = RandomBytes(kChunk, 1), b3 = RandomBytes(kChunk, 2), tail = RandomBytes(100, 3);
  // The blocks are given out of offset order. With source_size 20580, the image is b0 at 0, zeros
  // up to 12287, b3 at 12288, zeros from 16384 to 20479, and the 100-byte tail at 20480.
  Manifest m = Make("full", 1, 5 * kChunk + 100,
                    {s.Put(3 * kChunk, b3), s.Put(0, b0), s.Put(5 * kChunk, tail)});
  std::string want = b0 + std::string(2 * kChunk, '\0') + b3 + std::string(kChunk, '\0') + tail;
  std::string got = Restore(s, m);
  EXPECT_EQ(got.size(), want.size());
  // EXPECT_TRUE keeps a failing comparison from printing both binary images.
  EXPECT_TRUE(got == want);

  // Trailing space that no block covers is zeros too.
  m.source_size = 7 * kChunk;
  // 7*4096 = 28672 bytes against the 20580 already expected, so 8092 zero bytes follow the tail.
  got = Restore(s, m);
  EXPECT_TRUE(got == want + std::string(7 * kChunk - want.size(), '\0'));
}

TEST(StreamRestore, IncrementOverFullThroughTheChain) {
  Stores s;
  std::string a0 = RandomBytes(kChunk, 1), a1 = RandomBytes(kChunk, 2), n1 = RandomBytes(kChunk, 3);
  Manifest full = Make("full", 1, 2 * kChunk, {s.Put(0, a0), s.Put(kChunk, a1)});
  Manifest inc = Make("incremental", 2, 2 * kChunk, {s.Put(kChunk, n1)}, "full");
  ASSERT_TRUE(s.manifests->SaveAs("vm", "full", full));
  ASSERT_TRUE(s.manifests->SaveAs("vm", "inc", inc));
  // The chain follows inc's parent back to full, so merging it puts n1 over a1 at kChunk.
  auto chain = s.manifests->GetRestoreChain("vm", "inc");
  ASSERT_TRUE(chain);
  std::string got = Restore(s, MergeManifestChain(*chain, Now()));
  EXPECT_TRUE(got == a0 + n1);
  // The full manifest on its own still restores its original blocks: merging changed no stored
  // block.
  EXPECT_TRUE(Restore(s, full) == a0 + a1);
}

// Longer than the read-ahead, with runs of one block (read once, written at
// each offset), a block that comes back after others, and a hole.
TEST(StreamRestore, RepeatedBlocksAcrossTheReadAhead) {
  Stores s;
  std::string zero(kChunk, '\0'), a = RandomBytes(kChunk, 1), b = RandomBytes(kChunk, 2);
  std::vector<BlockRef> refs;
  std::string want;
  // 300 offsets, far more than the 64-block read-ahead. Offsets 0 to 99 are one run of the same
  // zero block; after that a (i%7==0) and b (i%7==1) recur between unique blocks; offset 250 is a
  // hole.
  for (uint64_t i = 0; i < 300; ++i) {
    uint64_t off = i * kChunk;
    if (i == 250) {
      want += std::string(kChunk, '\0');  // no block here
      continue;
    }
    std::string data = i < 100 ? zero : i % 7 == 0 ? a : i % 7 == 1 ? b : RandomBytes(kChunk, 100 + i);
    refs.push_back(s.Put(off, data));
    want += data;
  }
  Manifest m = Make("full", 1, 300 * kChunk, refs);
  std::string got = Restore(s, m);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);

  // A block that is gone ends the stream after everything before it, even
  // in the middle of a run of another block.
  refs[120] = BlockRef{120 * kChunk, HashBlock("gone"), 1};
  // The failing restore writes a log line; capture is switched on only around it.
  base::CaptureLog(true);
  base::Status st;
  got = Restore(s, Make("full", 1, 300 * kChunk, refs), &st);
  base::CaptureLog(false);
  ASSERT_FALSE(st);
  // The error names the missing block by its hash string.
  EXPECT_EQ(st.error().message(), "block not found: " + HashBlock("gone").String());
  EXPECT_TRUE(got == want.substr(0, 120 * kChunk));
}

TEST(StreamRestore, FailuresEndTheStreamShort) {
  struct Case {
    std::string name;
    std::function<Manifest(Stores&)> make;
    std::string error;
    size_t written;
  };
  std::string big = RandomBytes(100, 4);
  // Worked lengths: in "overlap" and "past the end" only the 100-byte first block is written. In
  // "missing block" the zeros from 100 up to the failed block at 200 are not written either, so
  // the output is still 100 bytes.
  std::vector<Case> cases = {
      {"overlap", [&](Stores& s) { return Make("full", 1, 1000, {s.Put(0, big), s.Put(50, "x")}); },
       "block at offset 50 overlaps the data before it, which ends at 100", 100},
      {"past the end", [&](Stores& s) { return Make("full", 1, 150, {s.Put(0, big), s.Put(100, big)}); },
       "block at offset 100 of 100 bytes runs past the source size 150", 100},
      {"offset beyond", [&](Stores& s) { return Make("full", 1, 10, {s.Put(20, "x")}); },
       "block at offset 20 lies past the source size 10", 0},
      {"missing block",
       [&](Stores& s) { return Make("full", 1, 300, {s.Put(0, big), BlockRef{200, HashBlock("gone"), 1}}); },
       "block not found: " + HashBlock("gone").String(), 100},
  };
  for (const auto& c : cases) {
    // A fresh store per case, so blocks uploaded by one case cannot satisfy another.
    Stores s;
    Manifest m = c.make(s);
    base::CaptureLog(true);
    base::Status st;
    std::string out = Restore(s, m, &st);
    auto log = base::CapturedLog();
    base::CaptureLog(false);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.error) << c.name;
    EXPECT_EQ(out.size(), c.written) << c.name;
    // Each failure logs exactly one line, beside the returned error.
    ASSERT_EQ(log.size(), 1u) << c.name;
    EXPECT_THAT(log[0], ::testing::StartsWith("Error streaming block ")) << c.name;
  }
}

TEST(Verify, ComparesWithNewestBase) {
  Stores s;
  BlockRef a = s.Put(0, "a"), b = s.Put(kChunk, "b");
  Manifest old = Make("full", 1, 0, {b});
  ASSERT_TRUE(s.manifests->SaveAs("vm", "old", old));
  Manifest full = Make("full", 5, 0, {a, b});
  ASSERT_TRUE(s.manifests->SaveAs("vm", "full", full));
  // Newer than full, but incremental. Verify ignores it and compares against full (timestamp 5),
  // the newest base, and not old. Under inc, the request at 0 for a would mismatch; under old, it
  // would be missing.
  Manifest inc = Make("incremental", 9, 0, {BlockRef{0, b.id, 1}}, "full");
  ASSERT_TRUE(s.manifests->SaveAs("vm", "inc", inc));

  // Request by request: 0/a matches, kChunk/a mismatches (b lies there), 7 has no block and is
  // missing, "zz" mismatches, an upper-case b hash still matches, and a repeated 0/a is answered
  // again in request order.
  auto r = Verify(*s.manifests, "vm",
                  {{0, a.id.String()}, {kChunk, a.id.String()}, {7, a.id.String()}, {0, "zz"},
                   {kChunk, base::ToUpper(b.id.String())}, {0, a.id.String()}});
  ASSERT_TRUE(r);
  EXPECT_THAT(r->matching, ElementsAre(0, kChunk, 0));
  EXPECT_THAT(r->mismatched, ElementsAre(kChunk, 0));
  EXPECT_THAT(r->missing, ElementsAre(7));

  // An empty request is not an error: it answers three empty lists.
  auto empty = Verify(*s.manifests, "vm", {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->matching.empty() && empty->mismatched.empty() && empty->missing.empty());

  // A VM with only an incremental manifest has no base, so Verify fails with ErrNoBackup carrying
  // exactly the sentinel's text.
  ASSERT_TRUE(s.manifests->SaveAs("only-inc", "i", inc));
  auto none = Verify(*s.manifests, "only-inc", {});
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoBackup));
  EXPECT_EQ(none.error().message(), "no backup found for VM");
}

TEST(Merge, FoldsNamedManifests) {
  Stores s;
  BlockRef a = s.Put(0, "a"), b = s.Put(0, "b"), c = s.Put(kChunk, "c");
  Manifest full = Make("full", 1, 100, {a, c});
  Manifest inc = Make("incremental", 2, 500, {b}, "full");
  ASSERT_TRUE(s.manifests->SaveAs("vm", "full", full));
  ASSERT_TRUE(s.manifests->SaveAs("vm", "inc", inc));
  // The merged manifest takes source_size from the first source (100) and timestamp from the last
  // (2). b replaces a at 0, and c stays at kChunk, giving 2 blocks.
  auto r = Merge(*s.manifests, "vm", {{"full", "inc"}, "weekly", false}, Now());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->manifest, "weekly");
  EXPECT_EQ(r->blocks_merged, 2u);
  auto stored = s.manifests->Load("vm", "weekly");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->type, "merged");
  EXPECT_EQ(stored->source_size, 100u);
  EXPECT_EQ(stored->timestamp, 2);
  // 64 characters, the length of a SHA-256 digest written in hex.
  EXPECT_EQ(stored->sha256.size(), 64u);
  EXPECT_THAT((*stored->ranges)[0].blocks, ElementsAre(b, c));
  // delete_source was false, so the sources remain.
  EXPECT_TRUE(s.manifests->Load("vm", "full"));
}

TEST(Merge, Refusals) {
  Stores s;
  Manifest full = Make("full", 1, 100, {});
  ASSERT_TRUE(s.manifests->SaveAs("vm", "full", full));
  for (auto names : std::vector<std::vector<std::string>>{{}, {"full"}}) {
    auto r = Merge(*s.manifests, "vm", {names, "out", false}, Now());
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrNeedTwoManifests));
  }
  // A missing source fails the merge before anything is written, even with delete_source set:
  // neither out is created nor full deleted.
  auto missing = Merge(*s.manifests, "vm", {{"full", "nope"}, "out", true}, Now());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrMergeSourceMissing));
  EXPECT_EQ(missing.error().message(), "manifest not found: nope");
  EXPECT_FALSE(s.manifests->Load("vm", "out"));
  EXPECT_TRUE(s.manifests->Load("vm", "full"));
  // Repeating a source name passes the count check; each of these fails only on a name: a source
  // with "..", an output with a slash, or an empty output.
  for (MergeRequest bad : {MergeRequest{{"full", "../x"}, "out", false}, MergeRequest{{"full", "full"}, "a/b", false},
                           MergeRequest{{"full", "full"}, "", false}}) {
    auto r = Merge(*s.manifests, "vm", bad, Now());
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrInvalidName));
  }
}

// Saving the result over one of its sources and then deleting the sources
// must not delete the result, whichever spelling names the file.
TEST(Merge, OutputNamedLikeASourceSurvivesDeletion) {
  // "daily" and "daily.json" name the same stored file, so both spellings must keep the merged
  // result that overwrote the source daily.
  for (std::string output : {"daily", "daily.json"}) {
    Stores s;
    BlockRef a = s.Put(0, "a"), b = s.Put(kChunk, "b");
    Manifest daily = Make("full", 1, 2 * kChunk, {a});
    Manifest inc = Make("incremental", 2, 2 * kChunk, {b}, "daily");
    ASSERT_TRUE(s.manifests->SaveAs("vm", "daily", daily));
    ASSERT_TRUE(s.manifests->SaveAs("vm", "inc", inc));
    auto r = Merge(*s.manifests, "vm", {{"daily", "inc"}, output, true}, Now());
    ASSERT_TRUE(r) << r.error().message();
    auto kept = s.manifests->Load("vm", "daily");
    ASSERT_TRUE(kept) << output;
    EXPECT_EQ(kept->type, "merged");
    EXPECT_EQ(kept->block_count, 2u);
    EXPECT_FALSE(s.manifests->Load("vm", "inc")) << output;
  }
}

TEST(CollectGarbage, DryRunThenCollect) {
  Stores s;
  BlockRef kept = s.Put(0, "kept"), lost1 = s.Put(0, "lost one"), lost2 = s.Put(0, "lost two");
  Manifest m = Make("full", 1, 100, {kept});
  ASSERT_TRUE(s.manifests->SaveAs("vm", "m", m));
  const int64_t now = 2'000'000'000;
  // All three are 100000 s old, past the 86400 s grace. Offsets play no part: only references in
  // manifests count.
  for (auto& r : {kept, lost1, lost2}) s.Age(r.id, now - 100'000);

  auto dry = CollectGarbage(*s.blocks, *s.manifests, true, 86400, now);
  ASSERT_TRUE(dry);
  EXPECT_EQ(dry->orphaned_blocks, 2);
  // The dry run reports the two orphans and their stored sizes but deletes nothing.
  EXPECT_EQ(dry->bytes_reclaimable, lost1.compressed_size + lost2.compressed_size);
  EXPECT_EQ(dry->blocks_deleted, 0);
  EXPECT_TRUE(s.blocks->Exists(lost1.id));

  auto real = CollectGarbage(*s.blocks, *s.manifests, false, 86400, now);
  ASSERT_TRUE(real);
  EXPECT_EQ(real->orphaned_blocks, 2);
  EXPECT_EQ(real->blocks_deleted, 2);
  EXPECT_EQ(real->bytes_freed, real->bytes_reclaimable);
  EXPECT_FALSE(s.blocks->Exists(lost1.id));
  EXPECT_FALSE(s.blocks->Exists(lost2.id));
  EXPECT_TRUE(s.blocks->Exists(kept.id));
}

// Blocks uploaded for a backup whose manifest has not arrived yet are
// orphans by census; the grace period keeps them.
TEST(CollectGarbage, GracePeriodByBlockAge) {
  Stores s;
  BlockRef old_orphan = s.Put(0, "old"), fresh = s.Put(0, "in flight"), reused = s.Put(0, "reused");
  // The real clock, unlike the fixed one of the other test, because the BatchCheck below refreshes
  // the block's time to the present.
  const int64_t now = time(nullptr);
  // Exactly as old as the grace period, and still collected: an age equal to grace_seconds counts
  // as outside it.
  s.Age(old_orphan.id, now - 86400);
  s.Age(fresh.id, now - 100);
  s.Age(reused.id, now - 90000);
  // A client that finds a block present is about to reference it again.
  auto check = s.blocks->BatchCheck({reused.id});
  ASSERT_EQ(check.existing.size(), 1u);
  auto dry = CollectGarbage(*s.blocks, *s.manifests, true, 86400, now);
  ASSERT_TRUE(dry);
  EXPECT_EQ(dry->orphaned_blocks, 1);
  auto r = CollectGarbage(*s.blocks, *s.manifests, false, 86400, now);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->blocks_deleted, 1);
  EXPECT_FALSE(s.blocks->Exists(old_orphan.id));
  EXPECT_TRUE(s.blocks->Exists(fresh.id));
  EXPECT_TRUE(s.blocks->Exists(reused.id));
  // With no grace every orphan goes.
  auto all = CollectGarbage(*s.blocks, *s.manifests, false, 0, now + 1);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->blocks_deleted, 2);
  EXPECT_FALSE(s.blocks->Exists(reused.id));
}

TEST(CollectGarbage, UnreadableManifestDeletesNothing) {
  Stores s;
  BlockRef only_in_bad = s.Put(0, "referenced by the damaged manifest");
  // Unreferenced by any readable manifest and long past a zero grace, this block would be
  // collected if the damaged manifest were skipped.
  s.Age(only_in_bad.id, 1000);
  fs::create_directories(s.dir.Path() + "/manifests/vm");
  // Truncated JSON in the folder where the store keeps the VM's manifests
  // (<dir>/manifests/<vm>/<name>.json).
  testutil::WriteFile(s.dir.Path() + "/manifests/vm/broken.json", "{\"ranges\": [");
  auto r = CollectGarbage(*s.blocks, *s.manifests, false, 0, 2'000'000'000);
  ASSERT_FALSE(r);
  // The error names the unreadable file, and the whole run deletes nothing.
  EXPECT_THAT(r.error().message(), HasSubstr("broken.json"));
  EXPECT_TRUE(s.blocks->Exists(only_in_bad.id));

}

}  // namespace
}  // namespace backupd
