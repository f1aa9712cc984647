/*
 * Drives FileStore's slot writers against the fixture's store, with web01 allocated before each
 * test, and reads the results back through a reader of the same files. Setting now_ moves the
 * clock the stores see. A second store from MakeStore shares the files but none of the in-memory
 * period records, as another process would.
 */
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

#include "panel/services/stats/store_fixture_test.h"

namespace stats {
namespace {

class WriterTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(store_->AllocateEntity(Scope::kVMs, "web01"));
  }
  // Reads the slot of t through a reader, using the metric's payload width. A failed open or an
  // unsettled read fails the test.
  uint64_t Slot(Metric m, Tier tier, int64_t t, const std::string& entity = "web01") {
    auto r = store_->OpenReader(Scope::kVMs, entity, m, tier);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    auto [v, ok] = FileStore::ReadSlotForReader(r ? &*r : nullptr, format::PayloadWidth(m), t);
    EXPECT_TRUE(ok);
    return v;
  }
  std::string File(Metric m, Tier tier) { return *store_->Path(Scope::kVMs, "web01", m, tier); }
};

// The minute 1700000040 is current at now_, so the first add records it and the second finds it: 5
// + 7 = 12. The restarted store has no record, so it replaces with 3. Two days on, store_'s record
// for the slot still says 1700000040, so the add of 4 replaces.
TEST_F(WriterTest, AddsAccumulateWithinAPeriodAndReplaceAfterTheRingWraps) {
  now_ = 1700000050;
  ASSERT_TRUE(store_->AddSlotToTier(Scope::kVMs, "web01", Metric::kBWRx, Tier::kHot, 1700000040, 5));
  ASSERT_TRUE(store_->AddSlotToTier(Scope::kVMs, "web01", Metric::kBWRx, Tier::kHot, 1700000040, 7));
  EXPECT_EQ(Slot(Metric::kBWRx, Tier::kHot, 1700000040), 12u);
  // A new process knows nothing of what the slot holds: its first add replaces.
  auto restarted = MakeStore();
  ASSERT_TRUE(restarted->AddSlotToTier(Scope::kVMs, "web01", Metric::kBWRx, Tier::kHot, 1700000040, 3));
  EXPECT_EQ(Slot(Metric::kBWRx, Tier::kHot, 1700000040), 3u);
  // 48 hours on, the same slot holds a new minute.
  now_ = 1700172850;
  ASSERT_TRUE(store_->AddSlotToTier(Scope::kVMs, "web01", Metric::kBWRx, Tier::kHot, 1700172840, 4));
  EXPECT_EQ(Slot(Metric::kBWRx, Tier::kHot, 1700172840), 4u);
}

// CPU and IOPSR cap at 4294967295 and DiskR at UINT64_MAX. The CPU add finds its minute recorded
// by the write, so it sums and saturates. The IOPSR add is a first write and is clamped. WriteSlot
// turns -5 into 0.
TEST_F(WriterTest, ClampsAndSaturatesAtTheMetricsMaximum) {
  ASSERT_TRUE(store_->WriteSlotToTier(Scope::kVMs, "web01", Metric::kCPU, Tier::kHot, now_, 4294967000));
  ASSERT_TRUE(store_->AddSlotToTier(Scope::kVMs, "web01", Metric::kCPU, Tier::kHot, now_, 1000));
  EXPECT_EQ(Slot(Metric::kCPU, Tier::kHot, now_), 4294967295u);
  ASSERT_TRUE(store_->AddSlotToTier(Scope::kVMs, "web01", Metric::kIOPSR, Tier::kHot, now_, 5000000000));
  EXPECT_EQ(Slot(Metric::kIOPSR, Tier::kHot, now_), 4294967295u);
  ASSERT_TRUE(store_->WriteSlotToTier(Scope::kVMs, "web01", Metric::kDiskR, Tier::kHot, now_, UINT64_MAX - 1));
  ASSERT_TRUE(store_->AddSlotToTier(Scope::kVMs, "web01", Metric::kDiskR, Tier::kHot, now_, 5));
  EXPECT_EQ(Slot(Metric::kDiskR, Tier::kHot, now_), UINT64_MAX);
  ASSERT_TRUE(store_->WriteSlot(Scope::kVMs, "web01", Metric::kRAM, now_, -5));
  EXPECT_EQ(Slot(Metric::kRAM, Tier::kHot, now_), 0u);
}

