/*
 * Tests the block store end to end against a real temporary folder, checking block identifiers
 * against the xxhsum tool's output and stored files against the zstd tool. Most tests open a store
 * with MustStore and real syncs, upload through Upload, then inspect the tree directly with
 * std::filesystem. Concurrency tests start many std::jthread uploads inside a block scope, so
 * every thread has joined before results are read. SyncWatch replaces the store's sync hook to
 * record, at each sync, which temporary files and which folder entries were made durable. The
 * durability tests then compare those records with the final tree.
 */
#include "services/backupd/block_store.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "services/backupd/block_format.h"
#include "services/backupd/test_util.h"

namespace backupd {
namespace {

using testutil::RandomBytes;
using testutil::RunCommand;
using testutil::TempDir;
namespace fs = std::filesystem;

// Opens a store with default options, so syncs are real fsync calls. A failed open is recorded as
// a test failure rather than stopping the test.
std::unique_ptr<BlockStore> MustStore(const std::string& root) {
  auto s = BlockStore::New(root);
  EXPECT_TRUE(s) << s.error().message();
  return std::move(*s);
}

// Swaps the order of the two-digit pairs, turning "a1b2c3" into "c3b2a1". This converts between
// the tool's byte order and the store's.
std::string Reverse(const std::string& hex) {
  std::string out;
  for (size_t i = hex.size(); i >= 2; i -= 2) out += hex.substr(i - 2, 2);
  return out;
}

TEST(BlockID, EmptyInputWorkedExample) {
  BlockID id = HashBlock("");
  EXPECT_EQ(id.String(), "7f498d4624c30160d8984701d306aa99");
  // The two fan-out folders are the first and second pairs of hex digits of the identifier, and
  // the file is the full identifier plus ".blk".
  EXPECT_EQ(id.Path(), "7f/49/7f498d4624c30160d8984701d306aa99.blk");
  EXPECT_TRUE(id.IsEmptyBlock());
}

// The identifier is the whole 128-bit hash in little-endian order, so its
// text is the byte-reverse of what the reference tool prints.
TEST(BlockID, MatchesReferenceToolByteReversed) {
  TempDir dir;
  // Sizes run from nothing to the largest block. The second argument to RandomBytes varies with n,
  // so each size gets different data.
  for (size_t n : {size_t(0), size_t(1), size_t(3), size_t(240), size_t(4097), kMaxBlockSize}) {
    std::string data = RandomBytes(n, uint32_t(n) + 7);
    std::string path = dir.Path() + "/in";
    testutil::WriteFile(path, data);
    auto [out, rc] = RunCommand("xxhsum -H2 " + path);
    ASSERT_EQ(rc, 0);
    // The first 32 characters of the tool's output are the hash in hex.
    std::string canonical = out.substr(0, 32);
    EXPECT_EQ(HashBlock(data).String(), Reverse(canonical)) << "size " << n;
  }
}

TEST(BlockID, Parsing) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  // Upper and lower case spell the same identifier, and String() prints it in lower case. For the
  // bad hex digit only the message prefix is fixed.
  std::vector<Case> cases = {
      {"7F498D4624C30160D8984701D306AA99", ""},
      {"7f498d4624c30160d8984701d306aa99", ""},
      {std::string(31, 'a'), "invalid block ID length: expected 32, got 31"},
      {std::string(33, 'a'), "invalid block ID length: expected 32, got 33"},
      {"", "invalid block ID length: expected 32, got 0"},
      {"7f498d4624c30160d8984701d306aa9g", "invalid block ID hex:"},
  };
  for (const auto& c : cases) {
    auto id = ParseBlockID(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(id) << c.text;
      EXPECT_EQ(id->String(), "7f498d4624c30160d8984701d306aa99");
    } else {
      ASSERT_FALSE(id) << c.text;
      EXPECT_THAT(id.error().message(), ::testing::StartsWith(c.error));
    }
  }
}

TEST(BlockStore, UploadStoresOneValidFrame) {
  TempDir dir;
  auto store = MustStore(dir.Path());
  // The data is 131072 bytes: 100000 random bytes, which barely compress, followed by 31072 copies
  // of 'z', which compress to almost nothing. The stored frame is therefore smaller than the data.
  std::string data = RandomBytes(100000, 1) + std::string(31072, 'z');
  BlockID id = HashBlock(data);
  auto up = store->Upload(id, data);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_TRUE(up->stored);
  std::string path = dir.Path() + "/blocks/" + id.Path();
  // Upload reports the size of the compressed file on disk, not the length of the data.
  EXPECT_EQ(up->size, int64_t(fs::file_size(path)));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Only the permission bits are compared, and the stored block must be 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Any conforming decoder reads the stored frame, and its checksum holds.
  EXPECT_EQ(RunCommand("zstd -q -t " + path + " 2>&1").second, 0);
  auto [out, rc] = RunCommand("zstd -q -d -c " + path);
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(out == data);
  auto back = store->Download(id);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == data);
  auto raw = store->DownloadCompressed(id);
  ASSERT_TRUE(raw);
  EXPECT_EQ(int64_t(raw->size()), up->size);
  EXPECT_EQ(store->GetSize(id), up->size);
  EXPECT_TRUE(store->Exists(id));
  // Nothing but the block is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(path).parent_path()), fs::directory_iterator()), 1);
}

