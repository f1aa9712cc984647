/*
 * Drives single compactor cycles against a real store at a fixed clock of 1700000100. Tests write
 * hot minutes of the bucket just ended and read back the cold slot at kB − 300. FakeSource names
 * the fresh entities, and one FakeResolver serves as both VM and container resolver, so each
 * test's rows give the node and owner. A second store from MakeStore writes beside the compactor
 * as another process would. The last test runs the background loop itself with a one-second
 * period.
 */
#include "panel/services/stats/compactor.h"
#include "panel/services/stats/compactor_fixture_test.h"

#include <fstream>
#include <map>
#include <thread>

#include "panel/services/stats/store_fixture_test.h"

namespace stats {
namespace {

class CompactorTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    now_ = 1700000100;  // the cycle compacts [1699999800, 1700000100)
    source_ = std::make_shared<FakeSource>();
    resolver_ = std::make_shared<FakeResolver>();
    // The same resolver is passed for VMs and for containers, so container rows resolve too.
    compactor_ = std::make_unique<Compactor>(store_, source_, resolver_, resolver_,
                                             CompactorOptions{.clock = [this] { return now_.load(); }});
  }
  // Minute i goes to kB − 300 + 60·i through AddSlotToTier, or through another store when one is
  // given. Up to five values fill the compacted bucket.
  void Minutes(Scope scope, const std::string& e, Metric m, std::vector<uint64_t> v, FileStore* via = nullptr) {
    ASSERT_TRUE(store_->AllocateEntity(scope, e));
    for (size_t i = 0; i < v.size(); ++i)
      ASSERT_TRUE((via ? via : store_.get())->AddSlotToTier(scope, e, m, Tier::kHot, kB - 300 + 60 * int64_t(i), v[i]));
  }
  std::pair<uint64_t, bool> Cold(Scope scope, const std::string& e, Metric m) {
    auto r = store_->OpenReader(scope, e, m, Tier::kCold);
    if (!r) return {0, false};
    // Answers the value and whether the slot holds one; a file that cannot be opened reads as 0,
    // false.
    return FileStore::ReadSlotForReader(&*r, format::PayloadWidth(m), kB - 300);
  }
  Compactor::Cycle Run() { return compactor_->RunOnce(std::chrono::steady_clock::now() + std::chrono::minutes(4)); }

  static constexpr int64_t kB = 1700000100;
  std::shared_ptr<FakeSource> source_;
  std::shared_ptr<FakeResolver> resolver_;
  std::unique_ptr<Compactor> compactor_;
};

TEST_F(CompactorTest, NothingFreshWritesNothing) {
  Compactor::Cycle c = Run();
  EXPECT_EQ(c.compacted, 0);
  EXPECT_TRUE(c.status);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/cluster"));
}

TEST_F(CompactorTest, RollsSumsUpToNodeOwnerAndCluster) {
  Minutes(Scope::kVMs, "a", Metric::kCPU, {10, 10, 10});
  Minutes(Scope::kVMs, "b", Metric::kCPU, {2, 2, 2, 2, 4});
  Minutes(Scope::kContainers, "c", Metric::kCPU, {1});
  resolver_->rows = {{"a", {"n1", "alice"}}, {"b", {"n1", ""}}, {"c", {"", "alice"}}};
  source_->vms = {"a", "b"};
  source_->containers = {"c"};
  // Leftovers from an earlier cycle in the roll-up slots are replaced.
  ASSERT_TRUE(store_->AllocateEntity(Scope::kNodes, "n1"));
  // The 999 is written through a separate store as an earlier cycle's leftover; the cycle's first
  // write to the slot replaces it.
  ASSERT_TRUE(MakeStore()->WriteSlotToTier(Scope::kNodes, "n1", Metric::kCPU, Tier::kCold, kB - 300, 999));
  Compactor::Cycle c = Run();
  // a = 30 and b = 2 + 2 + 2 + 2 + 4 = 12, with c = 1. n1 = a + b = 42, since c has no node. alice
  // = a + c = 31, and the cluster = 43.
  EXPECT_EQ(c.compacted, 3);
  EXPECT_EQ(Cold(Scope::kVMs, "a", Metric::kCPU).first, 30u);
  EXPECT_EQ(Cold(Scope::kVMs, "b", Metric::kCPU).first, 12u);
  EXPECT_EQ(Cold(Scope::kContainers, "c", Metric::kCPU).first, 1u);
  EXPECT_EQ(Cold(Scope::kNodes, "n1", Metric::kCPU).first, 42u);
  EXPECT_EQ(Cold(Scope::kOwners, "alice", Metric::kCPU).first, 31u);  // a's NULL-owner neighbour b is not in it
  EXPECT_EQ(Cold(Scope::kCluster, "", Metric::kCPU).first, 43u);
  // A second cycle of the same bucket starts the roll-ups afresh.
  EXPECT_EQ(Run().compacted, 3);
  // Each RunOnce starts a new Done set, so the cluster slot is reset to 43 rather than raised to
  // 86.
  EXPECT_EQ(Cold(Scope::kCluster, "", Metric::kCPU).first, 43u);
}

