// VM usage against the real schema, a real metrics store on a set clock
// and a live cache the test fills.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "panel/db/db.h"
#include "panel/services/vms/fixture_test.h"
#include "pkg/base/strings.h"

namespace vms {
namespace {

namespace json = boost::json;
using namespace vms::testing;

constexpr double kGiB = 1073741824.0;

// Each text goes through both parsers. A bare number is Mbit/s for the port but bytes for the
// allowance, and every text with a unit suffix is expected to give a port speed of 0.
TEST(PlanTexts, ReadAsNumbers) {
  struct Case {
    std::string text;
    double port, bandwidth;
  } cases[] = {
      {"100", 12500000, 100},  // a bare allowance is bytes
      {"2.5", 312500, 2.5},
      {"1 TB", 0, 1099511627776.0},
      {"500gb", 0, 500 * kGiB},
      {" 2 GB ", 0, 2 * kGiB},
      {"10MB", 0, 10485760},
      {"unlimited", 0, 0},
      {"UnLimited", 0, 0},
      {"0", 0, 0},
      {"", 0, 0},
      {"GB", 0, 0},
      {"-5", 0, 0},
      {"fast", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_DOUBLE_EQ(PlanPortSpeedBps(c.text), c.port);
    EXPECT_DOUBLE_EQ(PlanBandwidthBytes(c.text), c.bandwidth);
  }
  // 1 GiB is 1024 MiB, half of a 2048 MiB plan.
  EXPECT_DOUBLE_EQ(RamPercent("2048", kGiB), 50);
  EXPECT_DOUBLE_EQ(RamPercent("512", kGiB), 200) << "not capped";
  // Empty, zero, negative and non-numeric plan memory all give 0 rather than a division.
  for (const char* plan : {"", "0", "-1", "big"}) EXPECT_EQ(RamPercent(plan, kGiB), 0) << plan;
  EXPECT_EQ(RamPercent("2048", 0), 0);
}

class StatsTest : public VMsTest {
 protected:
  // Joins the usernames with commas, or returns the error text, so one string comparison checks
  // both order and failure.
  std::string Names(const base::Result<std::vector<VMUsage>>& r) {
    if (!r) return "error: " + r.error().message();
    std::string out;
    for (const auto& u : *r) out += (out.empty() ? "" : ",") + u.Username;
    return out;
  }
};

TEST_F(StatsTest, OnlyVisibleNamesInRequestOrder) {
  AddVM("web1", {{"owner", "res"}});
  AddVM("web2", {{"owner", "res"}});
  AddVM("mail", {{"owner", "res2"}});
  // "gone" has no row and "web1" is asked twice, to test both dropping and repeats.
  std::vector<std::string> asked = {"web1", "gone", "web2", "web1", "mail"};
  // Each case pairs a scope with the names it should return, in request order.
  struct Case {
    bool admin;
    std::string owner, user, want;
  } cases[] = {
      {true, "", "", "web1,web2,web1,mail"},
      {false, "res", "res", "web1,web2,web1"},
      {false, "res3", "res3", ""},
      {false, "", "web2", "web2"},
      {false, "", "nobody", ""},
  };
  // Owner "res" sees its two VMs with the repeat but not "mail"; an empty owner scope falls back
  // to matching the username itself.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Names(Stats(c.admin, c.owner, c.user, asked, src_)), c.want);
  }
  // An empty request returns an empty list without error.
  EXPECT_EQ(Names(Stats(true, "", "", {}, src_)), "");
}

// All four VMs share one plan. "live" has a real sample, "stored" has only history, "zero" has an
// all-zero sample, and "idle" has nothing in the store.
TEST_F(StatsTest, FiguresFromTheLiveSampleAndTheLastHour) {
  for (const char* vm : {"live", "stored", "zero", "idle"})
    AddVM(vm, {{"plan_memory", "2048"}, {"plan_port_speed", "1"}, {"plan_bandwidth", "2GB"}});
  // "stored" totals 2000 MiB with 500 allocated; "idle" has one disk of size 0.
  ASSERT_TRUE(db::Exec("INSERT INTO vm_disks (owner, size, lv_alloc) VALUES ('stored', 1500, 250), "
                       "('stored', 500, 250), ('idle', 0, 10)"));
  live_["live"] = {.vm = "live", .ts = 0, .cpu = 42, .ram = 33};
  live_["zero"] = {.vm = "zero"};
  for (const char* vm : {"live", "stored", "zero"}) {
    // Two in-window CPU points sum to 80, while the point two hours back lies outside the read
    // window.
    Slot(vm, Metric::kCPU, kNow - 3600, 60);
    Slot(vm, Metric::kCPU, kNow - 300, 20);
    Slot(vm, Metric::kCPU, kNow - 7200, 1000);  // before the hour
    // RAM is stored in KiB: 1 GiB and 512 MiB.
    Slot(vm, Metric::kRAM, kNow - 600, 1048576);
    Slot(vm, Metric::kRAM, kNow - 1200, 524288);
    // All twelve buckets of the hour get 3000 KiB received and 1,500,000 read operations.
    for (int64_t t = kNow - 3600; t < kNow; t += 300) {
      Slot(vm, Metric::kBWRx, t, 3000);
      Slot(vm, Metric::kIOPSR, t, 1500000);
    }
    // Only two buckets are sent, 3000 KiB in all, so the mean over twelve buckets is 250 KiB.
    Slot(vm, Metric::kBWTx, kNow - 300, 1000);
    Slot(vm, Metric::kBWTx, kNow - 900, 2000);
    // Only this day counts toward monthly traffic; the day marked today and the previous month's
    // day are left out.
    Day(vm, UTC(2026, 3, 1), 1048576, 0);
    Day(vm, UTC(2026, 3, 2), 5, 5);  // today
    Day(vm, UTC(2026, 2, 28), 7, 7);  // last month
  }

  auto r = Stats(true, "", "", {"live", "stored", "zero", "idle"}, src_);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 4u);
  const VMUsage &live = (*r)[0], &stored = (*r)[1], &zero = (*r)[2], &idle = (*r)[3];

