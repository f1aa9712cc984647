/*
 * Drives DoBackup through one volume's life against an S3 test server and a FakeLVM whose volumes
 * live under a temporary dev folder. The options send every program call to the fake, freeze the
 * clock in a variable the test moves forward, collect printed text and drop the flush pause, so
 * keys and notices can be compared exactly. Each step checks the key, the type and the one
 * snapshot left as the next base. The last step restores the final incremental with its full onto
 * a loop device and compares the bytes.
 */
#include "pkg/backup/cycle.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "pkg/backup/lock.h"
#include "pkg/backup/restore.h"
#include "pkg/backup/s3.h"
#include "pkg/backup/testing.h"
#include "pkg/base/file.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"

namespace backup {
namespace {

// Chunk size shared by the fake LVM and the volume layout, so changing one chunk of the volume
// changes exactly one tracked block.
constexpr size_t kChunk = 4096;

class Cycle : public testing::S3Suite {
 protected:
};

// Both buffers stop at 8 MiB, so larger objects come back cut. A missing object gives "<missing>"
// and a decode error gives empty text; either one fails the comparison with vol.
std::string Unzstd(Client& c, const std::string& key) {
  auto rd = c.GetObject(key);
  if (!rd) return "<missing>";
  std::string z(8 << 20, '\0');
  z.resize(ReadFull(**rd, z.data(), z.size()).value());
  StringReader src(z);
  ZstdReader dz(src);
  std::string out(8 << 20, '\0');
  out.resize(ReadFull(dz, out.data(), out.size()).value_or(0));
  return out;
}

TEST_F(Cycle, FullIncrementalUnchangedForcedFullAndIncrementalAgain) {
  ASSERT_TRUE(server_->Up());
  support::TempDir dir;
  server_->Bucket("cycle");
  auto client = Client::NewClient(server_->Config(dir, "cycle"));
  ASSERT_TRUE(client);
  Client& c = **client;
  testing::FakeLVM lvm(dir.Path() + "/dev", kChunk);
  std::string vol;
  // Eight chunks filled with 'a' to 'h': 32768 bytes when kChunk is 4096.
  for (int i = 0; i < 8; ++i) vol += std::string(kChunk, char('a' + i));
  lvm.Volume("vm1_os", vol);

  // The clock's start in Unix seconds; it becomes the time part of the first key, 1700000000_full.
  int64_t now = 1'700'000'000;
  std::string printed;
  CycleOptions o;
  o.run = [&](const std::vector<std::string>& a, bool) { return lvm.Run(a); };
  o.dev_root = dir.Path() + "/dev";
  o.lock_dir = dir.Path() + "/locks";
  o.now = [&] { return now; };
  o.print = [&](std::string_view s) { printed += s; };
  o.flush_pause = std::chrono::milliseconds(0);
  o.interactive = [] { return false; };
  o.exists = [](const std::string&) { return true; };

  // First run: full.
  auto r = DoBackup(c, "vg0/vm1_os", o);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->S3Key, "/vm1_os/1700000000_full.zst");
  EXPECT_EQ((*r)->Type, "full");
  EXPECT_EQ(lvm.Snapshots(), std::vector<std::string>{"vm1_os_full"});
  EXPECT_TRUE(Unzstd(c, (*r)->S3Key) == vol);
  EXPECT_NE(printed.find("[notice] no existing backup snapshot found\n"), std::string::npos);

  // A changed chunk: the first incremental.
  now += 100;
  // Overwrites chunk 3 (bytes 12288 to 16383), so only kChunk source bytes differ, as the
  // SourceBytes check expects.
  vol.replace(3 * kChunk, kChunk, std::string(kChunk, 'X'));
  lvm.Write("vm1_os", vol);
  r = DoBackup(c, "vg0/vm1_os", o);
  ASSERT_TRUE(r && r->has_value()) << (r ? "skipped" : r.error().message());
  EXPECT_EQ((*r)->S3Key, "/vm1_os/1700000100_snap1.zst");
  EXPECT_EQ((*r)->Type, "snap1");
  EXPECT_EQ((*r)->SourceBytes, int64_t(kChunk));
  EXPECT_EQ(lvm.Snapshots(), std::vector<std::string>{"vm1_os_snap1"});

  // Nothing changed: no object, the base stays.
  now += 100;
  // Nothing was written since snap1, so the result is an empty optional rather than an error, and
  // snap1 stays as the base.
  r = DoBackup(c, "vg0/vm1_os", o);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(lvm.Snapshots(), std::vector<std::string>{"vm1_os_snap1"});

  // The last full is two days old against an interval of one: a full, and
  // the new base survives the removal of the old ones.
  now += 2 * 86400;
  // now is 1700000200 + 172800, which is 173000 s after the full taken at 1700000000: just over
  // two days, printed as 2, against an interval of 1.
  c.FullBackupInterval = 1;
  r = DoBackup(c, "vg0/vm1_os", o);
  ASSERT_TRUE(r && r->has_value()) << (r ? "skipped" : r.error().message());
  EXPECT_EQ((*r)->Type, "full");
  EXPECT_EQ(lvm.Snapshots(), std::vector<std::string>{"vm1_os_full"});
  // The new full base must hold the volume as it is now, not the earlier contents.
  EXPECT_TRUE(lvm.Read("vm1_os_full") == vol);
  EXPECT_NE(printed.find("[notice] Full backup is 2 days old (interval: 1 days), forcing new full backup\n"),
            std::string::npos);

  // And snap1 again on the new base.
  now += 100;
  // Chunk 6 changes; numbering starts again at snap1 on top of the new full.
  vol.replace(6 * kChunk, kChunk, std::string(kChunk, 'Y'));
  lvm.Write("vm1_os", vol);
  r = DoBackup(c, "vg0/vm1_os", o);
  ASSERT_TRUE(r && r->has_value()) << (r ? "skipped" : r.error().message());
  EXPECT_EQ((*r)->Type, "snap1");
  EXPECT_EQ(lvm.Snapshots(), std::vector<std::string>{"vm1_os_snap1"});
  const std::string last_key = (*r)->S3Key;

  // A second run on a locked volume fails at once.
  {
    // Held in the same lock folder, so DoBackup's non-waiting lock sees the file taken. The lock
    // is released when held leaves the block.
    auto held = LockLV("vg0/vm1_os", dir.Path() + "/locks");
    ASSERT_TRUE(held);
    auto locked = DoBackup(c, "vg0/vm1_os", o);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(),
              "cannot start backup: LV vg0/vm1_os is currently locked by another backup/restore operation");
  }
  // The space is outside the allowed characters, so the name is refused with its own message.
  EXPECT_EQ(DoBackup(c, "vg0/vm1 os", o).error().message(), "invalid lv param: must be specified like vg1/vm123_os");

  // The last incremental restores, with its full, to the volume as it is.
  std::string img = dir.Write("target.img", "");
  testing::Loop loop(img, vol.size());
  // Setting up a loop device can fail without privileges; the test is then skipped, not failed.
  if (loop.Dev().empty()) GTEST_SKIP() << "no loop device here (losetup failed)";
  // The snap1 key pulls in its full and then snap1, so the image must end up equal to vol.
  auto restored = Restore(c, last_key, loop.Dev(), dir.Path() + "/locks", [](std::string_view) {});
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_TRUE(base::ReadFile(img).value() == vol);
}

}  // namespace
}  // namespace backup
