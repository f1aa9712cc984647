/*
 * Tests of sample processing, driven through a StoreTest store, a settable clock and a capturing
 * broadcast hook. SamplesTest builds each Samples instance over the fixture's store, with a
 * plan-row source whose failures and query count the tests control, and a checkpoint path inside
 * the fixture's directory. Frames are fed by SendStats, SendContainerStats or DispatchFrame.
 * Results are read back from the live cache, the hot slots and the recorded events. CheckpointTest
 * adds writing, restoring and log capture for checkpoint files, and a last test checks
 * DurationString's forms.
 */
#include "panel/services/stats/samples.h"

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "panel/services/stats/dispatch.h"
#include "panel/services/stats/format/slot.h"
#include "panel/services/stats/fresh.h"
#include "panel/services/stats/store_fixture_test.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"

namespace stats {
namespace {

constexpr int64_t kSec = 1000000000;
constexpr int64_t kT0 = 1700000040;  // on a minute

// One call of the broadcast hook, kept for inspection.
struct Event {
  std::string name, filter;
  boost::json::value data;
};

// Every instance made by Make shares the fixture's store, clock, plan rows and event list, so a
// second instance sees the same files, like a restarted panel.
class SamplesTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    SetNanos(kT0 * kSec);
    samples_ = Make();
  }

  // Builds a fresh Samples with empty tables, so tests that call it again start without previous
  // counters or a live cache.
  std::unique_ptr<Samples> Make() {
    SamplesOptions o;
    o.Store = [this] { return store_; };
    o.NowNanos = [this] { return nanos_.load(); };
    // Counts every plan load and fails while plan_fails_ is set, which lets the tests see how
    // often the plan table is read.
    o.PlanRows = [this]() -> base::Result<std::vector<std::pair<std::string, std::string>>> {
      ++plan_queries_;
      if (plan_fails_) return base::Fail("database is closed");
      return plan_rows_;
    };
    // Kept under the fixture's directory so that saving and restoring never touch the real
    // checkpoint path.
    o.CheckpointPath = dir_ + "/etc/stats_checkpoint.json";
    auto s = std::make_unique<Samples>(o);
    // The hook may be called while a test reads Events(), so both go through events_mu_.
    s->SetHook([this](const std::string& name, const boost::json::value& data, const std::string& filter,
                      const acl::EventSubject&) {
      std::lock_guard lock(events_mu_);
      events_.push_back({name, filter, data});
    });
    return s;
  }

  // Keeps the clock in nanoseconds for NowNanos and now_ in whole seconds for the FreshVMTracker
  // calls below.
  void SetNanos(int64_t n) {
    nanos_ = n;
    now_ = n / kSec;
  }
  // Takes fractional seconds, so a gap such as 60.4 s or 0.3 s can be set.
  void Advance(double seconds) { SetNanos(nanos_ + int64_t(seconds * kSec)); }

  // A VM frame sampled by the agent at the panel's current time.
  agentwire::StatsRecord VMFrame(const std::string& vm, std::map<std::string, int64_t> values) {
    agentwire::StatsRecord f;
    f.TimeNanos = nanos_;
    for (auto& [field, v] : values) {
      agentwire::StatsRecord::Values* m = nullptr;
      // Finds the figure map whose wire key matches the field name; an unknown name fails the test
      // and is not set.
      for (const auto& k : agentwire::kFigureKeys<agentwire::StatsRecord::Values>)
        if (k.key == field) m = &(f.*k.member);
      EXPECT_NE(m, nullptr) << field;
      if (m) (*m)[vm] = v;
    }
    return f;
  }