  // The live sample's figures win over the hour's.
  EXPECT_EQ(live.CPUUsage, 42);
  EXPECT_EQ(live.RAMUsage, 33);
  // A VM's recent buckets all hold data, the idle ones 0: the means are
  // over the hour's twelve buckets.
  EXPECT_DOUBLE_EQ(stored.CPUUsage, 80.0 / 12);
  EXPECT_DOUBLE_EQ(stored.RAMUsage, 37.5) << "the mean of 1 GiB and 512 MiB of 2 GiB";
  // A zero sample lets the hour's CPU through but keeps its own RAM.
  EXPECT_DOUBLE_EQ(zero.CPUUsage, 80.0 / 12);
  EXPECT_EQ(zero.RAMUsage, 0) << "a live sample's RAM stands";

  for (const VMUsage* u : {&live, &stored, &zero}) {
    SCOPED_TRACE(u->Username);
    // 3000 KiB per 300 s is 10240 B/s, 8.192 percent of a 1 Mbit/s port.
    EXPECT_DOUBLE_EQ(u->NetRxBps, 3000.0 * 1024 / 300);
    EXPECT_DOUBLE_EQ(u->NetTxBps, 3000.0 * 1024 / 300 / 12);
    EXPECT_DOUBLE_EQ(u->NetRxUsage, 3000.0 * 1024 / 300 / 125000 * 100);
    // 1,500,000 / 300 = 5000 per second, 10 percent of the reference.
    EXPECT_DOUBLE_EQ(u->IopsR, 5000);
    EXPECT_DOUBLE_EQ(u->IopsRUsage, 10);
    EXPECT_EQ(u->IopsW, 0);
    // The 1 GiB received on the counted day is 50 percent of the 2GB allowance.
    EXPECT_EQ(u->BwUsed, int64_t(kGiB)) << "this month before today";
    EXPECT_DOUBLE_EQ(u->BwUsage, 50);
  }
  EXPECT_DOUBLE_EQ(stored.DiskUsage, 25);
  EXPECT_EQ(live.DiskUsage, 0);
  // A total size of 0 leaves DiskUsage at 0.
  EXPECT_EQ(idle.DiskUsage, 0) << "disks summing to size 0";
  std::vector<std::string> keys;
  json::value j = ToJSON(idle);
  // Collects the keys in serialized order so the test can check ToJSON's key order.
  for (const auto& kv : j.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(base::Join(keys, ","),
            "username,net_rx_bps,net_tx_bps,iops_r,iops_w,bw_used,cpu_usage,ram_usage,disk_usage,net_rx_usage,"
            "net_tx_usage,iops_r_usage,iops_w_usage,bw_usage");

  // Without a store: live figures and disks only.
  src_.Store = nullptr;
  r = Stats(true, "", "", {"live", "stored"}, src_);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0].CPUUsage, 42);
  EXPECT_EQ((*r)[0].NetRxBps, 0);
  // "stored" has neither a live sample nor a store, so its CPU and traffic read 0.
  EXPECT_EQ((*r)[1].CPUUsage, 0);
  EXPECT_EQ((*r)[1].BwUsed, 0);
  // Disk usage still comes from the database.
  EXPECT_DOUBLE_EQ((*r)[1].DiskUsage, 25);
}

}  // namespace
}  // namespace vms
