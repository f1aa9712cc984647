/*
 * Checks how the stats store turns its ring files into read points, using the store fixture's
 * clock now_ and two entities that SetUp allocates: VM "web01" and container "app". Each test
 * writes raw slots straight into a hot or cold tier, or patches a file's bytes, then reads through
 * Read, ReadMaxBucket or ReadP95Month and compares bucket times and values. VM reads sum hot
 * minutes into 300-second buckets, container reads come from cold slots, and daily metrics come
 * back as value pairs.
 */
#include <fcntl.h>
#include <unistd.h>

#include "panel/services/stats/store_fixture_test.h"

namespace stats {
namespace {

class ReaderTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(store_->AllocateEntity(Scope::kVMs, "web01"));
    ASSERT_TRUE(store_->AllocateEntity(Scope::kContainers, "app"));
  }
};

TEST_F(ReaderTest, VMBucketsSumTheirHotMinutes) {
  // now is not a multiple of 300: the last bucket is the current, partial one.
  int64_t first = (now_ - 3600) / 300 * 300;
  // One hot minute is written per 60 seconds up to now_, valued by its minute index from first: 0,
  // 1, 2 and so on.
  for (int64_t t = first; t <= now_; t += 60)
    ASSERT_TRUE(store_->WriteSlotToTier(Scope::kVMs, "web01", Metric::kCPU, Tier::kHot, t, uint64_t((t - first) / 60)));
  auto pts = store_->Read(Metric::kCPU, Scope::kVMs, "web01", now_ - 3600, now_);
  ASSERT_TRUE(pts);
  // The range spans twelve full buckets from first to first + 3600, plus the bucket that holds
  // now_, hence 13.
  ASSERT_EQ(pts->size(), 13u);
  for (size_t i = 0; i + 1 < pts->size(); ++i) {
    EXPECT_EQ((*pts)[i].Time, first + 300 * int64_t(i));
    double k = 5.0 * i;
    // Bucket 2, for example, has k = 10 and sums 10 + 11 + 12 + 13 + 14 = 60, which is 5 * 10 +
    // 10.
    EXPECT_EQ((*pts)[i].Value, 5 * k + 10) << i;  // minutes k .. k+4
  }
  // Of the current bucket only the minutes written so far count.
  EXPECT_EQ(pts->back().Value, 60 + 61 + 62 + 63);
  // With now_ on a bucket boundary, the end falls at the start of the current bucket, which is
  // then left out, leaving 12.
  now_ = now_ / 300 * 300;
  EXPECT_EQ(store_->Read(Metric::kCPU, Scope::kVMs, "web01", now_ - 3600, now_)->size(), 12u);
}

TEST_F(ReaderTest, OtherScopesReadColdSlotsOnly) {
  // b is the start of the last complete bucket before the one that holds now_.
  int64_t b = now_ / 300 * 300 - 300;
  // The hot value 99 must not show up in the container read below.
  ASSERT_TRUE(store_->WriteSlotToTier(Scope::kContainers, "app", Metric::kBWRx, Tier::kHot, b, 99));
  ASSERT_TRUE(store_->WriteSlotToTier(Scope::kContainers, "app", Metric::kBWRx, Tier::kCold, b, 7));
  // The range [b - 300, b + 300) covers two buckets: b - 300, where nothing was written, and b.
  auto pts = store_->Read(Metric::kBWRx, Scope::kContainers, "app", b - 300, b + 300);
  ASSERT_TRUE(pts);
  ASSERT_EQ(pts->size(), 2u);
  EXPECT_EQ((*pts)[0].Value, 0);  // not yet compacted: what the fresh ring holds
  EXPECT_EQ((*pts)[1].Value, 7);
}