// An hour back lands in the hot file only, three days back in the cold one.
TEST_F(WriterTest, WriteSlotPicksTheTierByAge) {
  int64_t hour_ago = now_ - 3600, three_days = now_ - 3 * 86400;
  ASSERT_TRUE(store_->WriteSlot(Scope::kVMs, "web01", Metric::kRAM, hour_ago, 11));
  ASSERT_TRUE(store_->WriteSlot(Scope::kVMs, "web01", Metric::kRAM, three_days, 22));
  EXPECT_EQ(Slot(Metric::kRAM, Tier::kHot, hour_ago), 11u);
  EXPECT_EQ(Slot(Metric::kRAM, Tier::kCold, hour_ago), 0u);
  EXPECT_EQ(Slot(Metric::kRAM, Tier::kCold, three_days), 22u);
}

// The cold resolution puts an age of 300 s inside Track's window of four resolutions before now,
// and 7200 s outside it. Only the recent write is recorded, so its add sums to 15, while the old
// one's add replaces with 5.
TEST_F(WriterTest, OnlyRecentReplacementsLetFollowingAddsAccumulate) {
  struct Case {
    int64_t age;
    uint64_t want;
  } cases[] = {{300, 15}, {7200, 5}};
  for (const auto& c : cases) {
    int64_t t = now_ - c.age;
    ASSERT_TRUE(store_->WriteSlotToTier(Scope::kVMs, "web01", Metric::kPPSRx, Tier::kCold, t, 10));
    ASSERT_TRUE(store_->AddSlotToTier(Scope::kVMs, "web01", Metric::kPPSRx, Tier::kCold, t, 5));
    EXPECT_EQ(Slot(Metric::kPPSRx, Tier::kCold, t), c.want) << c.age;
  }
}

TEST_F(WriterTest, PairedAndPercentileSlots) {
  // Midnight of the day before now_. The write at day + 5 aligns to the same slot, so reading at
  // day gives the pair back.
  int64_t day = now_ / 86400 * 86400 - 86400;
  ASSERT_TRUE(store_->WritePairedSlotToTier(Scope::kVMs, "web01", Metric::kBWDay, Tier::kCold, day + 5, 100, 200));
  EXPECT_EQ(store_->ReadPairedSlotFromTier(Metric::kBWDay, Scope::kVMs, "web01", 0, 0, Tier::kCold, day),
            std::make_pair(uint64_t(100), uint64_t(200)));

  // Mark the bytes after the sample count: the write must leave them alone.
  std::string cold = File(Metric::kBWMonthP95, Tier::kCold);
  auto r = store_->OpenReader(Scope::kVMs, "web01", Metric::kBWMonthP95, Tier::kCold);
  uint64_t slot = SlotIDForUnix(r->header, now_).slot;
  int fd = open(cold.c_str(), O_RDWR);
  // The offset is 64 header bytes, then 40-byte slots. The sample count ends at byte 35 of the
  // slot, so bytes 36 to 39 lie outside what WriteP95Month stores.
  ASSERT_EQ(pwrite(fd, "\xAA\xAA\xAA\xAA", 4, off_t(64 + slot * 40 + 36)), 4);
  ASSERT_TRUE(store_->WriteP95Month(Scope::kVMs, "web01", Metric::kBWMonthP95, now_, 8640, 1.5, 2.5, 4.0));
  uint8_t tail[4];
  ASSERT_EQ(pread(fd, tail, 4, off_t(64 + slot * 40 + 36)), 4);
  close(fd);
  EXPECT_EQ(tail[0], 0xAA);
  EXPECT_EQ(tail[3], 0xAA);
  P95Slot p = store_->ReadP95Month(Scope::kVMs, "web01", now_);
  EXPECT_TRUE(p.present);
  EXPECT_EQ(p.samples, 8640u);
  EXPECT_EQ(p.rx, 1.5);
  EXPECT_EQ(p.tx, 2.5);
  EXPECT_EQ(p.total, 4.0);
  // Never the hot file.
  std::string hot = File(Metric::kBWMonthP95, Tier::kHot);
  std::string bytes(std::filesystem::file_size(hot), '\0');
  std::ifstream(hot, std::ios::binary).read(bytes.data(), bytes.size());
  // No byte past the header is set, since WriteP95Month always opens the cold tier.
  EXPECT_EQ(bytes.find_first_not_of('\0', 64), std::string::npos);
}