TEST(BlockStore, PresentBlockIsNotHashedAgain) {
  TempDir dir;
  auto store = MustStore(dir.Path());
  std::string data = "hello block";
  BlockID id = HashBlock(data);
  auto first = store->Upload(id, data);
  ASSERT_TRUE(first);
  // The body does not match the identifier, yet the upload succeeds. Upload finds the block
  // present and answers before hashing anything, so it reports stored as false and returns the
  // existing file's size.
  auto again = store->Upload(id, "a body that does not hash to the id");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->stored);
  EXPECT_EQ(again->size, first->size);
}

TEST(BlockStore, HashMismatchStoresNothing) {
  TempDir dir;
  auto store = MustStore(dir.Path());
  BlockID id = HashBlock("expected");
  // A mismatch is refused before anything is written. The message names both the expected
  // identifier and the identifier the data actually hashed to.
  auto up = store->Upload(id, "something else");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(),
            "block hash mismatch: expected " + id.String() + ", got " + HashBlock("something else").String());
  EXPECT_FALSE(store->Exists(id));
  EXPECT_FALSE(fs::exists(dir.Path() + "/blocks/" + id.Path()));
}

// The empty block is stored as a zero-byte file, and downloading it gives empty data. An empty
// body under any other identifier still fails the hash check.
TEST(BlockStore, EmptyBlock) {
  TempDir dir;
  auto store = MustStore(dir.Path());
  auto id = ParseBlockID(kEmptyBlockID);
  ASSERT_TRUE(id);
  auto up = store->Upload(*id, "");
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->stored);
  EXPECT_EQ(up->size, 0);
  EXPECT_EQ(fs::file_size(dir.Path() + "/blocks/" + id->Path()), 0u);
  auto back = store->Download(*id);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
  EXPECT_TRUE(store->Exists(*id));

  BlockID other = HashBlock("x");
  auto bad = store->Upload(other, "");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("block hash mismatch"));
}