  // Returns {0, false} when the entity has no hot file for the metric, which is how the tests show
  // that nothing was stored.
  std::pair<uint64_t, bool> HotSlot(Scope scope, const std::string& entity, Metric m, int64_t t) {
    auto r = store_->OpenReader(scope, entity, m, Tier::kHot);
    if (!r) return {0, false};
    return FileStore::ReadSlotForReader(&*r, format::PayloadWidth(m), t);
  }
  uint64_t Hot(Metric m, int64_t t, const std::string& vm = "web01") {
    auto [v, ok] = HotSlot(Scope::kVMs, vm, m, t);
    EXPECT_TRUE(ok) << format::String(m);
    return v;
  }
  // The sequence word of the hot slot of t, which every write advances: 0
  // while the slot was never written.
  uint64_t Seq(Metric m, int64_t t, const std::string& vm = "web01") {
    auto r = store_->OpenReader(Scope::kVMs, vm, m, Tier::kHot);
    EXPECT_TRUE(r) << format::String(m);
    if (!r) return ~uint64_t(0);
    // The first word of the slot that holds t is its sequence word.
    return format::Load64(r->data + SlotIDForUnix(r->header, t).slot * r->header.SlotStride);
  }
  // The metrics whose minute amounts are summed from counter differences; RAM is a level and is
  // left out.
  static constexpr Metric kAdded[] = {Metric::kCPU,   Metric::kBWRx,  Metric::kBWTx,  Metric::kPPSRx, Metric::kPPSTx,
                                      Metric::kDiskR, Metric::kDiskW, Metric::kIOPSR, Metric::kIOPSW};

  std::vector<Event> Events() {
    std::lock_guard lock(events_mu_);
    return events_;
  }
  // Gives -1 and fails the test when the name has no live cache entry.
  int64_t Field(const std::string& name, const char* key) {
    auto s = samples_->GetCachedStats(name);
    EXPECT_TRUE(s) << name;
    return s ? (*s).*Member(key) : -1;
  }
  // Any key other than the four listed maps to iopsR.
  static int64_t SubStat::*Member(const char* key) {
    std::string k = key;
    if (k == "cpu") return &SubStat::cpu;
    if (k == "ram") return &SubStat::ram;
    if (k == "ramBuffer") return &SubStat::ramBuffer;
    if (k == "bwRX") return &SubStat::BwRX;
    return &SubStat::iopsR;
  }

  std::atomic<int64_t> nanos_{0};
  std::unique_ptr<Samples> samples_;
  // "web01" has a 4096 MiB plan, "big" has a plan text that is not a number, and any other VM has
  // no row.
  std::vector<std::pair<std::string, std::string>> plan_rows_{{"web01", "4096"}, {"big", "unlimited"}};
  std::atomic<int> plan_queries_{0};
  bool plan_fails_ = false;
  std::mutex events_mu_;
  std::vector<Event> events_;
};

// VM "web01" on node "n1" sends two frames 60.4 seconds apart, and the test checks its rates, its
// stored minute and its events.
TEST_F(SamplesTest, RatesAndMinuteAmountsFromTwoFrames) {
  samples_->SendStats("web01", 100, VMFrame("web01", {{"BWrxB", 1000000}}), "n1");
  // The first frame has nothing to measure against: all rates 0, nothing
  // stored, but the live view and the event exist.
  auto first = samples_->GetCachedStats("web01");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->cpu, 0);
  EXPECT_EQ(first->BwRX, 0);
  EXPECT_FALSE(HotSlot(Scope::kVMs, "web01", Metric::kBWRx, kT0).second);
  ASSERT_EQ(Events().size(), 1u);

  Advance(60.4);
  samples_->SendStats("web01", 130, VMFrame("web01", {{"BWrxB", 1600000}}), "n1");
  auto s = samples_->GetCachedStats("web01");
  // The 600000 received bytes over the 60-second gap give 10000 bytes per second.
  EXPECT_EQ(s->BwRX, 10000);
  // The 30 CPU seconds over 60 seconds give 50.
  EXPECT_EQ(s->cpu, 50);
  EXPECT_EQ(s->ts, kT0 + 60);
  int64_t minute = kT0 + 60;
  // The stored amount is in KiB: 600000 / 1024 is 585.9, kept as 585.
  EXPECT_EQ(Hot(Metric::kBWRx, minute), 585u);
  EXPECT_EQ(Hot(Metric::kCPU, minute), 30u);
  // Metrics without traffic are not written.
  for (Metric m : kAdded) {
    if (m == Metric::kCPU || m == Metric::kBWRx) continue;
    EXPECT_EQ(Seq(m, minute), 0u) << format::String(m);
  }

  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].name, "vm_stats");
  EXPECT_EQ(events[1].filter, "web01");
  EXPECT_EQ(boost::json::serialize(events[1].data),
            R"({"a":"stat","vm":"web01","ts":1700000100,"cpu":50,"ram":0,"ramBuffer":0,"bwRX":10000,"bwTX":0,)"
            R"("ppsRX":0,"ppsTX":0,"diskR":0,"diskW":0,"iopsR":0,"iopsW":0})");

  // The stored minute also marks the VM as fresh for the compactor's tracker.
  auto fresh = FreshVMTracker([this] { return now_.load(); }).VMsWithFreshData();
  EXPECT_NE(std::find(fresh.begin(), fresh.end(), "web01"), fresh.end());
}

