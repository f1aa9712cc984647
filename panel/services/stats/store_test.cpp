/*
 * Checks, each against a fresh folder with the fixture's clock at 1700000030: each tier's file
 * geometry, the slot arithmetic, configuration defaults, entity name checks, rebuilding of damaged
 * files, freeing, and global installation.
 */
#include "panel/services/stats/store.h"

#include <fcntl.h>
#include <fstream>
#include <unistd.h>

#include "panel/config/config.h"
#include "panel/services/stats/fresh.h"
#include "panel/services/stats/store_fixture_test.h"

namespace stats {
namespace {

using format::Header;

// Each fileSize is a 64-byte header plus count × stride: cpu.hot is 64 + 2880 × 12 = 34624,
// ram.hot uses a 16-byte stride (46144), and bw.day.hot a 24-byte one (112).
TEST_F(StoreTest, GeometryOfEveryMetricAndTier) {
  struct Case {
    Metric m;
    Tier tier;
    int64_t t;
    uint64_t count;
    int64_t res, start, end;
    int64_t fileSize;
  } cases[] = {
      {Metric::kCPU, Tier::kHot, 1700000030, 2880, 60, 1699827180, 1699999980, 34624},
      {Metric::kCPU, Tier::kCold, 1700000030, 105120, 300, 1699999800 - 365 * 86400, 1699999800, 1261504},
      {Metric::kRAM, Tier::kHot, 1700000030, 2880, 60, 1699827180, 1699999980, 46144},
      {Metric::kIOPSR, Tier::kCold, 1700000030, 105120, 300, 1699999800 - 365 * 86400, 1699999800, 1681984},
      {Metric::kBWDay, Tier::kHot, 1700000030, 2, 86400, 1699920000 - 2 * 86400, 1699920000, 112},
      {Metric::kBWDay, Tier::kCold, 1700000030, 365, 86400, 1699920000 - 365 * 86400, 1699920000, 8824},
      {Metric::kBWMonthP95, Tier::kHot, 1700000000, 60, 2592000, 1542240000, 1697760000, 2464},
      {Metric::kBWMonthP95, Tier::kCold, 1700000000, 60, 2592000, 1542240000, 1697760000, 2464},
  };
  int64_t total = 0;
  ASSERT_TRUE(store_->AllocateEntity(Scope::kVMs, "web01"));
  // The month cases ask at 1700000000, which lies in the same 2592000 s period as the allocation
  // time 1700000030, so the window matches the file made at now_.
  for (const auto& c : cases) {
    std::string what = fmt::format("{}.{}", format::String(c.m), format::String(c.tier));
    Window w = store_->ActiveWindow(Scope::kVMs, c.m, c.tier, c.t);
    EXPECT_EQ(w.slotCount, c.count) << what;
    EXPECT_EQ(w.resolution, c.res) << what;
    EXPECT_EQ(w.start, c.start) << what;
    EXPECT_EQ(w.end, c.end) << what;
    EXPECT_EQ(std::filesystem::file_size(*store_->Path(Scope::kVMs, "web01", c.m, c.tier)), uint64_t(c.fileSize))
        << what;
  }
  for (const auto& e : std::filesystem::directory_iterator(dir_ + "/vms/web01")) total += e.file_size();
  // The sum over every file AllocateEntity made for web01.
  EXPECT_EQ(total, 15999144);
  // The hot cpu file was made at 1700000030 and records that window.
  int fd = open((dir_ + "/vms/web01/cpu.hot").c_str(), O_RDONLY);
  auto h = format::ReadHeader(fd);
  close(fd);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->CreationUnix, 1700000030);
  EXPECT_EQ(h->ActiveWindowEnd, 1699999980);
  EXPECT_EQ(h->ActiveWindowStart, 1699827180);
  EXPECT_EQ(h->SlotStride, 12u);
}

// With start 0, end 172800 and 2880 slots the resolution is 60. The slot truncates and the
// alignment floors: -30 is slot 0 but aligns to -60, -90 is slot -1 + 2880 = 2879 and aligns to
// -120, and 172859 wraps to slot 0 aligned at 172800.
TEST(SlotRule, FollowsTheTruncatingArithmetic) {
  Header h;
  h.ActiveWindowStart = 0;
  h.ActiveWindowEnd = 172800;
  h.SlotCount = 2880;
  struct Case {
    int64_t t;
    uint64_t slot;
    int64_t aligned;
  } cases[] = {{0, 0, 0}, {59, 0, 0}, {60, 1, 60}, {-30, 0, -60}, {-90, 2879, -120}, {172800, 0, 172800},
               {172859, 0, 172800}};
  for (const auto& c : cases) {
    EXPECT_EQ(SlotIDForUnix(h, c.t).slot, c.slot) << c.t;
    EXPECT_EQ(SlotIDForUnix(h, c.t).resolution, 60) << c.t;
    EXPECT_EQ(AlignedUnix(h, c.t), c.aligned) << c.t;
  }
  Header empty = h;
  // A zero span gives resolution 0, and AlignedUnix then returns t unchanged.
  empty.ActiveWindowEnd = 0;
  EXPECT_EQ(SlotIDForUnix(empty, 500).resolution, 0);
  EXPECT_EQ(AlignedUnix(empty, 500), 500);
  Header tiny = h;
  tiny.ActiveWindowEnd = 100;  // less than one second a slot
  // 100 / 2880 truncates to 0, so there is no resolution and the slot stays 0.
  EXPECT_EQ(SlotIDForUnix(tiny, 500).slot, 0u);
  EXPECT_EQ(SlotIDForUnix(tiny, 500).resolution, 0);
}

TEST(NewFileStore, ChecksAndDefaultsItsConfiguration) {
  EXPECT_EQ(NewFileStore(nullptr).error().message(), "stats: nil StoreConfig");
  StoreConfig c;
  EXPECT_EQ(NewFileStore(&c).error().message(), "stats: empty DataDir");
  c.DataDir = "/nonexistent/stats";
  c.ColdRetentionDays = -3;
  c.MmapCacheSize = 0;
  c.MmapWindowBytes = 0;
  // Accepted without the folder existing; the values below 1 are replaced in c itself.
  ASSERT_TRUE(NewFileStore(&c));
  EXPECT_EQ(c.ColdRetentionDays, 365);
  EXPECT_EQ(c.MmapCacheSize, 128);
  EXPECT_EQ(c.MmapWindowBytes, 33554432);
  EXPECT_FALSE(std::filesystem::exists("/nonexistent/stats"));
}

TEST_F(StoreTest, RefusesEntitiesThatAreNotOnePathComponent) {
  EXPECT_EQ(store_->AllocateEntity(Scope::kVMs, "").error().message(),
            "stats: AllocateEntity requires non-empty entity for scope vms");
  // The last name is three bytes with a NUL in the middle, so its length is given explicitly.
  for (std::string bad : {std::string(".."), std::string("."), std::string("a/b"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(store_->AllocateEntity(Scope::kVMs, bad)) << bad;
    EXPECT_FALSE(store_->FreeEntity(Scope::kVMs, bad)) << bad;
    EXPECT_FALSE(store_->Path(Scope::kOwners, bad, Metric::kCPU, Tier::kHot)) << bad;
  }
  EXPECT_FALSE(store_->FreeEntity(Scope::kNodes, ""));
  EXPECT_EQ(store_->AllocateEntity(Scope(9), "x").error().message(), "stats: unknown scope 9");
  // None of the refused calls created anything under the root.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
  // The cluster has no entity level, whatever is passed.
  ASSERT_TRUE(store_->AllocateEntity(Scope::kCluster, "ignored"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/cluster/ram.cold"));
  EXPECT_EQ(*store_->Path(Scope::kCluster, "", Metric::kRAM, Tier::kCold), dir_ + "/cluster/ram.cold");
  EXPECT_EQ(*store_->Path(Scope::kVMs, "web01", Metric::kBWRx, Tier::kHot), dir_ + "/vms/web01/bwrx.hot");
}

// Overwrites bytes in place with pwrite, leaving the file's length as it was.
void Patch(const std::string& path, off_t at, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY);
  ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), at), ssize_t(bytes.size()));
  close(fd);
}

TEST_F(StoreTest, RebuildsBrokenFilesZeroFilledAndKeepsValidOnes) {
  ASSERT_TRUE(store_->AllocateEntity(Scope::kVMs, "web01"));
  std::string hot = dir_ + "/vms/web01/cpu.hot";
  struct Case {
    const char* name;
    std::function<void()> damage;
    bool shrinks;  // the damage itself cuts the file under the old view
  } cases[] = {
      {"bad magic", [&] { Patch(hot, 0, "XXXX"); }, false},
      {"short", [&] { std::filesystem::resize_file(hot, 10); }, true},
      {"version 2", [&] { Patch(hot, 4, std::string("\x02\x00", 2)); }, false},
      {"truncated data", [&] { std::filesystem::resize_file(hot, 1000); }, true},
  };
  for (const auto& c : cases) {
    // Each round writes 77 into the current minute through the writer of whatever file is now in
    // place.
    ASSERT_TRUE(store_->WriteSlotToTier(Scope::kVMs, "web01", Metric::kCPU, Tier::kHot, now_, 77)) << c.name;
    // A reader holds a view of the file as it is before the damage.
    auto before = store_->OpenReader(Scope::kVMs, "web01", Metric::kCPU, Tier::kHot);
    ASSERT_TRUE(before) << c.name;
    c.damage();
    ASSERT_TRUE(store_->AllocateEntity(Scope::kVMs, "web01")) << c.name;
    // Every damage ends in a freshly written cpu.hot of its normal size.
    EXPECT_EQ(std::filesystem::file_size(hot), 34624u) << c.name;
    auto after = store_->OpenReader(Scope::kVMs, "web01", Metric::kCPU, Tier::kHot);
    ASSERT_TRUE(after) << c.name;
    // The rebuilt file starts zero-filled, so the 77 is gone there.
    EXPECT_EQ(FileStore::ReadSlotForReader(&*after, 4, now_).first, 0u) << c.name;
    // The rebuild never cut the old file under the reader's view.
    if (!c.shrinks) {
      EXPECT_EQ(FileStore::ReadSlotForReader(&*before, 4, now_).first, 77u) << c.name;
    }
  }
  // A valid file made under another retention keeps its own geometry.
  auto r30 = MakeStore(30);
  // The 30-day store creates cold files of 30 × 288 = 8640 five-minute slots; the 365-day store's
  // allocation finds them valid and keeps them.
  ASSERT_TRUE(r30->AllocateEntity(Scope::kNodes, "n1"));
  ASSERT_TRUE(store_->AllocateEntity(Scope::kNodes, "n1"));
  auto cold = store_->OpenReader(Scope::kNodes, "n1", Metric::kCPU, Tier::kCold);
  ASSERT_TRUE(cold);
  EXPECT_EQ(cold->header.SlotCount, 30u * 288);
}

TEST_F(StoreTest, FreeEntityRemovesFilesAndTheirMappings) {
  // Freeing an entity that never had a folder succeeds.
  EXPECT_TRUE(store_->FreeEntity(Scope::kVMs, "never"));
  ASSERT_TRUE(store_->AllocateEntity(Scope::kVMs, "web01"));
  ASSERT_TRUE(store_->WriteSlotToTier(Scope::kVMs, "web01", Metric::kRAM, Tier::kHot, now_, 5));
  // Reading maps the file into the read cache, giving FreeVM a mapping to drop.
  ASSERT_TRUE(store_->Read(Metric::kRAM, Scope::kVMs, "web01", now_ - 600, now_));
  MarkFreshVM("web01", now_);
  ASSERT_TRUE(store_->FreeVM("web01"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/vms/web01"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/vms"));
  EXPECT_TRUE(FreshVMTracker([this] { return now_.load(); }).VMsWithFreshData().empty());
  // Writing without allocating fails; a re-created VM of the same name is
  // written and read through its new files.
  EXPECT_TRUE(store_->WriteSlotToTier(Scope::kVMs, "web01", Metric::kRAM, Tier::kHot, now_, 6)
                  .error()
                  .message()
                  .starts_with("stats: open "));
  ASSERT_TRUE(store_->AllocateEntity(Scope::kVMs, "web01"));
  auto r = store_->OpenReader(Scope::kVMs, "web01", Metric::kRAM, Tier::kHot);
  // The re-created file is zero-filled, so nothing of the freed VM is read back.
  EXPECT_EQ(FileStore::ReadSlotForReader(&*r, 8, now_).first, 0u);
  ASSERT_TRUE(store_->WriteSlotToTier(Scope::kVMs, "web01", Metric::kRAM, Tier::kHot, now_, 9));
  r = store_->OpenReader(Scope::kVMs, "web01", Metric::kRAM, Tier::kHot);
  EXPECT_EQ(FileStore::ReadSlotForReader(&*r, 8, now_).first, 9u);
}

TEST_F(StoreTest, InitializeFromConfigInstallsTheStoreWithTheClusterFiles) {
  std::string ini = dir_ + "/config.ini";
  // A retention that is not a number ends up as 365, as checked below.
  std::ofstream(ini) << "encryption_key = k\nstats_data_dir = " << dir_ << "/data\nstats_retention_days = x\n";
  config::SetPath(ini);
  ASSERT_TRUE(config::Reload());
  EXPECT_EQ(GetStore(), nullptr);
  // No store is installed yet, so allocation fails.
  EXPECT_FALSE(AllocateVMForVM("web01"));
  ASSERT_TRUE(InitializeFromConfig());
  auto g = GetStore();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->Config().ColdRetentionDays, 365);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/data/cluster/bw.month.p95.cold"));
  ASSERT_TRUE(AllocateVMForVM("web01"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/data/vms/web01/cpu.hot"));
  // Uninstalls the store so later tests again start without one.
  SetGlobalStore(nullptr);
}

}  // namespace
}  // namespace stats
