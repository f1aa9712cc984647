// The container read queries against the real schema and a real metrics
// store in a temporary folder, with a clock the test sets.
#include "panel/services/container/queries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>

#include "panel/db/db.h"
#include "panel/services/dbupdate/testinstall.h"

namespace container {
namespace {

using stats::Metric;
using stats::Scope;
using stats::Tier;

// 2026-03-02 12:00:00 UTC, a multiple of 300.
constexpr int64_t kNow = 1772452800;
constexpr int64_t kDay = 86400;

// Returns midnight UTC of a civil date in Unix seconds; UTC(2026, 3, 2) equals kNow - 43200, since
// kNow is noon on that day.
int64_t UTC(int y, unsigned m, unsigned d) {
  using namespace std::chrono;
  return sys_days(year(y) / month(m) / day(d)).time_since_epoch() / seconds(1);
}

class QueriesTest : public ::testing::Test {
 protected:
  // Each test gets a freshly installed schema with users 2 (r2) and 3 (u3), nodes 1 (n1) and 2
  // (n2), and a store whose clock always reads kNow. Cached answers from live_, so a test sets
  // live figures by inserting into that map before it calls a query.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(install_.Start());
    ASSERT_TRUE(db::Exec("INSERT INTO users (id, username) VALUES (2, 'r2'), (3, 'u3')"));
    ASSERT_TRUE(db::Exec("INSERT INTO nodes (id, hostname) VALUES (1, 'n1'), (2, 'n2')"));
    stats::StoreConfig c;
    c.DataDir = (install_.dir / "metrics").string();
    c.Clock = [] { return kNow; };
    // store_ is the same object src_ reads from, so values written through Cold and Day are
    // visible to the queries.
    store_ = *stats::NewFileStore(&c);
    src_.Store = store_;
    src_.Now = kNow;
    src_.Cached = [this](const std::string& name) -> std::optional<stats::SubStat> {
      auto it = live_.find(name);
      if (it == live_.end()) return std::nullopt;
      return it->second;
    };
  }

