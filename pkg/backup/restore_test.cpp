/*
 * Tests restore against a temporary file with a fake program runner, then a whole chain through a
 * test storage server onto a loop device. The first test builds changed-block archives by hand,
 * compresses them, and feeds each one through RestoreDataFrom, checking either the bytes written
 * or the exact error. The second test makes a full and two incrementals with SnapshotManager from
 * fake volume files. It restores the newest key and compares the device with the last snapshot,
 * then checks that a held volume lock stops a second restore.
 */
#include "pkg/backup/restore.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>

#include "pkg/backup/archive_format.h"
#include "pkg/backup/lock.h"
#include "pkg/backup/s3.h"
#include "pkg/backup/testing.h"
#include "pkg/base/file.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"

namespace backup {
namespace {

// One chunk per block; both tests size devices and ranges in multiples of it.
constexpr uint64_t kChunkSize = 4096;

// Compresses at zstd level 3 into a buffer of the worst-case bound, then trims the buffer to the
// size ZSTD_compress returns.
std::string Zstd(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

TEST(RestoreData, TruncatedOrCorruptArchivesFail) {
  support::TempDir dir;
  // Eight chunks of zeros, 32768 bytes: the device every case below writes into.
  std::string target = dir.Write("target", std::string(8 * kChunkSize, '\0'));
  RestoreManager m;
  m.Target = target;
  // Every program the manager runs answers 32768, so the device reads as exactly eight chunks; the
  // "beyond the device" case depends on that size.
  m.run = [](const std::vector<std::string>&, bool) { return ProgramOutput{base::Ok(), "32768\n"}; };
  m.print = [](std::string_view) {};
  // Two ranges: chunk 1 of 'x', then chunks 3 and 4 of 'y'; the chunks between and after them stay
  // zero.
  std::string archive = EncodeArchiveHeader({1, kChunkSize, 2}) + EncodeRangeHeader({1, 1, kRangeDifferent}) +
                        std::string(kChunkSize, 'x') + EncodeRangeHeader({3, 2, kRangeRightOnly}) +
                        std::string(2 * kChunkSize, 'y');
  // "last chunk missing" drops 4096 bytes, so block 1 of range 2 reads 0 bytes. "cut inside a
  // chunk" drops 100 bytes, so that block reads 3996. "beyond the device" writes chunk 8, ending
  // at 9 × 4096 = 36864, past 32768.
  struct Case {
    std::string name, compressed, error;
  } cases[] = {
      {"whole", Zstd(archive), ""},
      {"last chunk missing", Zstd(archive.substr(0, archive.size() - kChunkSize)),
       "failed to read block data for range 2, block 1 (incomplete restore, disk may be corrupted): unexpected end "
       "of archive after 0 of 4096 bytes"},
      {"cut inside a chunk", Zstd(archive.substr(0, archive.size() - 100)),
       "failed to read block data for range 2, block 1 (incomplete restore, disk may be corrupted): unexpected end "
       "of archive after 3996 of 4096 bytes"},
      {"frame cut", Zstd(archive).substr(0, Zstd(archive).size() - 3), ""},
      {"beyond the device",
       Zstd(EncodeArchiveHeader({1, kChunkSize, 1}) + EncodeRangeHeader({8, 1, kRangeRightOnly}) +
            std::string(kChunkSize, 'z')),
       "target device too small: restore requires writing to offset 36864 but target is only 32768 bytes (0.00 GB)"},
      {"chunk size 0", Zstd(EncodeArchiveHeader({1, 0, 0})),
       "invalid archive format: chunk size 0 outside 1 to 1073741824"},
  };
  // One manager and one target serve every case in order, so "whole" runs first onto the zeroed
  // device.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StringReader src(c.compressed);
    auto st = m.RestoreDataFrom(src);
    if (c.name == "whole") {
      ASSERT_TRUE(st) << st.error().message();
      // Expected image: chunk 0 zero, 1 'x', 2 zero, 3 and 4 'y', 5 to 7 zero, eight chunks in
      // all.
      EXPECT_EQ(base::ReadFile(target).value(), std::string(kChunkSize, '\0') + std::string(kChunkSize, 'x') +
                                                    std::string(kChunkSize, '\0') + std::string(2 * kChunkSize, 'y') +
                                                    std::string(3 * kChunkSize, '\0'));
    } else if (c.name == "frame cut") {
      // The compressed stream loses its last 3 bytes, so only the decoder's message prefix is
      // matched, as a substring.
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find("zstd: stream ends inside a frame"), std::string::npos)
          << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

// Full, then two incrementals made by the streams, restored through the
// storage onto a loop device: the device ends equal to the last snapshot.
class RestoreChain : public testing::S3Suite {
 protected:
};

// Returns a copy of base with each listed chunk n overwritten by kChunkSize copies of its
// character.
std::string Snapshot(std::string base, const std::vector<std::pair<uint64_t, char>>& writes) {
  for (auto [n, c] : writes) base.replace(n * kChunkSize, kChunkSize, std::string(kChunkSize, c));
  return base;
}

TEST_F(RestoreChain, FullAndTwoIncrementalsEqualTheLastSnapshot) {
  ASSERT_TRUE(server_->Up());
  support::TempDir dir;
  server_->Bucket("restore-chain");
  auto client = Client::NewClient(server_->Config(dir, "restore-chain"));
  ASSERT_TRUE(client);
  std::string quiet;
  SnapshotManager m;
  m.VG = "vg0";
  m.ThinPool = "pool0";
  m.LV = "vm1_os";
  m.ChunkSize = kChunkSize;
  m.S3 = client->get();
  // Device paths resolve under the temporary folder, so the fake volumes are plain files in
  // dev/vg0.
  m.dev_root = dir.Path() + "/dev";
  m.flush_pause = std::chrono::milliseconds(0);
  m.interactive = [] { return false; };
  m.print = [&](std::string_view s) { quiet += s; };
  m.exists = [](const std::string&) { return true; };
  // lvs reports 65536 bytes, the sixteen chunks of s0; every other program succeeds with no
  // output.
  m.run = [](const std::vector<std::string>& argv, bool) -> ProgramOutput {
    if (argv[0] == "lvs") return {base::Ok(), R"({"report":[{"lv":[{"lv_size":"65536"}]}]})"};
    return {base::Ok(), ""};
  };
  std::filesystem::create_directories(m.dev_root + "/vg0");
  auto put = [&](const std::string& name, const std::string& data) {
    std::ofstream(m.dev_root + "/vg0/" + name, std::ios::binary) << data;
  };

  std::string s0;
  // s0 is sixteen chunks, 'A' through 'P', so every chunk is distinguishable after the restore.
  for (int i = 0; i < 16; ++i) s0 += std::string(kChunkSize, char('A' + i));
  std::string s1 = Snapshot(s0, {{2, 'q'}, {9, 'r'}, {10, 's'}});
  std::string s2 = Snapshot(s1, {{9, 't'}, {14, 'u'}});
  put("vm1_os_full", s0);
  put("vm1_os_snap1", s1);
  put("vm1_os_snap2", s2);
  // Keys carry timestamps 100, 200 and 300, so the listing orders them as full, first incremental,
  // second incremental.
  ASSERT_TRUE(m.ProcessFullBackup("vm1_os_full", "/vm1_os/100_full.zst").Err);
  ThinDiff d1;
  // d1 marks chunk 2 changed and chunks 9 and 10 new, exactly the chunks s1 wrote; d2 below covers
  // chunks 9 and 14 of s2.
  d1.DiffRanges = {{2, 1, ""}};
  d1.RightOnlyRanges = {{9, 2, ""}};
  ASSERT_TRUE(m.ArchiveChanges(d1, m.dev_root + "/vg0/vm1_os_snap1", "/vm1_os/200_snap1.zst").Err);
  ThinDiff d2;
  d2.DiffRanges = {{9, 1, ""}};
  d2.RightOnlyRanges = {{14, 1, ""}};
  ASSERT_TRUE(m.ArchiveChanges(d2, m.dev_root + "/vg0/vm1_os_snap2", "/vm1_os/300_snap2.zst").Err);
  // A later chain must stay out of it.
  put("later", std::string(s0.size(), 'Z'));
  // A full at 400 starts a newer chain; restoring 300 must still build on the full at 100.
  ASSERT_TRUE(m.ProcessFullBackup("later", "/vm1_os/400_full.zst").Err);

  std::string img = dir.Write("target.img", "");
  // The backing file is sized to s0 and attached as a loop device; Dev is empty when no device
  // could be attached.
  testing::Loop loop(img, s0.size());
  if (loop.Dev().empty()) GTEST_SKIP() << "no loop device here (losetup failed)";
  std::string printed;
  auto st = Restore(**client, "/vm1_os/300_snap2.zst", loop.Dev(), dir.Path() + "/locks",
                    [&](std::string_view s) { printed += s; });
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(base::ReadFile(img).value() == s2) << "the device differs from the last snapshot";
  EXPECT_NE(printed.find("Restore completed successfully!\n"), std::string::npos);

  // The volume lock keeps a second operation off the same target.
  auto held = LockLV(loop.Dev().substr(5), dir.Path() + "/locks");
  ASSERT_TRUE(held);
  // The lock taken just above uses the device name without its "/dev/" prefix, which is what
  // Restore locks, so this restore of the same target must fail with the lock message.
  auto locked = Restore(**client, "/vm1_os/100_full.zst", loop.Dev(), dir.Path() + "/locks");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().message(), "cannot start restore: LV " + loop.Dev().substr(5) +
                                          " is currently locked by another backup/restore operation");
}

}  // namespace
}  // namespace backup