// A zero-byte file under a non-empty block's name is what a crash between
// rename and data reaching the disk leaves. It must never restore as
// nothing: it reads as damaged, counts as absent, and an upload repairs it.
TEST(BlockStore, ZeroByteFileOnlyForEmptyBlock) {
  TempDir dir;
  auto store = MustStore(dir.Path());
  std::string data = RandomBytes(5000, 3);
  BlockID id = HashBlock(data);
  std::string path = store->BlockPath(id);
  // Plants a zero-byte file under a non-empty block's name, as a crash between the rename and the
  // data reaching disk would leave it.
  ASSERT_TRUE(base::MakeDirs(fs::path(path).parent_path().string()));
  testutil::WriteFile(path, "");

  EXPECT_FALSE(store->Exists(id));
  EXPECT_EQ(store->GetSize(id), -1);
  auto check = store->BatchCheck({id});
  EXPECT_EQ(check.missing.size(), 1u);
  auto dl = store->Download(id);
  ASSERT_FALSE(dl);
  // The error is deliberately not ErrBlockNotFound. A damaged block must stay distinguishable from
  // one that was never stored.
  EXPECT_FALSE(base::Is(dl.error(), ErrBlockNotFound));
  EXPECT_THAT(dl.error().message(), ::testing::HasSubstr("empty file"));

  // The damaged file counts as absent, so this upload writes a fresh file over it and answers
  // stored.
  auto up = store->Upload(id, data);
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->stored);
  auto back = store->Download(id);
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == data);
}

TEST(BlockStore, MissingAndDamagedBlocks) {
  TempDir dir;
  auto store = MustStore(dir.Path());
  BlockID id = HashBlock("never uploaded");
  auto dl = store->Download(id);
  ASSERT_FALSE(dl);
  // A missing block gives the sentinel error, and its message carries the identifier.
  EXPECT_TRUE(base::Is(dl.error(), ErrBlockNotFound));
  EXPECT_EQ(dl.error().message(), "block not found: " + id.String());

  std::string path = store->BlockPath(id);
  ASSERT_TRUE(base::MakeDirs(fs::path(path).parent_path().string()));
  // A file that is not a zstd frame reads as present but fails to decompress.
  testutil::WriteFile(path, "not a zstd frame at all");
  dl = store->Download(id);
  ASSERT_FALSE(dl);
  EXPECT_THAT(dl.error().message(), ::testing::StartsWith("failed to decompress block: "));
}

TEST(BlockStore, DeleteTwiceAndSize) {
  TempDir dir;
  auto store = MustStore(dir.Path());
  BlockID id = HashBlock("gone soon");
  ASSERT_TRUE(store->Upload(id, "gone soon"));
  EXPECT_TRUE(store->Delete(id));
  // Deleting an absent block still succeeds, so a second delete is harmless.
  EXPECT_TRUE(store->Delete(id));
  EXPECT_EQ(store->GetSize(id), -1);
  EXPECT_FALSE(store->Exists(id));
  // The fan-out folders stay.
  EXPECT_TRUE(fs::is_directory(fs::path(store->BlockPath(id)).parent_path()));
}

// Many clients uploading one new block at once: one file, one "stored"
// answer, every answer naming the same size, no temporary left behind.
TEST(BlockStore, ConcurrentUploadsStoreOnce) {
  TempDir dir;
  auto store = MustStore(dir.Path());
  // A full-size block makes each upload's hashing and compression take long enough that the
  // sixteen uploads overlap.
  std::string data = RandomBytes(kMaxBlockSize, 9);
  BlockID id = HashBlock(data);
  constexpr int kThreads = 16;
  std::vector<base::Result<UploadResult>> results(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { results[i] = store->Upload(id, data); });
  }
  int stored = 0;
  for (auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    // The bool adds as 0 or 1, so exactly one upload must have answered stored.
    stored += r->stored;
    EXPECT_EQ(r->size, store->GetSize(id));
  }
  EXPECT_EQ(stored, 1);
  fs::path folder = fs::path(store->BlockPath(id)).parent_path();
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_THAT(names, ::testing::ElementsAre(id.String() + ".blk"));
  // The single surviving file must be a whole, valid frame, not one torn by the competing writers.
  EXPECT_EQ(RunCommand("zstd -q -t " + store->BlockPath(id) + " 2>&1").second, 0);
}

