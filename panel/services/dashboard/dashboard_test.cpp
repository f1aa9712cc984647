/*
 * Tests graph rounding, the metrics-store graph query and the JSON forms of graphs and action-log
 * pages. The graph tests build on the stats store fixture: Cold writes a raw bucket sum into one
 * entity's series, and Graph queries the fixture's store with a clock pinned at kNow. Busy reduces
 * each series to its non-zero points, so an expectation does not depend on how many empty buckets
 * the range holds. The audit-log test changes the process time zone and restores it at the end.
 */
#include "panel/services/dashboard/dashboard.h"

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <ctime>

#include "panel/services/stats/store_fixture_test.h"

namespace dashboard {
namespace {

using stats::Metric;
using stats::Scope;
using stats::Tier;

TEST(RoundValue, Table) {
  struct Case {
    double in, want;
  } cases[] = {
      {3.14159, 3.14}, {42.46, 42.5}, {100.2, 101}, {9.999, 10}, {0.126, 0.13},
      {-1.234, -1.23}, {99.96, 100},  {100, 100},   {0, 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(RoundValue(c.in), c.want) << c.in;
}

// The points that carry a value: a quiet bucket of an allocated series
// reads as 0.
std::vector<std::pair<int64_t, double>> Busy(const GraphSeries& s) {
  // A bucket that really held 0 is dropped as well, so a case can only expect non-zero values.
  std::vector<std::pair<int64_t, double>> out;
  for (const auto& p : s.points)
    if (p.v != 0) out.emplace_back(p.t, p.v);
  return out;
}

class GraphTest : public stats::StoreTest {
 protected:
  void SetUp() override {
    // The fixture's now_ and the clock that Graph passes both read kNow.
    StoreTest::SetUp();
    now_ = kNow;
  }
  // An ASSERT that fails inside this helper returns from the helper only, so the test goes on with
  // the bucket unwritten.
  void Cold(Scope scope, const std::string& e, Metric m, int64_t t, uint64_t v) {
    ASSERT_TRUE(store_->AllocateEntity(scope, e));
    ASSERT_TRUE(store_->WriteSlotToTier(scope, e, m, Tier::kCold, t, v));
  }
  base::Result<GraphData> Graph(const std::string& type, const std::string& range, const std::string& owner = "",
                                const std::string& vm = "", const std::string& container = "") {
    return LoadGraphFromStore(store_.get(), type, range, owner, vm, container, [] { return kNow; });
  }
  // kBucket is 7200 s before kNow and a multiple of 300, so its point lands exactly on a bucket
  // start.
  static constexpr int64_t kNow = 1702944000 + 7200;  // 2023-12-19 02:00 UTC
  static constexpr int64_t kBucket = 1702944000;      // 2 hours before
};

// Each type reads its metrics in label order and shows them in its unit.
TEST_F(GraphTest, TypesScaleTheirBuckets) {
  // The stored values are raw bucket sums; pps and iops come out divided by the 300 s bucket (3000
  // → 10, 30 → 0.1).
  struct Case {
    const char* type;
    std::vector<std::pair<Metric, uint64_t>> stored;
    std::vector<std::pair<std::string, double>> want;  // label, value
  } cases[] = {
      {"cpu", {{Metric::kCPU, 600}}, {{"CPU", 200}}},  // two processors fully used
      {"bw", {{Metric::kBWRx, 37500}, {Metric::kBWTx, 75000}}, {{"Download", 1.02}, {"Upload", 2.05}}},
      {"pps", {{Metric::kPPSRx, 3000}, {Metric::kPPSTx, 150}}, {{"RX", 10}, {"TX", 0.5}}},
      {"ram", {{Metric::kRAM, 5 * 1024 * 512}}, {{"RAM", 512}}},  // five minutes at 512 MiB
      {"disk", {{Metric::kDiskR, 300 * 1024 * 3}, {Metric::kDiskW, 300 * 512}}, {{"Read", 3}, {"Write", 0.5}}},
      {"iops", {{Metric::kIOPSR, 300 * 7}, {Metric::kIOPSW, 30}}, {{"Read", 7}, {"Write", 0.1}}},
  };
  // No two cases share a metric, so buckets left in the store by an earlier case never show up in
  // a later type's series.
  for (const auto& c : cases) {
    for (auto [m, v] : c.stored) Cold(Scope::kCluster, "", m, kBucket, v);
    auto g = Graph(c.type, "");
    ASSERT_TRUE(g) << c.type << ": " << g.error().message();
    EXPECT_EQ(g->type, c.type);
    EXPECT_EQ(g->time_range, "24h");
    ASSERT_EQ(g->series.size(), c.want.size()) << c.type;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(g->series[i].label, c.want[i].first) << c.type;
      auto busy = Busy(g->series[i]);
      ASSERT_EQ(busy.size(), 1u) << c.type << " " << c.want[i].first;
      EXPECT_EQ(busy[0].first, kBucket);
      EXPECT_DOUBLE_EQ(busy[0].second, c.want[i].second) << c.type << " " << c.want[i].first;
    }
  }
}

// The most specific name given selects the series, and only the range asked
// for is read.
TEST_F(GraphTest, EntityAndRangeSelectTheBuckets) {
  // Here cpu reads a third of each stored sum (3 → 1, 6 → 2, 9 → 3, 12 → 4, 30 → 10), so every
  // expected value names the entity it came from.
  Cold(Scope::kCluster, "", Metric::kCPU, kBucket, 3);
  Cold(Scope::kOwners, "alice", Metric::kCPU, kBucket, 6);
  Cold(Scope::kVMs, "web01", Metric::kCPU, kBucket - 3 * 86400, 9);  // past the hot ring: cold
  Cold(Scope::kContainers, "shop", Metric::kCPU, kBucket, 12);
  Cold(Scope::kContainers, "shop", Metric::kCPU, kBucket - 7200, 30);  // 4 hours before now
  struct Case {
    const char *range, *owner, *vm, *container;
    std::vector<double> want;
  } cases[] = {
      {"30d", "", "", "", {1}},           {"30d", "alice", "", "", {2}},
      {"30d", "alice", "web01", "", {3}}, {"30d", "alice", "web01", "shop", {10, 4}},
      {"3h", "", "", "shop", {4}},        {"30d", "bob", "", "", {}},
  };
  // "3h" reaches back to kNow - 10800, which keeps kBucket but not the bucket 4 hours back. Points
  // come in time order, so the older 10 precedes 4. An owner with no series yields no busy points.
  for (const auto& c : cases) {
    auto g = Graph("cpu", c.range, c.owner, c.vm, c.container);
    ASSERT_TRUE(g) << g.error().message();
    std::vector<double> got;
    for (auto [t, v] : Busy(g->series[0])) got.push_back(v);
    EXPECT_EQ(got, c.want) << c.range << " " << c.owner << " " << c.vm << " " << c.container;
  }
}

TEST_F(GraphTest, ErrorsAndNoStore) {
  struct Case {
    const char *type, *range, *want;
  } cases[] = {
      {"gpu", "", "invalid graph type \"gpu\""},
      {"", "24h", "invalid graph type \"\""},
      {"cpu", "2d", "invalid time range \"2d\""},
      {"cpu", "24H", "invalid time range \"24H\""},
  };
  // The "24H" case shows that the range match is case-sensitive.
  for (const auto& c : cases) {
    auto g = Graph(c.type, c.range);
    ASSERT_FALSE(g) << c.type << " " << c.range;
    EXPECT_EQ(g.error().message(), c.want);
  }

  // Without a store the shape is there, with no points; the checks still hold.
  Cold(Scope::kCluster, "", Metric::kBWRx, kBucket, 100);
  // With a null store the Cold write above is never read. The labels still come from the type, and
  // the range is still checked.
  auto g = LoadGraphFromStore(nullptr, "bw", "7d", "", "", "");
  ASSERT_TRUE(g);
  EXPECT_EQ(boost::json::serialize(ToJSON(*g)),
            R"({"type":"bw","time_range":"7d","series":[{"label":"Download","points":[]},)"
            R"({"label":"Upload","points":[]}]})");
  EXPECT_FALSE(LoadGraphFromStore(nullptr, "bw", "2d", "", "", ""));

  stats::SetGlobalStore(nullptr);
  auto global = LoadGraph("cpu", "", "", "", "");
  ASSERT_TRUE(global);
  EXPECT_TRUE(global->series[0].points.empty());
}

TEST(GraphJSON, PointsCarryUTCTimes) {
  GraphData g{"cpu", "6h", {{"CPU", {{1702944000, 200}}}}};
  EXPECT_EQ(
      boost::json::serialize(ToJSON(g)),
      R"({"type":"cpu","time_range":"6h","series":[{"label":"CPU","points":[{"t":"2023-12-19T00:00:00Z","v":2E2}]}]})");
}

// Action times are shown in the panel's own zone, with its offset.
TEST(AuditLogJSON, TimesInThePanelsZone) {
  // The old TZ is saved so that tests run afterwards see the original zone, not the last case's.
  const char* was = std::getenv("TZ");
  std::string saved = was ? was : "";
  AuditLogPage page{
      {{.id = 1, .time = 1702944000, .username = "", .action = "", .object = "", .desc = "", .task_id = std::nullopt}},
      1};
  // POSIX TZ offsets count west of UTC as positive, so "UTC-2" is two hours ahead and prints
  // +02:00. A zero offset prints as Z.
  struct Case {
    const char *tz, *want;
  } cases[] = {
      {"UTC-2", "2023-12-19T02:00:00+02:00"}, {"UTC+5", "2023-12-18T19:00:00-05:00"}, {"UTC0", "2023-12-19T00:00:00Z"}};
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    // tzset makes the C library take up the new TZ before ToJSON formats the time.
    tzset();
    auto json = ToJSON(page);
    EXPECT_EQ(json.at("rows").at(0).at("time").as_string(), c.want) << c.tz;
  }
  if (was)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace dashboard