// Two frames one second apart set the CPU figure, and a third frame repeats the counter after a
// short or a long gap.
TEST_F(SamplesTest, CPUPercentWhenTheCounterDidNotMove) {
  struct Case {
    const char* name;
    double gap;
    int64_t want;
  };
  // Before each case the cached figure is 100 (one CPU second in one second).
  const Case cases[] = {{"5 s later keeps the figure", 5, 100}, {"30 s later drops it", 30, 0}};
  for (const auto& c : cases) {
    // A fresh instance per case, so the second case does not measure from the first case's frames.
    auto s = Make();
    s->SendStats("web01", 10, VMFrame("web01", {}), "n1");
    Advance(1);
    s->SendStats("web01", 11, VMFrame("web01", {}), "n1");
    ASSERT_EQ(s->GetCachedStats("web01")->cpu, 100) << c.name;
    Advance(c.gap);
    s->SendStats("web01", 11, VMFrame("web01", {}), "n1");
    EXPECT_EQ(s->GetCachedStats("web01")->cpu, c.want) << c.name;
  }
}

// 300 disk reads in 0.3 seconds give 300 per second and not 1000, because the gap is counted as
// one second.
TEST_F(SamplesTest, FramesUnderASecondApartCountOneSecond) {
  samples_->SendStats("web01", 0, VMFrame("web01", {{"DiskRi", 100}}), "n1");
  Advance(0.3);
  samples_->SendStats("web01", 0, VMFrame("web01", {{"DiskRi", 400}}), "n1");
  EXPECT_EQ(Field("web01", "iopsR"), 300);
}

// A counter that goes down is a reset; the frame still becomes the base for the next one.
TEST_F(SamplesTest, ACounterResetGivesNoRateAndTheNextFrameMeasuresFromIt) {
  samples_->SendStats("web01", 500, VMFrame("web01", {{"BWrxB", 5000000}, {"BWtxB", 7000}}), "n1");
  Advance(60);
  // Received bytes and CPU went down, sent bytes stood still: nothing to add,
  // so no slot of the minute is written.
  samples_->SendStats("web01", 3, VMFrame("web01", {{"BWrxB", 1000}, {"BWtxB", 7000}}), "n1");
  EXPECT_EQ(Field("web01", "bwRX"), 0);
  EXPECT_EQ(Field("web01", "cpu"), 0);
  for (Metric m : kAdded) EXPECT_EQ(Seq(m, kT0 + 60), 0u) << format::String(m);
  Advance(60);
  // Measured from the reset frame: 62440 - 1000 = 61440 bytes in 60 seconds is 1024 per second,
  // stored as 60 KiB, and CPU 9 - 3 = 6 seconds.
  samples_->SendStats("web01", 9, VMFrame("web01", {{"BWrxB", 62440}}), "n1");
  EXPECT_EQ(Field("web01", "bwRX"), 1024);
  EXPECT_EQ(Hot(Metric::kBWRx, kT0 + 120), 60u);
  EXPECT_EQ(Hot(Metric::kCPU, kT0 + 120), 6u);
}