  void Container(int64_t id, int64_t node, int64_t user, const std::string& name, const std::string& status,
                 const std::string& pool, int64_t created) {
    ASSERT_TRUE(db::Exec("INSERT INTO containers (container_id, node_id, user_id, name, status, storage_pool, "
                         "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                         id, node, user, name, status, pool, created));
  }
  // Allocates the entity and writes one value into the cold-tier slot at time t.
  void Cold(const std::string& name, Metric m, int64_t t, uint64_t v) {
    ASSERT_TRUE(store_->AllocateEntity(Scope::kContainers, name));
    ASSERT_TRUE(store_->WriteSlotToTier(Scope::kContainers, name, m, Tier::kCold, t, v));
  }
  // Writes one day's receive and transmit values as a pair into the daily bandwidth series, keyed
  // by a midnight from UTC.
  void Day(const std::string& name, int64_t day, uint64_t rx, uint64_t tx) {
    ASSERT_TRUE(store_->AllocateEntity(Scope::kContainers, name));
    ASSERT_TRUE(store_->WritePairedSlotToTier(Scope::kContainers, name, Metric::kBWDay, Tier::kCold, day, rx, tx));
  }

  dbupdate::testing::Install install_;
  std::shared_ptr<stats::FileStore> store_;
  std::map<std::string, stats::SubStat> live_;
  MetricsSource src_;
};

// Joins the names with commas, or returns the error text instead, so a failing query shows up as a
// mismatch with the expected string.
std::string Names(const base::Result<std::vector<ListedContainer>>& r) {
  if (!r) return "error: " + r.error().message();
  std::string out;
  for (const auto& c : *r) out += (out.empty() ? "" : ",") + c.Name;
  return out;
}

TEST_F(QueriesTest, ListFiltersAndPagesNewestFirst) {
  Container(1, 1, 2, "web", "running", "fast", 100);
  Container(2, 1, 3, "api", "stopped", "tavrinx-pool", 300);
  Container(3, 2, 2, "db", "running", "pool-b", 200);
  Container(4, 2, 3, "web2", "running", "slow", 400);
  // Newest first means web2 (400), api (300), db (200), web (100). A NodeID of 0 is still a filter
  // and matches nothing. "o" matches the pools of web2, api and db, so offset 1 with limit 1 gives
  // api. With a Limit of 0, Offset 3 is ignored.
  struct Case {
    ListFilter f;
    std::string want;
  } cases[] = {
      {{}, "web2,api,db,web"},
      {{.NodeID = 2}, "web2,db"},
      {{.NodeID = 0}, ""},
      {{.UserID = 2}, "db,web"},
      {{.Search = "pool"}, "api,db"},
      {{.Search = "web"}, "web2,web"},
      {{.Search = "a_i"}, "api"},  // LIKE: one character
      {{.Status = "running"}, "web2,db,web"},
      {{.NodeID = 2, .UserID = 3, .Search = "w", .Status = "running"}, "web2"},
      {{.Limit = 2, .Offset = 0}, "web2,api"},
      {{.Limit = 2, .Offset = 2}, "db,web"},
      {{.Search = "o", .Limit = 1, .Offset = 1}, "api"},  // of web2, api, db
      {{.Limit = 0, .Offset = 3}, "web2,api,db,web"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Names(ListContainers(c.f)), c.want);
  }
  // Combines two filters and checks the joined fields of the single row it returns.
  auto rows = ListContainers({.NodeID = 1, .UserID = 2});
  ASSERT_TRUE(rows && rows->size() == 1u);
  EXPECT_EQ((*rows)[0].ID, 1);
  EXPECT_EQ((*rows)[0].NodeHostname, "n1");
  EXPECT_EQ((*rows)[0].StoragePool, "fast");
  EXPECT_EQ((*rows)[0].CreatedAt, 100);
}

// Names are unique per node only: an account's lookup finds its own
// container of the name, never another account's older one.
TEST_F(QueriesTest, ByNameTheOldestOfTheAccountsOwn) {
  // Container 7 has the earlier created_at but the higher id. The unfiltered lookup still gives 5,
  // so the tie-break is container_id. User 4 owns nothing and gets ErrNoRows.
  Container(7, 2, 3, "web", "stopped", "b", 100);
  Container(5, 1, 2, "web", "running", "a", 200);
  struct Case {
    std::optional<int64_t> user;
    int64_t want;  // 0: no row
  } cases[] = {{std::nullopt, 5}, {2, 5}, {3, 7}, {4, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user.value_or(-1));
    auto row = LoadContainerByName("web", c.user);
    if (c.want == 0) {
      ASSERT_FALSE(row);
      EXPECT_TRUE(base::Is(row.error(), db::ErrNoRows)) << row.error().message();
    } else {
      ASSERT_TRUE(row) << row.error().message();
      EXPECT_EQ(row->ID, c.want);
    }
  }
  auto none = LoadContainerByName("nope", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), db::ErrNoRows)) << none.error().message();
}

// Same-named containers of two nodes each show their own figures.
TEST_F(QueriesTest, DetailReadsTheFiguresOfTheContainersNode) {
  Container(5, 1, 2, "web", "running", "a", 200);
  Container(7, 2, 3, "web", "running", "b", 100);
  // The bare "web" entry with 99 must never be returned, because each detail looks up
  // name@hostname, such as "web@n1".
  live_["web@n1"] = {.vm = "web", .ts = 0, .cpu = 11};
  live_["web@n2"] = {.vm = "web", .ts = 0, .cpu = 22};
  live_["web"] = {.vm = "web", .ts = 0, .cpu = 99};  // a VM of that name
  Cold("web@n1", Metric::kCPU, kNow - 600, 1);
  Cold("web@n2", Metric::kCPU, kNow - 600, 2);
  // History bucket 34 starts at kNow - 600, where the two nodes stored 1 and 2; cpu / 11 gives
  // exactly those values.
  for (auto [id, cpu] : {std::pair{5, 11}, std::pair{7, 22}}) {
    auto rows = ListContainers({});
    ASSERT_TRUE(rows);
    auto row = std::find_if(rows->begin(), rows->end(), [id](const auto& c) { return c.ID == id; });
    ASSERT_NE(row, rows->end());
    auto d = Get(*row, src_);
    ASSERT_TRUE(d && *d);
    EXPECT_EQ((*d)->Stats.CPU, cpu);
    EXPECT_EQ((*d)->History.CPU[34], cpu / 11) << "the stored series of the container's node";
  }
}

TEST_F(QueriesTest, UsageFromTheLiveSampleElseTheLastHourOfTheStore) {
  live_["live"] = {.vm = "live", .ts = 0, .cpu = 42, .ram = 123456789, .BwRX = 7, .BwTX = 9};
  // Stored but also live: the sample wins.
  Cold("live", Metric::kCPU, kNow - 600, 1000);
  // Stored only: the mean over the hour's twelve buckets, the RAM level of
  // the slot holding the hour's start, and no rates.
  Cold("stored", Metric::kCPU, kNow - 3600, 30);
  // With 30 at kNow - 3600 and 30 at kNow - 300, the mean over twelve buckets is 60 / 12 = 5.
  Cold("stored", Metric::kCPU, kNow - 300, 30);
  Cold("stored", Metric::kRAM, kNow - 3600, 2048);
  // The later, larger RAM value is ignored: only the slot holding the hour's start counts, which
  // gives 2048 * 1024 bytes.
  Cold("stored", Metric::kRAM, kNow - 300, 999999);
  Cold("stored", Metric::kBWRx, kNow - 300, 5000);

  // Returns three entries; "nothing" has no series but still gets a row of zeros.
  auto u = ContainerUsage({"live", "stored", "nothing"}, src_);
  ASSERT_EQ(u.size(), 3u);
  EXPECT_EQ(u["live"].CPU, 42);
  EXPECT_EQ(u["live"].RAM, 123456789);
  EXPECT_EQ(u["live"].BwRX, 7);
  EXPECT_EQ(u["live"].BwTX, 9);
  EXPECT_DOUBLE_EQ(u["stored"].CPU, 5);
  EXPECT_EQ(u["stored"].RAM, 2048 * 1024);
  EXPECT_EQ(u["stored"].BwRX, 0);
  // No series file reads as no data, not as a failure.
  EXPECT_EQ(u["nothing"].CPU, 0);
  EXPECT_EQ(u["nothing"].RAM, 0);

  // Without a store only the live names have figures.
  src_.Store = nullptr;
  // With the store removed, "stored" no longer gets an entry.
  u = ContainerUsage({"live", "stored"}, src_);
  EXPECT_EQ(u.size(), 1u);
  EXPECT_TRUE(u.contains("live"));
}

TEST_F(QueriesTest, HistoryBucketsOfTheLastThreeHours) {
  // Buckets are 300 s wide; first is index 0 and last is index 35 of the 36 buckets covering three
  // hours.
  int64_t first = kNow - 10800, last = kNow - 300;
  Cold("web", Metric::kCPU, first, 12);
  Cold("web", Metric::kCPU, kNow, 77);  // the unfinished bucket is left out
  Cold("web", Metric::kRAM, last, 524288);
  Cold("web", Metric::kIOPSR, last, 30);
  Cold("web", Metric::kIOPSW, last, 12);
  Cold("web", Metric::kBWRx, first + 300, 36621);
  Cold("web", Metric::kBWTx, first + 300, 36621);

  // Setting now to kNow + 299 leaves the bucket at kNow unfinished, so its 77 is excluded and
  // CPU[35] is 0.
  auto h = LoadHistory(store_.get(), "web", kNow + 299);
  ASSERT_TRUE(h) << h.error().message();
  for (auto* list : {&h->CPU, &h->RAM, &h->IOPS, &h->BW}) ASSERT_EQ(list->size(), 36u);
  EXPECT_EQ(h->CPU[0], 12);
  EXPECT_EQ(h->CPU[35], 0);
  EXPECT_EQ(h->RAM[35], 512) << "524288 KiB is 512 MiB";
  EXPECT_EQ(h->RAM[0], 0);
  // IOPS sums reads and writes: 30 + 12 = 42.
  EXPECT_EQ(h->IOPS[35], 42);
  // Receive and transmit are added together: 36621 + 36621 = 73242.
  EXPECT_NEAR(h->BW[1], 2.0, 0.001) << "73242 KiB in 300 s is 2 Mbit/s";
  EXPECT_EQ(h->BW[0], 0);

  // Without a store every series is 36 zeros rather than an error.
  auto empty = LoadHistory(nullptr, "web", kNow);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->CPU, std::vector<double>(36, 0));
  EXPECT_EQ(empty->BW, std::vector<double>(36, 0));
}