TEST(BlockStore, ConcurrentUploadsOfManyBlocksEachGetTheirOwnAnswer) {
  // Each upload learns its own outcome, a block sent twice is stored once,
  // and no temporary file is left behind.
  TempDir dir;
  auto store = MustStore(dir.Path());
  constexpr int kThreads = 24;
  std::vector<std::string> data;
  for (int i = 0; i < kThreads; ++i)
    data.push_back(i % 4 == 3 ? data[i - 1] : RandomBytes(1000 + 4096 * size_t(i), 100 + i));
  std::vector<base::Result<UploadResult>> results(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] { results[i] = store->Upload(HashBlock(data[i]), data[i]); });
  }
  for (int i = 0; i < kThreads; i += 4) {
    SCOPED_TRACE(i);
    for (int j = i; j < i + 4; ++j) ASSERT_TRUE(results[j]) << results[j].error().message();
    EXPECT_TRUE(results[i]->stored);
    EXPECT_TRUE(results[i + 1]->stored);
    // Within each group, entries i+2 and i+3 are the same block. Only one of those two uploads may
    // store it.
    EXPECT_EQ(results[i + 2]->stored + results[i + 3]->stored, 1);  // the same block twice
    for (int j = i; j < i + 4; ++j) {
      EXPECT_EQ(results[j]->size, store->GetSize(HashBlock(data[j])));
      auto back = store->Download(HashBlock(data[j]));
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_TRUE(*back == data[j]);
    }
  }
  int files = 0;
  // Walks the whole root, so a temporary file left in any fan-out folder would be counted and fail
  // the ".blk" check.
  for (auto& e : fs::recursive_directory_iterator(dir.Path()))
    if (e.is_regular_file()) {
      ++files;
      EXPECT_TRUE(e.path().string().ends_with(".blk")) << e.path();
    }
  // There are 24 / 4 = 6 groups of 3 distinct blocks, so 18 files.
  EXPECT_EQ(files, kThreads / 4 * 3);
}

// What a store's syncs made durable, as seen at each sync: which files were
// synced while still under a temporary name, and which entries each folder
// held when it was synced.
struct SyncWatch {
  std::mutex mu;
  std::set<ino_t> unnamed_files;                        // synced before any rename
  std::map<std::string, std::set<std::string>> entries;  // folder -> names durable in it
  int fail_files = 0;                                   // errno for file syncs, 0 to pass

  // The hook finds the path behind the descriptor through /proc/self/fd. For a folder, it records
  // the names the folder holds at that moment. For a file, it records the inode if the name still
  // contains ".tmp.", meaning the file was synced before being renamed. When fail_files is
  // nonzero, file syncs fail with that errno while folder syncs still pass. Every passing sync
  // then really fsyncs.
  BlockStoreOptions Options() {
    return {[this](int fd) {
      struct stat st;
      if (fstat(fd, &st) != 0) return -1;
      char link[PATH_MAX];
      ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
      if (n < 0) return -1;
      std::string path(link, size_t(n));
      std::lock_guard l(mu);
      if (S_ISDIR(st.st_mode)) {
        for (auto& e : fs::directory_iterator(path)) entries[path].insert(e.path().filename().string());
      } else {
        // The comma expression sets errno before returning -1, matching how a failing fsync
        // reports.
        if (fail_files) return errno = fail_files, -1;
        if (path.find(".tmp.") != std::string::npos) unnamed_files.insert(st.st_ino);
      }
      return fsync(fd);
    }};
  }
  // The block's data reached the disk before its name, and its name and
  // every folder above it up to the blocks folder are durable.
  void ExpectDurable(const std::string& root, const std::string& path) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    std::lock_guard l(mu);
    EXPECT_TRUE(unnamed_files.contains(st.st_ino)) << path << ": data not synced before it was named";
    for (fs::path p = path; p.parent_path() != fs::path(root); p = p.parent_path())
      EXPECT_TRUE(entries[p.parent_path().string()].contains(p.filename().string()))
          << p << " not synced in its folder";
  }
};

