/*
 * Exercises the bandwidth figures against a real store in a temporary folder. The percentile and
 * rate helpers are checked on their own. The daily and 30-day roll-ups are driven by a Rollups
 * whose clock reads the fixture's now_, and the P95 queries read back what those roll-ups wrote.
 * Cold 300 s buckets are written directly with Cold, the way the compactor leaves them, so no
 * compactor runs. Roll-ups and queries reach the store only through the process-wide handle, which
 * SetUp installs and TearDown clears again.
 */
#include "panel/services/stats/bandwidth.h"

#include <boost/json.hpp>

#include "panel/services/stats/compactor_fixture_test.h"
#include "panel/services/stats/store_fixture_test.h"

namespace stats {
namespace {

constexpr int64_t kDay = 1702080000;     // 2023-12-09 00:00 UTC
constexpr int64_t kPeriod = 1702944000;  // a 30-day period's start (2023-12-19)
// 37500 KiB is 37500 × 1024 × 8 = 307,200,000 bits, and over 300 s that is 1,024,000 bit/s. So a
// bucket holding i × kOneMbit reads as i × 1.024 Mbps.
constexpr uint64_t kOneMbit = 37500;     // KiB in 300 s at 1.024 Mbps

class BandwidthTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The roll-ups and queries find the store only through this process-wide handle; without it
    // they write and answer nothing.
    SetGlobalStore(store_);
    ASSERT_TRUE(AllocateClusterForStartup());  // as the panel's start does
    resolver_ = std::make_shared<FakeResolver>();
  }
  void TearDown() override {
    // Cleared before the base tear-down so that no later test inherits this fixture's store
    // through the global handle.
    SetGlobalStore(nullptr);
    StoreTest::TearDown();
  }

  std::unique_ptr<Rollups> MakeRollups(bool container_resolver = false) {
    RollupOptions o;
    // The roll-ups read time from the fixture's now_, so a test moves the clock just by assigning
    // to it, and each load sees the latest assignment.
    o.clock = [this] { return now_.load(); };
    o.vms = resolver_;
    // The same FakeResolver answers for containers only when asked. Otherwise the roll-ups have no
    // container resolver and count containers for the cluster alone.
    if (container_resolver) o.containers = resolver_;
    return std::make_unique<Rollups>(o);
  }
  // Compacted 300 s buckets, as the compactor leaves them.
  void Cold(Scope scope, const std::string& e, Metric m, std::map<int64_t, uint64_t> values) {
    ASSERT_TRUE(store_->AllocateEntity(scope, e));
    for (auto [t, v] : values) ASSERT_TRUE(store_->WriteSlotToTier(scope, e, m, Tier::kCold, t, v));
  }
  std::pair<uint64_t, uint64_t> Day(Scope scope, const std::string& e, int64_t day) {
    // Reads the rx and tx halves of the bw.day cold slot for the day starting at day, as the daily
    // roll-up writes them.
    return store_->ReadPairedSlotFromTier(Metric::kBWDay, scope, e, 0, 0, Tier::kCold, day);
  }

  std::shared_ptr<FakeResolver> resolver_;
};

// The rank is p × (n − 1), interpolated between its neighbours. For 1..10 at 0.95 the rank is
// 8.55, giving 9 + 0.55 × (10 − 9) = 9.55. For {1, 2} the rank is 0.95, giving 1.95. A p of 0 or
// below gives the first value, and a p of 1 gives the last.
TEST(Percentile, Table) {
  struct Case {
    std::vector<double> v;
    double p, want;
  } cases[] = {
      {{}, 0.95, 0},        {{4.5}, 0.95, 4.5},  {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0.95, 9.55},
      {{1, 2}, 0.95, 1.95}, {{1, 2, 3}, 0, 1},   {{1, 2, 3}, -1, 1},
      {{1, 2, 3}, 1, 3},    {{1, 2, 3}, 0.5, 2},
  };
  for (const auto& c : cases) EXPECT_NEAR(Percentile(c.v, c.p), c.want, 1e-12) << c.v.size() << " " << c.p;
}

TEST(BucketRate, KiBPerBucketToMbps) {
  // kOneMbit KiB in one bucket is 1.024 Mbps, and the total adds the rx and tx rates, so two such
  // halves give 2.048.
  EXPECT_DOUBLE_EQ(BucketMbps(kOneMbit), 1.024);
  EXPECT_DOUBLE_EQ(BucketTotalMbps(kOneMbit, 0), 1.024);
  EXPECT_DOUBLE_EQ(BucketTotalMbps(kOneMbit, kOneMbit), 2.048);
  EXPECT_EQ(BucketMbps(0), 0);
}