// A VM's RAM figures are percents of its plan memory, truncated.
TEST_F(SamplesTest, MemoryPercentOfThePlan) {
  // 2 GiB of a 4096 MiB plan is 50; 400 MiB is 9.77, kept as 9.
  samples_->SendStats("web01", 1, VMFrame("web01", {{"RAM", 2147483648}, {"RAMBuffer", 419430400}}), "n1");
  EXPECT_EQ(Field("web01", "ram"), 50);
  EXPECT_EQ(Field("web01", "ramBuffer"), 9);
  // A fast-poll frame carries no memory: the last figures stay.
  Advance(5);
  samples_->SendStats("web01", 2, VMFrame("web01", {}), "n1");
  EXPECT_EQ(Field("web01", "ram"), 50);
  EXPECT_EQ(Field("web01", "ramBuffer"), 9);
  // The memory level is stored in KiB once there is a previous frame.
  Advance(55);
  samples_->SendStats("web01", 3, VMFrame("web01", {{"RAM", 1048576}}), "n1");
  // 1048576 bytes is 1024 KiB.
  EXPECT_EQ(Hot(Metric::kRAM, kT0 + 60), 1024u);

  // A plan text that is not a number, and a VM with no row, both give 0.
  samples_->SendStats("big", 1, VMFrame("big", {{"RAM", 2147483648}}), "n1");
  EXPECT_EQ(Field("big", "ram"), 0);
  samples_->SendStats("nobody", 1, VMFrame("nobody", {{"RAM", 2147483648}}), "n1");
  EXPECT_EQ(Field("nobody", "ram"), 0);
  // A single plan load served all three VMs.
  EXPECT_EQ(plan_queries_, 1);
}

// Plan rows are cached for kPlanMemoryTTL seconds, but a failed load is not cached.
TEST_F(SamplesTest, PlanMemoryIsLoadedOncePerFiveMinutesAndRetriedAfterAFailure) {
  plan_fails_ = true;
  base::CaptureLog(true);
  // The failed load gives 0 and a warning carrying the query's error.
  EXPECT_EQ(samples_->GetVMPlanMemory("web01"), 0);
  auto log = base::CapturedLog();
  base::CaptureLog(false);
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
    return l.find("Stats: [WARN] getVMPlanMemory failed to query: database is closed") != std::string::npos;
  }));
  plan_fails_ = false;
  // The load is tried again on the next call, not after the TTL.
  EXPECT_EQ(samples_->GetVMPlanMemory("web01"), 4096);
  EXPECT_EQ(plan_queries_, 2);
  plan_rows_ = {{"web01", "8192"}};
  Advance(299);
  // 299 seconds after the load the cached 4096 is still used, though the rows changed; at 300
  // seconds they are loaded again.
  EXPECT_EQ(samples_->GetVMPlanMemory("web01"), 4096);
  Advance(1);
  EXPECT_EQ(samples_->GetVMPlanMemory("web01"), 8192);
  EXPECT_EQ(plan_queries_, 3);
}