TEST(BlockStore, StoredBlocksAreDurableWithTheirNewFolders) {
  TempDir dir;
  SyncWatch watch;
  auto s = BlockStore::New(dir.Path(), watch.Options());
  ASSERT_TRUE(s);
  auto& store = *s;
  // Blocks arriving together, one sent twice, two more into the new
  // folders of the first: one sharing its first folder, one both.
  constexpr int kThreads = 12;
  std::vector<std::string> data;
  // Entry 5 repeats entry 4, so those two uploads race on one block.
  for (int i = 0; i < kThreads; ++i) data.push_back(i == 5 ? data[4] : RandomBytes(3000 + size_t(i), 500 + i));
  std::string first = HashBlock(data[0]).String();
  // Counts up through "block 0", "block 1" and so on until one hashes to an identifier whose first
  // `digits` hex digits match the first block's. With 2 digits the block shares the first fan-out
  // folder; with 4 it shares both.
  auto find = [&](size_t digits) {
    for (int n = 0;; ++n)
      if (std::string d = "block " + std::to_string(n); HashBlock(d).String().compare(0, digits, first, 0, digits) == 0)
        return d;
  };
  // Both blocks upload at the same time as the first block, so the threads race to create and sync
  // the same new folders.
  data[1] = find(2);
  data[2] = find(4);
  std::vector<base::Result<UploadResult>> results(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] { results[i] = store->Upload(HashBlock(data[i]), data[i]); });
  }
  // A later block into a folder already made and synced.
  std::string late = find(2) + " again";
  // Keeps trying names until the late block lands in the first block's top folder. It is uploaded
  // only after the threads have joined, so that folder already exists and has been synced.
  for (int n = 0; HashBlock(late).String().compare(0, 2, first, 0, 2) != 0; ++n) late = "late " + std::to_string(n);
  results.push_back(store->Upload(HashBlock(late), late));
  data.push_back(late);
  for (size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().message();
    watch.ExpectDurable(dir.Path(), store->BlockPath(HashBlock(data[i])));
  }
  // Durability holds for both uploads of the duplicate, though only one of them stored it.
  EXPECT_EQ(results[4]->stored + results[5]->stored, 1);
}

TEST(BlockStore, FailedSyncNamesNothing) {
  TempDir dir;
  SyncWatch watch;
  // Only file syncs fail, so New, which syncs no file, still succeeds.
  watch.fail_files = EIO;
  auto s = BlockStore::New(dir.Path(), watch.Options());
  ASSERT_TRUE(s);
  std::string data = RandomBytes(4000, 2);
  BlockID id = HashBlock(data);
  auto up = (*s)->Upload(id, data);
  ASSERT_FALSE(up);
  EXPECT_THAT(up.error().message(), ::testing::AllOf(::testing::StartsWith("failed to write block: fsync "),
                                                     ::testing::HasSubstr(strerror(EIO))));
  EXPECT_FALSE((*s)->Exists(id));
  // The failed upload leaves its fan-out folders in place but removes its temporary file.
  EXPECT_TRUE(fs::is_empty(fs::path((*s)->BlockPath(id)).parent_path()));
  // The disk recovering, the same block goes in.
  watch.fail_files = 0;
  auto again = (*s)->Upload(id, data);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->stored);
  // The retry must also make durable the folders created by the failed attempt, even though this
  // time it finds them already present.
  watch.ExpectDurable(dir.Path(), (*s)->BlockPath(id));
}

TEST(BlockStore, BatchCheckKeepsOrderAndRepeats) {
  TempDir dir;
  auto store = MustStore(dir.Path());
  BlockID a = HashBlock("a"), b = HashBlock("b");
  ASSERT_TRUE(store->Upload(a, "a"));
  // Results keep the order of the query and keep repeated identifiers, without merging them.
  auto r = store->BatchCheck({b, a, b, a});
  EXPECT_THAT(r.existing, ::testing::ElementsAre(a, a));
  EXPECT_THAT(r.missing, ::testing::ElementsAre(b, b));
  auto empty = store->BatchCheck({});
  EXPECT_TRUE(empty.existing.empty());
  EXPECT_TRUE(empty.missing.empty());
}