TEST(MonthStart, UTCCalendarMonths) {
  EXPECT_EQ(MonthStartUTC(1702080000), 1701388800);  // 2023-12-09 -> 2023-12-01
  EXPECT_EQ(MonthStartUTC(1701388800), 1701388800);
  EXPECT_EQ(MonthStartUTC(1701388799), 1698796800);  // the last second of November
  EXPECT_EQ(MonthStartUTC(1709251199), 1706745600);  // 2024-02-29 23:59:59 -> 2024-02-01
}

TEST_F(BandwidthTest, DailyRollupSumsYesterdayPerEntityNodeOwnerAndCluster) {
  // b has no owner and c is a container. The first roll-up below has no container resolver, so c
  // reaches only the cluster.
  resolver_->rows = {{"a", {"n1", "alice"}}, {"b", {"n1", ""}}, {"c", {"n2", "bob"}}};
  // Only [kDay, kDay + 86400) counts: 100 + 50 = 150. The buckets at kDay − 300 and kDay + 86400
  // belong to the days on either side.
  Cold(Scope::kVMs, "a", Metric::kBWRx, {{kDay, 100}, {kDay + 300, 50}, {kDay - 300, 999}, {kDay + 86400, 777}});
  Cold(Scope::kVMs, "a", Metric::kBWTx, {{kDay + 600, 30}});
  // The bucket starting at kDay + 86100 is the day's last and ends exactly at midnight, so it
  // counts.
  Cold(Scope::kVMs, "b", Metric::kBWRx, {{kDay + 86100, 10}});
  Cold(Scope::kVMs, "z", Metric::kBWRx, {{kDay - 300, 5}});  // traffic, but not yesterday
  Cold(Scope::kContainers, "c", Metric::kBWTx, {{kDay + 3000, 5}});
  now_ = kDay + 86400 + 180;  // 00:03 of the next day

  auto rollups = MakeRollups();
  ASSERT_TRUE(rollups->RunDailyBwDayRollup());
  using P = std::pair<uint64_t, uint64_t>;
  EXPECT_EQ(Day(Scope::kVMs, "a", kDay), P(150, 30));
  EXPECT_EQ(Day(Scope::kVMs, "b", kDay), P(10, 0));
  EXPECT_EQ(Day(Scope::kVMs, "z", kDay), P(0, 0));
  EXPECT_EQ(Day(Scope::kContainers, "c", kDay), P(0, 5));
  // n1 = a + b = 150 + 10 rx and 30 tx. alice gets a alone, because b's owner is empty. The
  // cluster adds c's 5 tx to n1's figures.
  EXPECT_EQ(Day(Scope::kNodes, "n1", kDay), P(160, 30));
  EXPECT_EQ(Day(Scope::kOwners, "alice", kDay), P(150, 30));
  // Without the container resolver, the container counts for the cluster only.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/nodes/n2"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/owners/bob"));
  EXPECT_EQ(Day(Scope::kCluster, "", kDay), P(160, 35));
  // An empty owner makes no folder, and bob stays unknown without the container resolver, so alice
  // is the only owner.
  EXPECT_EQ(ReadDirNames(dir_ + "/owners").value(), std::vector<std::string>{"alice"});

  // Later ticks of the same day leave the slots alone.
  Cold(Scope::kVMs, "a", Metric::kBWRx, {{kDay + 900, 1000}});
  // One second before the second midnight is still the same day for the roll-up, so the 1000 added
  // at kDay + 900 is not taken in.
  now_ = kDay + 2 * 86400 - 1;
  ASSERT_TRUE(rollups->RunDailyBwDayRollup());
  EXPECT_EQ(Day(Scope::kVMs, "a", kDay), P(150, 30));

  // After a restart the day is written again from the buckets, not added to.
  auto restarted = MakeRollups(true);
  // A new Rollups has no memory of the last run, so it rolls the same day again: 150 + 1000 =
  // 1150. The node and cluster are rewritten as 1160 rather than added onto 160. With the
  // container resolver, c's 5 tx now also reaches n2 and bob.
  ASSERT_TRUE(restarted->RunDailyBwDayRollup());
  EXPECT_EQ(Day(Scope::kVMs, "a", kDay), P(1150, 30));
  EXPECT_EQ(Day(Scope::kNodes, "n1", kDay), P(1160, 30));
  EXPECT_EQ(Day(Scope::kNodes, "n2", kDay), P(0, 5));
  EXPECT_EQ(Day(Scope::kOwners, "bob", kDay), P(0, 5));
  EXPECT_EQ(Day(Scope::kCluster, "", kDay), P(1160, 35));

  // The first tick of the next day rolls that day up.
  now_ = kDay + 2 * 86400;
  // At the next midnight the previous day is kDay + 86400, whose only bucket is a's 777; the
  // earlier day keeps its slots.
  ASSERT_TRUE(restarted->RunDailyBwDayRollup());
  EXPECT_EQ(Day(Scope::kVMs, "a", kDay + 86400), P(777, 0));
  EXPECT_EQ(Day(Scope::kCluster, "", kDay + 86400), P(777, 0));
  EXPECT_EQ(Day(Scope::kVMs, "a", kDay), P(1150, 30));
}