// Container figures may come under the instance name or the panel name, and are kept per (name,
// node) entity.
TEST_F(SamplesTest, ContainerCountersFromBothNamesGoToTheContainerScope) {
  agentwire::StatsRecord f;
  f.TimeNanos = nanos_;
  f.CPU["u3-shop"] = 10;
  f.RAM["shop"] = 3000000;
  f.BWtxB["u3-shop"] = 4096;
  f.BWtxB["shop"] = 999;  // the instance name wins
  auto c = RekeyStatsForContainer(f, "u3-shop", "shop");
  EXPECT_EQ(c.CPU, 10);
  EXPECT_EQ(c.RAM, 3000000);
  EXPECT_EQ(c.BWtxB, 4096);
  EXPECT_EQ(c.Time, kT0);
  // The first frame only sets the base, as with VMs.
  samples_->SendContainerStats("shop", "n1", c);

  Advance(60);
  f.TimeNanos = nanos_;
  f.CPU["u3-shop"] = 40;
  f.BWtxB["u3-shop"] = 4096 + 60 * 2048;
  samples_->SendContainerStats("shop", "n1", RekeyStatsForContainer(f, "u3-shop", "shop"));
  // Kept under the container's name and node: the same name on another
  // node, or a VM's, is another entity.
  auto s = samples_->GetCachedStats("shop@n1");
  ASSERT_TRUE(s);
  EXPECT_FALSE(samples_->GetCachedStats("shop"));
  // CPU 40 - 10 = 30 seconds in 60 seconds gives 50, and 122880 sent bytes give 2048 per second.
  EXPECT_EQ(s->cpu, 50);
  EXPECT_EQ(s->BwTX, 2048);
  EXPECT_EQ(s->ram, 3000000);  // bytes, not a percent
  // 122880 bytes is 120 KiB, stored under the "shop@n1" entity of the container scope only.
  EXPECT_EQ(HotSlot(Scope::kContainers, "shop@n1", Metric::kBWTx, kT0 + 60).first, 120u);
  EXPECT_FALSE(HotSlot(Scope::kContainers, "shop", Metric::kBWTx, kT0 + 60).second);
  EXPECT_FALSE(HotSlot(Scope::kVMs, "shop", Metric::kBWTx, kT0 + 60).second);
  // One event for the pages following the bare name, one for the stream
  // following this container; both name it as the browser knows it.
  auto events = Events();
  ASSERT_GE(events.size(), 2u);
  for (const auto* e : {&events[events.size() - 2], &events.back()}) {
    EXPECT_EQ(e->name, "container_stats");
    EXPECT_EQ(e->data.at("vm"), "shop");
  }
  EXPECT_EQ(events[events.size() - 2].filter, "shop");
  EXPECT_EQ(events.back().filter, "shop@n1");
  auto fresh = FreshVMTracker([this] { return now_.load(); }).ContainersWithFreshData();
  EXPECT_NE(std::find(fresh.begin(), fresh.end(), "shop@n1"), fresh.end());

  // The same name on another node keeps its own figures.
  samples_->SendContainerStats("shop", "n2", c);
  EXPECT_EQ(samples_->GetCachedStats("shop@n2")->cpu, 0);
  EXPECT_EQ(samples_->GetCachedStats("shop@n1")->cpu, 50);
}

// Frames that are not newer than the last one seen for the same node and name change nothing.
TEST_F(SamplesTest, AReplayedFrameIsIgnored) {
  agentwire::StatsRecord a = VMFrame("web01", {{"BWrxB", 0}});
  samples_->SendStats("web01", 0, a, "n1");
  Advance(60);
  agentwire::StatsRecord b = VMFrame("web01", {{"BWrxB", 61440}});
  samples_->SendStats("web01", 0, b, "n1");
  ASSERT_EQ(Hot(Metric::kBWRx, kT0 + 60), 60u);
  // The agent sends its spooled frames again after a reconnect.
  Advance(1);
  // Both frames are replays: the hot slot, the live entry and the event count stay as after b.
  samples_->SendStats("web01", 0, a, "n1");
  samples_->SendStats("web01", 0, b, "n1");
  EXPECT_EQ(Hot(Metric::kBWRx, kT0 + 60), 60u);
  EXPECT_EQ(samples_->GetCachedStats("web01")->ts, kT0 + 60);
  EXPECT_EQ(Field("web01", "bwRX"), 1024);
  EXPECT_EQ(Events().size(), 2u);
  // The same name on another node is its own sequence.
  samples_->SendStats("web01", 0, a, "n2");
  EXPECT_EQ(Events().size(), 3u);
}

TEST_F(SamplesTest, WithoutTheHookSamplesAreStillCached) {
  samples_->SetHook(nullptr);
  samples_->SendStats("web01", 1, VMFrame("web01", {}), "n1");
  EXPECT_TRUE(samples_->GetCachedStats("web01"));
  EXPECT_TRUE(Events().empty());
}