TEST(BlockStore, WalkPassesOverForeignFilesAndWarnsOnBadNames) {
  TempDir dir;
  auto store = MustStore(dir.Path());
  std::vector<BlockID> ids;
  for (std::string s : {"one", "two", "three"}) {
    ids.push_back(HashBlock(s));
    ASSERT_TRUE(store->Upload(ids.back(), s));
  }
  std::string blocks = dir.Path() + "/blocks";
  // Three foreign files: a name too short to be an identifier, a 32-character name with non-hex
  // digits, and a temporary name beside a real block.
  testutil::WriteFile(blocks + "/abc.blk", "x");
  std::string badname = "zz498d4624c30160d8984701d306aa99.blk";
  testutil::WriteFile(blocks + "/" + badname, "x");
  testutil::WriteFile(store->BlockPath(ids[0]) + ".tmp.abcdef", "x");

  base::CaptureLog(true);
  std::vector<BlockID> seen;
  int64_t total = 0;
  ASSERT_TRUE(store->WalkBlocks([&](const BlockFile& f) {
    seen.push_back(f.id);
    total += f.size;
    return base::Ok();
  }));
  auto log = base::CapturedLog();
  base::CaptureLog(false);
  // Only the 32-character name with a bad hex digit is logged. The short name and the temporary
  // file are passed over silently.
  EXPECT_THAT(log, ::testing::ElementsAre("Warning: invalid block filename: " + badname));
  std::vector<BlockID> want = ids;
  // Fan-out folders are prefixes of the identifier, so a depth-first walk in lexical order visits
  // blocks in the order of their identifier text.
  std::sort(want.begin(), want.end(), [](auto& x, auto& y) { return x.String() < y.String(); });
  EXPECT_EQ(seen, want);

  auto stats = store->GetStats();
  ASSERT_TRUE(stats);
  // The stats count only the three blocks and agree with the walk's byte total. The foreign files
  // are left out.
  EXPECT_EQ(stats->total_blocks, 3);
  EXPECT_EQ(stats->total_bytes_on_disk, total);
  EXPECT_EQ(stats->total_bytes, 2 * total);
}

TEST(BlockStore, StatsOfEmptyTree) {
  TempDir dir;
  auto store = MustStore(dir.Path());
  auto stats = store->GetStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->total_blocks, 0);
  EXPECT_EQ(stats->total_bytes, 0);
  EXPECT_EQ(stats->total_bytes_on_disk, 0);
}

TEST(BlockStore, DeleteIfOlderHonoursAge) {
  TempDir dir;
  auto store = MustStore(dir.Path());
  BlockID id = HashBlock("aged");
  ASSERT_TRUE(store->Upload(id, "aged"));
  // Sets both access and modification time to Unix second 1000.
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, store->BlockPath(id).c_str(), times, 0), 0);
  // A file with mtime 1000 is not older than a cutoff of 1000, so nothing is deleted.
  auto young = store->DeleteIfOlder(id, 1000);
  ASSERT_TRUE(young);
  EXPECT_FALSE(*young);
  // A re-upload of a present block refreshes its age.
  ASSERT_TRUE(store->Upload(id, "aged"));
  auto after = store->DeleteIfOlder(id, 2000);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  ASSERT_EQ(utimensat(AT_FDCWD, store->BlockPath(id).c_str(), times, 0), 0);
  // With mtime reset to 1000, which is below 2000, the block is deleted, and the call answers
  // true.
  auto old = store->DeleteIfOlder(id, 2000);
  ASSERT_TRUE(old);
  EXPECT_TRUE(*old);
  EXPECT_FALSE(store->Exists(id));
}

TEST(BlockStore, NewFailsWhenTreeCannotBeMade) {
  TempDir dir;
  // The root is a regular file, so the blocks folder cannot be made inside it.
  testutil::WriteFile(dir.Path() + "/file", "x");
  auto s = BlockStore::New(dir.Path() + "/file");
  ASSERT_FALSE(s);
  EXPECT_THAT(s.error().message(), ::testing::StartsWith("failed to create blocks directory: "));
}

}  // namespace
}  // namespace backupd