TEST_F(WriterTest, RefusesWrongOperationsAndFilesThatDoNotHoldTheirSlots) {
  struct Case {
    base::Status got;
    const char* want;
  } cases[] = {
      {store_->WriteSlot(Scope::kVMs, "web01", Metric::kBWDay, now_, 1), "stats: use WritePairedSlot for bw.day"},
      {store_->WriteSlot(Scope::kVMs, "web01", Metric::kBWMonthP95, now_, 1),
       "stats: use WriteP95Month for bw.month.p95"},
      {store_->WriteSlotToTier(Scope::kVMs, "web01", Metric::kBWDay, Tier::kCold, now_, 1),
       "stats: use WritePairedSlotToTier for bw.day"},
      {store_->AddSlotToTier(Scope::kVMs, "web01", Metric::kBWDay, Tier::kCold, now_, 1),
       "stats: AddSlotToTier not valid for bw.day"},
      {store_->AddSlotToTier(Scope::kVMs, "web01", Metric::kBWMonthP95, Tier::kCold, now_, 1),
       "stats: AddSlotToTier not valid for bw.month.p95"},
      {store_->WritePairedSlotToTier(Scope::kVMs, "web01", Metric::kRAM, Tier::kCold, now_, 1, 2),
       "stats: WritePairedSlotToTier only valid for bw.day"},
      {store_->WriteP95Month(Scope::kVMs, "web01", Metric::kBWDay, now_, 1, 1, 1, 1),
       "stats: WriteP95Month only valid for bw.month.p95"},
  };
  // Each refusal comes from the metric check, before any file is opened.
  for (const auto& c : cases) EXPECT_EQ(c.got.error().message(), c.want);

  // A header that claims more slots than the file holds.
  std::string hot = File(Metric::kDiskW, Tier::kHot);
  // No DiskW writer is cached yet, so the write maps the file afresh and reads this header. 100000
  // slots of 16 bytes need 64 + 1600000 = 1600064 bytes, against a file of 64 + 2880 × 16 = 46144.
  format::Header h;
  h.SlotCount = 100000;
  h.SlotStride = 16;
  h.ActiveWindowStart = now_ - 6000000;
  h.ActiveWindowEnd = now_;
  int fd = open(hot.c_str(), O_RDWR);
  ASSERT_TRUE(format::WriteHeader(fd, h));
  close(fd);
  auto err = store_->WriteSlotToTier(Scope::kVMs, "web01", Metric::kDiskW, Tier::kHot, now_, 1);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "stats: data section 1600064 past file size 46144");
  std::string bytes(std::filesystem::file_size(hot), '\0');
  std::ifstream(hot, std::ios::binary).read(bytes.data(), bytes.size());
  EXPECT_EQ(bytes.find_first_not_of('\0', 64), std::string::npos);
}

TEST_F(WriterTest, MinutesThatGotNoValueAreZeroedWhenTheFileMovesOn) {
  // Leftovers of two days ago in the next three minutes' slots.
  int64_t m = now_ / 60 * 60;
  auto past = MakeStore();
  // The second store writes 51, 52 and 53 into the slots that m + 60, m + 120 and m + 180 share
  // around the ring.
  now_ = m - kHotSpan + 180;
  for (int i = 1; i <= 3; ++i)
    ASSERT_TRUE(past->WriteSlotToTier(Scope::kVMs, "web01", Metric::kBWTx, Tier::kHot, m - kHotSpan + 60 * i, 50 + i));
  now_ = m;
  // store_ has no newest minute yet, so this add zeroes nothing and records m as the newest.
  ASSERT_TRUE(store_->AddSlotToTier(Scope::kVMs, "web01", Metric::kBWTx, Tier::kHot, m, 9));
  // A time far ahead of the clock moves nothing.
  ASSERT_TRUE(store_->AddSlotToTier(Scope::kVMs, "web01", Metric::kBWTx, Tier::kHot, m + 86400, 1));
  // The add 86400 s ahead lies past now_ plus one resolution, so Track left latest at m and m + 60
  // keeps 51.
  EXPECT_EQ(Slot(Metric::kBWTx, Tier::kHot, m + 60), 51u);
  now_ = m + 180;
  // Moving on to m + 180 zeroes m + 60 and m + 120 and records them as written. The 4 lands only
  // in m + 180.
  ASSERT_TRUE(store_->AddSlotToTier(Scope::kVMs, "web01", Metric::kBWTx, Tier::kHot, m + 180, 4));
  EXPECT_EQ(Slot(Metric::kBWTx, Tier::kHot, m), 9u);
  EXPECT_EQ(Slot(Metric::kBWTx, Tier::kHot, m + 60), 0u);
  EXPECT_EQ(Slot(Metric::kBWTx, Tier::kHot, m + 120), 0u);
  EXPECT_EQ(Slot(Metric::kBWTx, Tier::kHot, m + 180), 4u);
  // A late value for a zeroed minute still counts.
  ASSERT_TRUE(store_->AddSlotToTier(Scope::kVMs, "web01", Metric::kBWTx, Tier::kHot, m + 60, 6));
  ASSERT_TRUE(store_->AddSlotToTier(Scope::kVMs, "web01", Metric::kBWTx, Tier::kHot, m + 60, 1));
  // The zeroed minute carries its own time in the record, so both late adds accumulate: 0 + 6 + 1
  // = 7.
  EXPECT_EQ(Slot(Metric::kBWTx, Tier::kHot, m + 60), 7u);
}