// Freeing a VM's files does not clear its previous counters, so the next frame still measures from
// the last one.
TEST_F(SamplesTest, FilesRemovedUnderTheStoreAreMadeAgain) {
  samples_->SendStats("web01", 0, VMFrame("web01", {}), "n1");
  Advance(60);
  samples_->SendStats("web01", 6, VMFrame("web01", {}), "n1");
  ASSERT_EQ(Hot(Metric::kCPU, kT0 + 60), 6u);
  // Deleting the VM frees its files; its next sample allocates them again.
  ASSERT_TRUE(store_->FreeVM("web01"));
  Advance(60);
  samples_->SendStats("web01", 12, VMFrame("web01", {}), "n1");
  // 12 - 6 = 6 CPU seconds land in the new minute of the newly allocated file.
  EXPECT_EQ(Hot(Metric::kCPU, kT0 + 120), 6u);
}

// DispatchFrame uses the node's members to send each VM's figures and each container's figures,
// renamed from the instance name, and returns how many names it dropped.
TEST_F(SamplesTest, AFrameSplitsIntoVMAndContainerSamples) {
  agentwire::StatsRecord f;
  f.TimeNanos = nanos_;
  f.CPU = {{"web01", 5}, {"u3-shop", 9}};
  f.RAM = {{"web01", 1048576}, {"u3-shop", 100}, {"u4-cache", 200}};
  NodeMembers n1;
  n1.vms = {"web01"};
  n1.containers.emplace("u3-shop", ContainerInfo{"shop", "u3-shop", "n1", "alice"});
  n1.containers.emplace("u4-cache", ContainerInfo{"cache", "u4-cache", "n1", "bob"});
  EXPECT_EQ(DispatchFrame(*samples_, f, "n1", n1), 0u);
  std::vector<std::string> got;
  for (const auto& e : Events()) got.push_back(e.name + " " + e.filter);
  std::sort(got.begin(), got.end());
  // Each container gives two events, one filtered by its bare name and one by its entity; the VM
  // gives one.
  EXPECT_EQ(got, (std::vector<std::string>{"container_stats cache", "container_stats cache@n1", "container_stats shop",
                                           "container_stats shop@n1", "vm_stats web01"}));
  EXPECT_EQ(Field("shop@n1", "ram"), 100);
  EXPECT_EQ(Field("cache@n1", "ram"), 200);
  EXPECT_FALSE(samples_->GetCachedStats("u3-shop"));
}

// An agent speaks for its own node only: names of another node's VM or
// container, and made-up ones, are dropped before any file is allocated.
TEST_F(SamplesTest, NamesNotOnTheSendingNodeAreDropped) {
  agentwire::StatsRecord f;
  f.TimeNanos = nanos_;
  // "other-vm", "u5-theirs" and "ghost" are not members of n1; with the 1500 invented names the
  // frame has 1503 names to drop.
  f.CPU = {{"web01", 5}, {"other-vm", 9999999900000}, {"u5-theirs", 7}};
  f.RAM = {{"web01", 1048576}, {"ghost", 300}};
  for (int i = 0; i < 1500; i++) f.CPU.emplace(fmt::format("invented{}", i), 1);
  NodeMembers n1;
  n1.vms = {"web01"};
  // The second frame is the one that writes the hot tier.
  EXPECT_EQ(DispatchFrame(*samples_, f, "n1", n1), 1503u);
  Advance(60);
  f.TimeNanos += 60'000'000'000;
  for (auto& [_, v] : f.CPU) v *= 2;
  EXPECT_EQ(DispatchFrame(*samples_, f, "n1", n1), 1503u);
  std::vector<std::string> got;
  for (const auto& e : Events()) got.push_back(e.name + " " + e.filter);
  EXPECT_EQ(got, (std::vector<std::string>{"vm_stats web01", "vm_stats web01"}));
  for (const char* name : {"other-vm", "u5-theirs", "ghost", "invented0"}) EXPECT_FALSE(samples_->GetCachedStats(name));
  std::vector<std::string> dirs;
  for (const auto& scope : {"vms", "containers"})
    if (std::filesystem::exists(dir_ + "/" + scope))
      for (const auto& e : std::filesystem::directory_iterator(dir_ + "/" + scope))
        dirs.push_back(e.path().filename().string());
  // Only web01's directory was made in either scope.
  EXPECT_EQ(dirs, std::vector<std::string>{"web01"});
}