TEST_F(CompactorTest, CapsSumsAndCountsUnclaimedMinutesAsZero) {
  uint64_t m = 4294967295u;
  // Five minutes at the 32-bit maximum exceed what bw.rx can store, so the cold value is capped at
  // that maximum.
  Minutes(Scope::kVMs, "a", Metric::kBWRx, {m, m, m, m, m});
  // Minutes another process wrote (say, before a restart, or one ring
  // earlier) are not this bucket's.
  auto other = MakeStore();
  Minutes(Scope::kVMs, "a", Metric::kBWTx, {7, 7, 7, 7, 7}, other.get());
  // Only these minutes belong to this process, so the cold value is 3, not 35 + 3 = 38.
  Minutes(Scope::kVMs, "a", Metric::kBWTx, {0, 0, 3});
  source_->vms = {"a"};
  EXPECT_EQ(Run().compacted, 1);
  EXPECT_EQ(Cold(Scope::kVMs, "a", Metric::kBWRx).first, m);
  EXPECT_EQ(Cold(Scope::kCluster, "", Metric::kBWRx).first, m);
  EXPECT_EQ(Cold(Scope::kVMs, "a", Metric::kBWTx).first, 3u);
  // The resolver has no row for a, so neither a node nor an owner folder is made.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/nodes"));
}

TEST_F(CompactorTest, SkipsAMetricWithAMinuteBeingWrittenAndStopsAtTheDeadline) {
  Minutes(Scope::kVMs, "a", Metric::kRAM, {5, 5, 5, 5, 5});
  ASSERT_TRUE(store_->WriteSlotToTier(Scope::kVMs, "a", Metric::kRAM, Tier::kCold, kB - 300, 77));
  auto r = store_->OpenReader(Scope::kVMs, "a", Metric::kRAM, Tier::kHot);
  uint64_t slot = SlotIDForUnix(r->header, kB - 120).slot;
  // Writing into the hot slot of the minute at kB − 120 leaves that minute being written, so the
  // store gives no sum for this metric.
  std::string hot = *store_->Path(Scope::kVMs, "a", Metric::kRAM, Tier::kHot);
  {
    std::fstream f(hot, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(64 + slot * 16 + 7));
    f.put(char(0x80));
  }
  source_->vms = {"a"};
  // The skipped metric still leaves the entity counted, and the cold slot keeps its 77.
  EXPECT_EQ(Run().compacted, 1);
  EXPECT_EQ(Cold(Scope::kVMs, "a", Metric::kRAM).first, 77u);
  // A deadline that has already passed stops the cycle before its first entity, with an error.
  Compactor::Cycle late = compactor_->RunOnce(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(late.compacted, 0);
  EXPECT_FALSE(late.status);
}

TEST_F(CompactorTest, TheLoopRunsEveryPeriodUntilStopped) {
  Minutes(Scope::kVMs, "a", Metric::kCPU, {4});
  source_->vms = {"a"};
  // A null container resolver is accepted, and the loop's first cycle runs one 1 s period after
  // Start.
  Compactor loop(store_, source_, resolver_, nullptr,
                 CompactorOptions{.period = std::chrono::seconds(1), .clock = [this] { return now_.load(); }});
  loop.Start();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls for up to 60 s, because the cycle runs on the loop's own thread.
  while (Cold(Scope::kVMs, "a", Metric::kCPU).first != 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Cold(Scope::kVMs, "a", Metric::kCPU).first, 4u);
  // Stop requests the stop and joins, letting any cycle under way finish first.
  loop.Stop();
}

}  // namespace
}  // namespace stats