TEST_F(WriterTest, ASweepZeroesThePassedMinutesOfAFileThatStoppedGettingValues) {
  int64_t m = now_ / 60 * 60;
  auto past = MakeStore();
  now_ = m - kHotSpan + 240;
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(past->WriteSlotToTier(Scope::kVMs, "web01", Metric::kBWTx, Tier::kHot, m - kHotSpan + 60 * i, 50 + i));
    ASSERT_TRUE(past->WriteSlotToTier(Scope::kVMs, "web01", Metric::kBWRx, Tier::kHot, m - kHotSpan + 60 * i, 50 + i));
  }
  now_ = m;
  ASSERT_TRUE(store_->AddSlotToTier(Scope::kVMs, "web01", Metric::kBWTx, Tier::kHot, m, 9));
  now_ = m + 190;
  // At m + 190 the current minute is m + 180. The sweep zeroes the minutes after m and before it,
  // then lifts latest to m + 120.
  store_->SweepSkipped();
  EXPECT_EQ(Slot(Metric::kBWTx, Tier::kHot, m), 9u);
  EXPECT_EQ(Slot(Metric::kBWTx, Tier::kHot, m + 60), 0u);
  EXPECT_EQ(Slot(Metric::kBWTx, Tier::kHot, m + 120), 0u);
  EXPECT_EQ(Slot(Metric::kBWTx, Tier::kHot, m + 180), 53u);  // the current minute may still get its value
  EXPECT_EQ(Slot(Metric::kBWRx, Tier::kHot, m + 60), 51u);   // never written by this process
  // A value that comes late for a swept minute still counts.
  ASSERT_TRUE(store_->AddSlotToTier(Scope::kVMs, "web01", Metric::kBWTx, Tier::kHot, m + 120, 4));
  ASSERT_TRUE(store_->AddSlotToTier(Scope::kVMs, "web01", Metric::kBWTx, Tier::kHot, m + 120, 4));
  // The sweep recorded m + 120 as written with 0, so the two adds of 4 sum to 8.
  EXPECT_EQ(Slot(Metric::kBWTx, Tier::kHot, m + 120), 8u);
}

TEST_F(WriterTest, ASlotLeftBusyIsTakenOverAfterABoundedWait) {
  std::string hot = File(Metric::kCPU, Tier::kHot);
  auto r = store_->OpenReader(Scope::kVMs, "web01", Metric::kCPU, Tier::kHot);
  // Slot 5 of a 12-byte file: its word straddles a cache line.
  int64_t t = r->header.ActiveWindowStart + 5 * 60;
  now_ = t;
  uint8_t busy[8] = {1, 0, 0, 0, 0, 0, 0, 0x80};
  int fd = open(hot.c_str(), O_RDWR);
  ASSERT_EQ(pwrite(fd, busy, 8, 64 + 5 * 12), 8);
  close(fd);
  // The planted word keeps the reader from a settled read. The write then takes the slot over,
  // stores 42 and releases it, and the same reader sees 42.
  EXPECT_FALSE(FileStore::ReadSlotForReader(&*r, 4, t).second);
  ASSERT_TRUE(store_->WriteSlotToTier(Scope::kVMs, "web01", Metric::kCPU, Tier::kHot, t, 42));
  auto [v, ok] = FileStore::ReadSlotForReader(&*r, 4, t);
  EXPECT_TRUE(ok);
  EXPECT_EQ(v, 42u);
}

TEST_F(WriterTest, SeriesWriteReplacesARunOfSlots) {
  int64_t first = now_ / 300 * 300 - 3000;
  // This add records first + 300 in the cached writer. The series write uses its own mapping and
  // replaces, giving 2, not 1002.
  ASSERT_TRUE(store_->AddSlotToTier(Scope::kVMs, "web01", Metric::kIOPSW, Tier::kCold, first + 300, 1000));
  ASSERT_TRUE(store_->WriteSeriesToTierUncached(Scope::kVMs, "web01", Metric::kIOPSW, Tier::kCold, first, 300,
                                                {1, 2, 5000000000}));
  EXPECT_EQ(Slot(Metric::kIOPSW, Tier::kCold, first), 1u);
  EXPECT_EQ(Slot(Metric::kIOPSW, Tier::kCold, first + 300), 2u);
  EXPECT_EQ(Slot(Metric::kIOPSW, Tier::kCold, first + 600), 4294967295u);
  // Only web01 was allocated, so opening the file for nobody fails.
  EXPECT_TRUE(store_->WriteSeriesToTierUncached(Scope::kVMs, "nobody", Metric::kIOPSW, Tier::kCold, first, 300, {1})
                  .error()
                  .message()
                  .starts_with("stats: open "));
}

}  // namespace
}  // namespace stats