// Writes, restores and inspects checkpoint files at the path that Make gives each instance.
class CheckpointTest : public SamplesTest {
 protected:
  std::string Path() { return dir_ + "/etc/stats_checkpoint.json"; }
  void Write(const std::string& text) {
    ASSERT_TRUE(samples_->EnsureCheckpointDir());
    ASSERT_TRUE(base::WriteFileAtomic(Path(), text, 0644));
  }
  // Returns the log lines written while restoring, and fails the test when the restore returns an
  // error.
  std::vector<std::string> Restore(Samples& s) {
    base::CaptureLog(true);
    auto st = s.RestoreCheckpoint();
    auto log = base::CapturedLog();
    base::CaptureLog(false);
    EXPECT_TRUE(st) << st.error().message();
    return log;
  }
  static bool Logged(const std::vector<std::string>& log, const std::string& text) {
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
};

// The counters and the live cache of one frame are saved, then restored into a new instance 60
// seconds later.
TEST_F(CheckpointTest, ARestartKeepsTheRates) {
  samples_->SendStats("web01", 100, VMFrame("web01", {{"BWrxB", 1000000}, {"RAM", 2147483648}}), "n1");
  ASSERT_TRUE(samples_->EnsureCheckpointDir());
  ASSERT_TRUE(samples_->SaveCheckpoint());
  // The checkpoint file is written with mode 0644.
  EXPECT_EQ(std::filesystem::status(Path()).permissions() & std::filesystem::perms::all, std::filesystem::perms(0644));

  Advance(60);
  auto restarted = Make();
  auto log = Restore(*restarted);
  // A restore removes the file after reading it.
  EXPECT_TRUE(Logged(log, "Stats: Restored checkpoint from 1m0s ago: 1 prev, 1 last")) << ::testing::PrintToString(log);
  EXPECT_FALSE(base::FileExists(Path()));
  // The restored live entry keeps the RAM figure, and the next frame keeps it too because it
  // carries no memory.
  EXPECT_EQ(restarted->GetCachedStats("web01")->ram, 50);
  restarted->SendStats("web01", 130, VMFrame("web01", {{"BWrxB", 1600000}}), "n1");
  EXPECT_EQ(restarted->GetCachedStats("web01")->BwRX, 10000);
  EXPECT_EQ(restarted->GetCachedStats("web01")->ram, 50);
  // The rate and the stored minute equal those of the same two frames without a restart.
  EXPECT_EQ(Hot(Metric::kBWRx, kT0 + 60), 585u);
  // Restored once only.
  EXPECT_FALSE(Logged(Restore(*Make()), "Restored"));
}

// A file older than kCheckpointMaxAge is dropped as a whole; inside a kept file, entries older
// than kCheckpointEntryMaxAge are dropped one by one.
TEST_F(CheckpointTest, OldEntriesAndOldOrBrokenFilesAreDropped) {
  auto stat = [](int64_t ts) { return fmt::format(R"({{"a":"stat","vm":"x","ts":{},"cpu":7}})", ts); };
  auto prev = [](int64_t ts) { return fmt::format(R"({{"ts":{},"cpu":1}})", ts); };
  int64_t now = kT0;
  // Saved 10 minutes ago, holding entries 14 and 16 minutes older than now.
  Write(fmt::format(R"({{"timestamp":{},"prev_stats":{{"n1:a":{},"n1:b":{}}},"last_stats":{{"a":{},"b":{}}}}})",
                    now - 600, prev(now - 840), prev(now - 960), stat(now - 840), stat(now - 960)));
  // The 840-second-old entries are within the 900-second limit and are kept; the 960-second-old
  // ones are not.
  auto s = Make();
  EXPECT_TRUE(Logged(Restore(*s), "Stats: Restored checkpoint from 10m0s ago: 1 prev, 1 last"));
  EXPECT_TRUE(s->GetCachedStats("a"));
  EXPECT_FALSE(s->GetCachedStats("b"));

  // 1801 seconds is over the 1800-second limit, so even the one-second-old entry is dropped and
  // the file is removed.
  Write(fmt::format(R"({{"timestamp":{},"prev_stats":{{}},"last_stats":{{"a":{}}}}})", now - 1801, stat(now - 1)));
  s = Make();
  EXPECT_TRUE(Logged(Restore(*s), "Stats: Checkpoint too old (30m1s), starting fresh"));
  EXPECT_FALSE(s->GetCachedStats("a"));
  EXPECT_FALSE(base::FileExists(Path()));

  // Text that is not JSON, a timestamp that is not a number, and a last_stats that is not an
  // object all give the same message, and the file is removed.
  for (const char* broken : {"{not json", R"({"timestamp":"soon"})", R"({"timestamp":1,"last_stats":[]})"}) {
    Write(broken);
    s = Make();
    EXPECT_TRUE(Logged(Restore(*s), "Stats: Failed to parse checkpoint, starting fresh")) << broken;
    EXPECT_FALSE(base::FileExists(Path())) << broken;
  }
  // No file at all is no error and logs nothing.
  EXPECT_TRUE(Restore(*Make()).empty());
}

// A checkpoint of counters without the agent's frame times (as saved before
// they were kept) restores them all the same: the first frame after the
// restart measures from them.
TEST_F(CheckpointTest, CountersWithoutFrameTimesAreRestored) {
  // The prev entry has only "ts", the panel's time in seconds, 60 seconds before the next frame.
  int64_t saved = kT0 - 60;
  Write(fmt::format(R"({{"timestamp":{0},"prev_stats":{{"n1:web01":{{"ts":{0},"cpu":100,"bwrx":1000000,"bwtx":0,)"
                    R"("ppsrx":0,"ppstx":0,"diskr":0,"diskw":0,"iopsr":0,"iopsw":0}}}},"last_stats":{{"web01":)"
                    R"({{"a":"stat","vm":"web01","ts":{0},"cpu":7,"ram":50,"ramBuffer":0,"bwRX":0,"bwTX":0,)"
                    R"("ppsRX":0,"ppsTX":0,"diskR":0,"diskW":0,"iopsR":0,"iopsW":0}}}}}})",
                    saved));
  auto s = Make();
  auto log = Restore(*s);
  EXPECT_TRUE(Logged(log, "Stats: Restored checkpoint from 1m0s ago: 1 prev, 1 last")) << ::testing::PrintToString(log);
  EXPECT_EQ(s->GetCachedStats("web01")->ram, 50);
  // The frame measures from the restored counters: 600000 bytes and 30 CPU seconds over 60 seconds
  // give 10000 and 50.
  s->SendStats("web01", 130, VMFrame("web01", {{"BWrxB", 1600000}}), "n1");
  EXPECT_EQ(s->GetCachedStats("web01")->BwRX, 10000);
  EXPECT_EQ(s->GetCachedStats("web01")->cpu, 50);
  // The next frame comes at kT0, so its amounts land in the minute kT0.
  EXPECT_EQ(Hot(Metric::kBWRx, kT0), 585u);
  EXPECT_EQ(Hot(Metric::kCPU, kT0), 30u);
}

// DurationString uses the largest unit that fits, then smaller ones, and keeps fractions only on
// the last unit.
TEST(DurationStringTest, Forms) {
  struct Case {
    int64_t nanos;
    const char* want;
  };
  // Zero is "0s"; under a second the unit is ms, with a fraction when needed; from a minute up the
  // seconds are always shown, as in "4m0s"; a negative duration has a leading minus.
  const Case cases[] = {{0, "0s"},
                        {350000000, "350ms"},
                        {1500000, "1.5ms"},
                        {3500000000, "3.5s"},
                        {240 * kSec, "4m0s"},
                        {1801 * kSec, "30m1s"},
                        {3723 * kSec + 500000000, "1h2m3.5s"},
                        {-2 * kSec, "-2s"}};
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.nanos), c.want) << c.nanos;
}

}  // namespace
}  // namespace stats