TEST_F(QueriesTest, BandwidthByCalendarDays) {
  // Today is 2 March 2026: this month before today is 1 March, the month
  // before is the 28 days of February.
  Day("web", UTC(2026, 1, 31), 1, 0);  // before last month
  Day("web", UTC(2026, 2, 1), 2, 0);
  Day("web", UTC(2026, 2, 28), 0, 4);
  Day("web", UTC(2026, 3, 1), 8, 8);
  Day("web", UTC(2026, 3, 2), 32, 0);  // today: only in the daily list

  // Used covers 1 March (8 + 8 = 16) and LastMonth covers February (2 + 4 = 6), each multiplied by
  // 1024.
  auto b = LoadBandwidth(store_.get(), "web", kNow);
  EXPECT_EQ(b.Used, 16 * 1024);
  EXPECT_EQ(b.LastMonth, 6 * 1024);
  EXPECT_EQ(b.Limit, "unlimited");
  // Holds thirty days ending today, each the sum of rx and tx; 1 March gives 16 and 28 February
  // gives 4.
  ASSERT_EQ(b.MonthlyHistory.size(), 30u);
  EXPECT_EQ(b.MonthlyHistory[29], 32 * 1024);
  EXPECT_EQ(b.MonthlyHistory[28], 16 * 1024);
  EXPECT_EQ(b.MonthlyHistory[27], 4 * 1024);
  EXPECT_EQ(b.MonthlyHistory[0], 2 * 1024) << "29 days before 2 March is 1 February; 31 January is left out";

  // On the first day of a month nothing is used yet.
  auto first = LoadBandwidth(store_.get(), "web", UTC(2026, 3, 1) + 3600);
  EXPECT_EQ(first.Used, 0);
  EXPECT_EQ(first.LastMonth, 6 * 1024);

  // With no store everything is zero, and there are still 30 daily entries.
  auto none = LoadBandwidth(nullptr, "web", kNow);
  EXPECT_EQ(none.Used, 0);
  EXPECT_EQ(none.MonthlyHistory, std::vector<double>(30, 0));
}

