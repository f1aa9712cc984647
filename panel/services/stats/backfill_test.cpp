/*
 * Tests BackfillPerScope against a small store, with one fake resolver serving as both the VM and
 * the container resolver. It also checks that the marker file is written only by
 * MarkScopeBackfillComplete.
 */
#include <fstream>
#include <map>

#include "panel/services/stats/compactor.h"
#include "panel/services/stats/compactor_fixture_test.h"
#include "panel/services/stats/store_fixture_test.h"

namespace stats {
namespace {

class BackfillTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    now_ = 1700000000;  // a multiple of 300
    store_ = MakeStore(30);  // a short window keeps the whole-window reads quick
    resolver_ = std::make_shared<FakeResolver>();
    compactor_ = std::make_unique<Compactor>(store_, std::make_shared<FakeSource>(), resolver_, resolver_,
                                             CompactorOptions{.clock = [this] { return now_.load(); }});
  }
  // Allocates the entity and writes one cold slot for it.
  void Cold(Scope scope, const std::string& e, Metric m, int64_t t, uint64_t v) {
    ASSERT_TRUE(store_->AllocateEntity(scope, e));
    ASSERT_TRUE(store_->WriteSlotToTier(scope, e, m, Tier::kCold, t, v));
  }
  // Answers 0, with a recorded failure, when the cold file cannot be opened.
  uint64_t ColdOf(Scope scope, const std::string& e, Metric m, int64_t t) {
    auto r = store_->OpenReader(scope, e, m, Tier::kCold);
    EXPECT_TRUE(r);
    return r ? FileStore::ReadSlotForReader(&*r, format::PayloadWidth(m), t).first : 0;
  }
  // A deadline thirty minutes off, which these runs never reach.
  Compactor::Backfill Run() { return compactor_->BackfillPerScope(std::chrono::steady_clock::now() + std::chrono::minutes(30)); }

  std::shared_ptr<FakeResolver> resolver_;
  std::unique_ptr<Compactor> compactor_;
};

TEST_F(BackfillTest, AnEmptyStoreWritesNothing) {
  Compactor::Backfill b = Run();
  EXPECT_TRUE(b.status);
  EXPECT_EQ(b.points, 0);
  // With no entity kept the run allocates nothing, so the data directory stays empty and the
  // marker is still missing.
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
  EXPECT_TRUE(*compactor_->ScopeBackfillRequired());
  ASSERT_TRUE(compactor_->MarkScopeBackfillComplete());
  EXPECT_FALSE(*compactor_->ScopeBackfillRequired());
  std::ifstream marker(dir_ + "/.scope-backfill-v1-complete");
  std::string text((std::istreambuf_iterator<char>(marker)), {});
  EXPECT_EQ(text, "complete\n");
}

TEST_F(BackfillTest, SumsVMsAndContainersIntoTheirNodeOwnerAndCluster) {
  int64_t t = now_ - 10 * 86400;  // cold for VMs too
  Cold(Scope::kVMs, "a", Metric::kCPU, t, 10);
  Cold(Scope::kVMs, "b", Metric::kCPU, t, 20);
  Cold(Scope::kContainers, "c", Metric::kCPU, t, 5);
  Cold(Scope::kVMs, "gone", Metric::kCPU, t, 1000);  // its row is gone: no node, no owner
  Cold(Scope::kVMs, "a", Metric::kBWRx, t, 4294967295u);
  Cold(Scope::kVMs, "b", Metric::kBWRx, t, 7);
  // Maps each name to its node and owner. c has no owner, and gone is absent, so gone adds to no
  // node, owner or cluster.
  resolver_->rows = {{"a", {"n1", "alice"}}, {"b", {"n1", "bob"}}, {"c", {"n1", ""}}};
  // A stale roll-up value elsewhere in the window is replaced by zero.
  Cold(Scope::kNodes, "n1", Metric::kCPU, t - 3000, 99);
  Compactor::Backfill b = Run();
  ASSERT_TRUE(b.status) << b.status.error().message();
  // Five non-zero points: three CPU values from a, b and c, and two received-bandwidth values from
  // a and b.
  EXPECT_EQ(b.points, 5);
  // 10 + 20 + 5 from a, b and c.
  EXPECT_EQ(ColdOf(Scope::kNodes, "n1", Metric::kCPU, t), 35u);
  EXPECT_EQ(ColdOf(Scope::kNodes, "n1", Metric::kCPU, t - 3000), 0u);
  EXPECT_EQ(ColdOf(Scope::kOwners, "alice", Metric::kCPU, t), 10u);
  EXPECT_EQ(ColdOf(Scope::kOwners, "bob", Metric::kCPU, t), 20u);
  EXPECT_EQ(ColdOf(Scope::kCluster, "", Metric::kCPU, t), 35u);
  // 4294967295 + 7 saturates at 4294967295.
  EXPECT_EQ(ColdOf(Scope::kNodes, "n1", Metric::kBWRx, t), 4294967295u);
  EXPECT_EQ(ColdOf(Scope::kCluster, "", Metric::kBWRx, t), 4294967295u);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/owners/gone"));
}

TEST_F(BackfillTest, ARunCutOffByItsDeadlineSaysSo) {
  Cold(Scope::kVMs, "a", Metric::kCPU, now_ - 86400 * 3, 10);
  resolver_->rows = {{"a", {"n1", "alice"}}};
  // A deadline already past fails the first check, before any read, so no point is counted.
  Compactor::Backfill b = compactor_->BackfillPerScope(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_FALSE(b.status);
  EXPECT_EQ(b.points, 0);
  EXPECT_TRUE(*compactor_->ScopeBackfillRequired());
}

}  // namespace
}  // namespace stats