TEST_F(ReaderTest, ArgumentsAndMissingSeries) {
  // Read rejects these arguments with an error message rather than returning empty: an empty
  // range, a missing entity outside the cluster scope, and the monthly p95 metric, which has its
  // own reader.
  EXPECT_EQ(store_->Read(Metric::kCPU, Scope::kVMs, "web01", 10, 10).error().message(),
            "stats: Read: StartUnix must be < EndUnix");
  EXPECT_EQ(store_->Read(Metric::kCPU, Scope::kNodes, "", 0, 10).error().message(),
            "stats: Read: Entity is required for non-cluster scopes");
  EXPECT_EQ(store_->Read(Metric::kBWMonthP95, Scope::kVMs, "web01", 0, 10).error().message(),
            "stats: use ReadP95Month for bw.month.p95");
  // An entity that was never allocated is not an error; it reads as no points.
  auto none = store_->Read(Metric::kCPU, Scope::kVMs, "nobody", now_ - 3600, now_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // An end a day in the future is accepted, and no point returned lies past now_.
  auto future = store_->Read(Metric::kCPU, Scope::kVMs, "web01", now_ - 600, now_ + 86400);
  ASSERT_TRUE(future);
  EXPECT_LE(future->back().Time, now_);
  // ReadP95Month reports absence through its present flag and zeroed counts, not through an error.
  P95Slot p = store_->ReadP95Month(Scope::kVMs, "nobody", now_);
  EXPECT_FALSE(p.present);
  EXPECT_EQ(p.samples, 0u);
  EXPECT_EQ(p.rx, 0);
}

TEST_F(ReaderTest, DailyPairsStopBeforeToday) {
  int64_t today = now_ / 86400 * 86400;
  // Day d back gets the pair (d, 10 * d), so the oldest of the seven reads (7, 70).
  for (int d = 1; d <= 7; ++d)
    ASSERT_TRUE(store_->WritePairedSlotToTier(Scope::kVMs, "web01", Metric::kBWDay, Tier::kCold, today - d * 86400,
                                              uint64_t(d), uint64_t(10 * d)));
  // Today's pair is written but must not appear, because the day is still running.
  ASSERT_TRUE(store_->WritePairedSlotToTier(Scope::kVMs, "web01", Metric::kBWDay, Tier::kCold, today, 5, 5));
  auto pts = store_->Read(Metric::kBWDay, Scope::kVMs, "web01", now_ - 7 * 86400, now_);
  ASSERT_TRUE(pts);
  ASSERT_EQ(pts->size(), 7u);
  EXPECT_EQ(pts->front().Time, today - 7 * 86400);
  EXPECT_EQ(pts->front().Value, 7);
  EXPECT_EQ(pts->front().Value2, 70);
  EXPECT_EQ(pts->back().Time, today - 86400);
}

TEST_F(ReaderTest, LongRangesAreCutToTheirFirstBuckets) {
  ASSERT_TRUE(store_->AllocateEntity(Scope::kCluster, ""));
  // At 300 seconds a bucket, 800 days would be 230400 points; the read returns only the first
  // 200000, starting at the bucket that holds from.
  int64_t from = now_ - 800 * 86400;
  auto pts = store_->Read(Metric::kRAM, Scope::kCluster, "", from, now_);
  ASSERT_TRUE(pts);
  ASSERT_EQ(pts->size(), 200000u);
  EXPECT_EQ(pts->front().Time, from / 300 * 300);
}

TEST_F(ReaderTest, MaxBuckets) {
  // b is the start of the bucket two before the one that holds now_; its first three minutes get
  // 100, 300 and 200.
  int64_t b = now_ / 300 * 300 - 600;
  uint64_t vals[] = {100, 300, 200};
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(store_->WriteSlotToTier(Scope::kVMs, "web01", Metric::kRAM, Tier::kHot, b + 60 * i, vals[i]));
  // The largest of the three minutes, 300, is the maximum of the 300-second bucket.
  auto m = store_->ReadMaxBucket(Metric::kRAM, Scope::kVMs, "web01", 0, 0, b, 300);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->present);
  EXPECT_EQ(m->value, 300u);
  ASSERT_TRUE(store_->WriteSlotToTier(Scope::kContainers, "app", Metric::kRAM, Tier::kHot, b, 900));
  ASSERT_TRUE(store_->WriteSlotToTier(Scope::kContainers, "app", Metric::kRAM, Tier::kCold, b, 40));
  // For a container the cold value 40 wins over the hot 900, here with a 3600-second width.
  m = store_->ReadMaxBucket(Metric::kRAM, Scope::kContainers, "app", 0, 0, b, 3600);
  EXPECT_EQ(m->value, 40u);
  // An unallocated entity yields a result whose present flag is false, not an error.
  EXPECT_FALSE(store_->ReadMaxBucket(Metric::kRAM, Scope::kVMs, "nobody", 0, 0, b, 300)->present);
}

TEST_F(ReaderTest, ABucketCutByTheHotColdBoundaryCountsEachMinuteOnce) {
  // g is where the hot span ends counting back from now_, so minutes before g come only from the
  // cold tier.
  int64_t g = now_ - kHotSpan;
  int64_t b = g / 300 * 300;  // g falls inside [b, b + 300)
  ASSERT_LT(b, g);
  // The compacted sum of all five minutes, and a newer minute in the ring
  // position of the bucket's first one.
  ASSERT_TRUE(store_->WriteSlotToTier(Scope::kVMs, "web01", Metric::kBWRx, Tier::kCold, b, 50));
  ASSERT_TRUE(store_->WriteSlotToTier(Scope::kVMs, "web01", Metric::kBWRx, Tier::kHot, b + kHotSpan, 1000));
  // Only the compacted 50 is read: the hot slot written at b + kHotSpan is not added in as a
  // minute of bucket b.
  auto pts = store_->Read(Metric::kBWRx, Scope::kVMs, "web01", b, b + 300);
  ASSERT_TRUE(pts);
  ASSERT_EQ(pts->size(), 1u);
  EXPECT_EQ(pts->front().Value, 50);
}

TEST_F(ReaderTest, ASlotBeingWrittenIsAbsentNotWaitedFor) {
  // Five minutes of 10 each in the last complete bucket would sum to 50.
  int64_t b = now_ / 300 * 300 - 300;
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(store_->WriteSlotToTier(Scope::kVMs, "web01", Metric::kPPSTx, Tier::kHot, b + 60 * i, 10));
  auto r = store_->OpenReader(Scope::kVMs, "web01", Metric::kPPSTx, Tier::kHot);
  // slot is the ring index, in the hot file, of the bucket's third minute.
  uint64_t slot = SlotIDForUnix(r->header, b + 120).slot;
  uint8_t busy[8] = {3, 0, 0, 0, 0, 0, 0, 0x80};
  int fd = open(store_->Path(Scope::kVMs, "web01", Metric::kPPSTx, Tier::kHot)->c_str(), O_RDWR);
  // The test treats the file as a 64-byte header followed by 16-byte slots, and overwrites the
  // first 8 bytes of that slot with the busy marker.
  ASSERT_EQ(pwrite(fd, busy, 8, off_t(64 + slot * 16)), 8);
  close(fd);
  auto pts = store_->Read(Metric::kPPSTx, Scope::kVMs, "web01", b, b + 300);
  ASSERT_TRUE(pts);
  // The marked minute is skipped rather than waited for, which leaves four minutes of 10, or 40.
  EXPECT_EQ(pts->front().Value, 40);
}

}  // namespace
}  // namespace stats