TEST_F(QueriesTest, DetailTakesTheLiveFigures) {
  Container(1, 1, 2, "web", "running", "a", 100);
  // ramBuffer is set to 99, yet it appears nowhere in the JSON below.
  live_["web@n1"] = {.vm = "web",
                     .ts = 0,
                     .cpu = 3,
                     .ram = 4,
                     .ramBuffer = 99,
                     .BwRX = 5,
                     .BwTX = 6,
                     .ppsRX = 7,
                     .ppsTX = 8,
                     .diskR = 9,
                     .diskW = 10,
                     .iopsR = 11,
                     .iopsW = 12};
  auto row = LoadContainerByName("web");
  ASSERT_TRUE(row);
  auto d = Get(*row, src_);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ(boost::json::serialize(ToJSON((*d)->Stats)),
            R"({"cpu":3,"ram":4,"bw_rx":5,"bw_tx":6,"pps_rx":7,"pps_tx":8,"disk_r":9,"disk_w":10,"iops_r":11,)"
            R"("iops_w":12})");
  // With no live sample Get still succeeds, and every figure is zero.
  live_.clear();
  d = Get(*row, src_);
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->Stats.CPU, 0);
  EXPECT_EQ((*d)->Stats.IopsW, 0);
}

}  // namespace
}  // namespace container