TEST_F(BandwidthTest, AStoppedRollupIsNotRecordedAndRunsAgain) {
  Cold(Scope::kVMs, "a", Metric::kBWRx, {{kDay, 100}});
  now_ = kDay + 86400 + 10;
  auto rollups = MakeRollups();
  std::stop_source stopped;
  stopped.request_stop();
  // The stop is requested before the run starts, so the run ends at the first entity with the
  // error and writes nothing. The monthly roll-up fails the same way on this token.
  auto st = rollups->RunDailyBwDayRollup(stopped.get_token());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  EXPECT_EQ(Day(Scope::kVMs, "a", kDay).first, 0u);
  EXPECT_FALSE(rollups->RunMonthlyBwDayP95Rollup(stopped.get_token()));
  // The failed run was not recorded as the day's run, so a run without a stop on the same Rollups
  // still acts.
  ASSERT_TRUE(rollups->RunDailyBwDayRollup());
  EXPECT_EQ(Day(Scope::kVMs, "a", kDay).first, 100u);
}

TEST_F(BandwidthTest, P95RollupWritesThePreviousPeriodOnce) {
  // prev is the period that has just ended while the clock stands 100 s into kPeriod.
  const int64_t prev = kPeriod - kP95Period;
  std::map<int64_t, uint64_t> rx;
  // Ten buckets holding 1 to 10 units, 3000 s apart, all inside prev. Their P95 is 9.55 units, and
  // 9.55 × 1.024 = 9.7792 Mbps.
  for (int i = 1; i <= 10; ++i) rx[prev + 3000 * i] = kOneMbit * uint64_t(i);
  rx[prev - 300] = 50 * kOneMbit;  // the period before
  Cold(Scope::kVMs, "a", Metric::kBWRx, rx);
  // An allocated VM with no buckets, whose P95 slot therefore holds no samples.
  Cold(Scope::kVMs, "quiet", Metric::kBWRx, {});
  // A bucket at the period's very first second counts, so c's P95 is that single bucket's 1.024
  // Mbps.
  Cold(Scope::kContainers, "c", Metric::kBWTx, {{prev, kOneMbit}});
  now_ = kPeriod + 100;

  auto rollups = MakeRollups();
  ASSERT_TRUE(rollups->RunMonthlyBwDayP95Rollup());
  P95Slot a = store_->ReadP95Month(Scope::kVMs, "a", prev);
  ASSERT_TRUE(a.present);
  EXPECT_EQ(a.samples, 10u);
  EXPECT_NEAR(a.rx, 9.55 * 1.024, 1e-9);
  EXPECT_NEAR(a.total, 9.55 * 1.024, 1e-9);
  EXPECT_EQ(a.tx, 0);
  EXPECT_EQ(store_->ReadP95Month(Scope::kVMs, "quiet", prev).samples, 0u);
  P95Slot c = store_->ReadP95Month(Scope::kContainers, "c", prev);
  ASSERT_TRUE(c.present);
  EXPECT_EQ(c.samples, 1u);
  EXPECT_DOUBLE_EQ(c.tx, 1.024);
  EXPECT_DOUBLE_EQ(c.total, 1.024);

  // Not again within the period.
  Cold(Scope::kVMs, "a", Metric::kBWRx, {{prev + 600, 100 * kOneMbit}});
  // This is the last second of the current period, and the roll-up has already acted in it. So the
  // 100-unit bucket added to prev is not taken in.
  now_ = kPeriod + kP95Period - 1;
  ASSERT_TRUE(rollups->RunMonthlyBwDayP95Rollup());
  EXPECT_EQ(store_->ReadP95Month(Scope::kVMs, "a", prev).samples, 10u);

  // The history shows stored periods only, newest first.
  auto rows = GetP95History("a", 0, [this] { return now_.load(); });
  // A count of 0 means 12 periods, and prev is the only period with a stored row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].month, "202311");  // the period began on 2023-11-19
  EXPECT_EQ(rows[0].sample_count, 10);
  // updated_at is the query's clock, the last second of the current period, and not the time the
  // roll-up ran.
  EXPECT_EQ(rows[0].updated_at, "2024-01-17T23:59:59Z");
  // With a count of 1 only the current period is read, and it has no stored row.
  EXPECT_TRUE(GetP95History("a", 1, [this] { return now_.load(); }).empty());
  EXPECT_TRUE(GetP95History("quiet", 12, [this] { return now_.load(); }).empty());
  // Boost.JSON prints doubles in exponent form, hence 9.7792E0 and 0E0.
  EXPECT_EQ(boost::json::serialize(ToJSON(rows[0])),
            R"({"month":"202311","p95_rx_mbps":9.7792E0,"p95_tx_mbps":0E0,"p95_total_mbps":9.7792E0,)"
            R"("sample_count":10,"updated_at":"2024-01-17T23:59:59Z"})");
}

TEST_F(BandwidthTest, HistoryReadsNoFurtherBackThanTheRingHolds) {
  now_ = kPeriod + 100;
  Cold(Scope::kVMs, "a", Metric::kBWRx, {});
  // Stores a row with 3 samples for the period before kPeriod.
  ASSERT_TRUE(store_->WriteP95Month(Scope::kVMs, "a", Metric::kBWMonthP95, kPeriod - kP95Period, 3, 1, 2, 3));
  // 60 periods back shares the slot of the one just written.
  auto rows = GetP95History("a", 200, [this] { return now_.load(); });
  // Going back 200 periods would wrap around the ring. Reading stops at what the file holds, so
  // the row appears once instead of again under an older month.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].sample_count, 3);
}

TEST_F(BandwidthTest, CurrentMonthP95CountsOnlyThisMonthsBucketsWithTraffic) {
  const int64_t month = 1701388800;  // 2023-12-01
  // The November bucket lies outside the month despite its 9 units; only the 1-unit bucket at
  // month + 600 can count.
  Cold(Scope::kVMs, "a", Metric::kBWRx, {{month - 300, 9 * kOneMbit}, {month + 600, kOneMbit}});
  auto at = [this](int64_t t) {
    now_ = t;
    return GetCurrentMonthP95("a", [t] { return t; });
  };
  // At month and at month + 300, the bucket at month + 600 is still ahead of the clock, so both
  // queries answer no row.
  auto none = at(month);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  none = at(month + 300);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto row = at(month + 10 * 86400);
  ASSERT_TRUE(row);
  ASSERT_TRUE(*row);
  EXPECT_EQ((*row)->month, "202312");
  EXPECT_EQ((*row)->sample_count, 1);
  EXPECT_DOUBLE_EQ((*row)->p95_rx_mbps, 1.024);
  EXPECT_DOUBLE_EQ((*row)->p95_total_mbps, 1.024);
  // updated_at is the clock passed to the query, ten days into the month.
  EXPECT_EQ((*row)->updated_at, "2023-12-11T00:00:00Z");
}

TEST_F(BandwidthTest, WithoutAStoreNothingIsWrittenOrAnswered) {
  Cold(Scope::kVMs, "a", Metric::kBWRx, {{kDay, 100}});
  // With the handle cleared, the roll-ups succeed without writing and the queries answer nothing.
  SetGlobalStore(nullptr);
  now_ = kDay + 86400 + 10;
  auto rollups = MakeRollups();
  EXPECT_TRUE(rollups->RunDailyBwDayRollup());
  EXPECT_TRUE(rollups->RunMonthlyBwDayP95Rollup());
  EXPECT_TRUE(GetP95History("a", 12).empty());
  auto cur = GetCurrentMonthP95("a");
  ASSERT_TRUE(cur);
  EXPECT_FALSE(*cur);
  // Installed later, the store is rolled up at the next tick.
  SetGlobalStore(store_);
  // The run made without a store was not recorded, so this run on the same day writes a's 100.
  ASSERT_TRUE(rollups->RunDailyBwDayRollup());
  EXPECT_EQ(Day(Scope::kVMs, "a", kDay).first, 100u);
}

}  // namespace
}  // namespace stats
