#include <gtest/gtest.h>

#include "panel/services/vmops/fixture_test.h"
#include "panel/services/vmops/vmops.h"

namespace vmops {
namespace {

using namespace testing;

auto* env = ::testing::AddGlobalTestEnvironment(new Env);

class OwnerPlan : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ClearTables());
    for (const char* u : {"alice", "bob"}) ASSERT_NO_FATAL_FAILURE(AddRow("users", {{"username", u}}));
    ASSERT_NO_FATAL_FAILURE(AddRow("vm", {{"username", "web"},
                                          {"node", "n1"},
                                          {"owner", "alice"},
                                          {"plan", "small"},
                                          {"plan_memory", "512"},
                                          {"status", "running"},
                                          {"iso", "alice/a.iso"}}));
    for (const auto& [name, mem] : std::vector<std::pair<std::string, std::string>>{
             {"big", "8192"}, {"resA_big", "4096"}, {"resB_big", "2048"}})
      ASSERT_NO_FATAL_FAILURE(AddRow("plans", {{"name", name},
                                               {"memory", mem},
                                               {"disk_quota", "40"},
                                               {"bandwidth", "1000"},
                                               {"cpu_num", "4"},
                                               {"cpu_clock", "2000"},
                                               {"port_speed", "100MB"},
                                               {"disk_speed", "200"},
                                               {"disk_iops", "3000"}}));
  }
};

TEST_F(OwnerPlan, ChangeOwner) {
  auto vm = LoadVM("web");
  struct {
    const models::VM* vm;
    std::string owner, want;
  } refused[] = {
      {nullptr, "bob", "vm not found"},
      {&vm, "", "vm not found"},
      {&vm, "alice", "owner is already set to the requested value"},
      {&vm, "carol", "username does not exist"},
  };
  for (const auto& c : refused) EXPECT_EQ(ChangeOwner(c.vm, c.owner).error().message(), c.want);
  ASSERT_TRUE(ChangeOwner(&vm, "bob"));
  EXPECT_EQ(LoadVM("web").Owner, "bob");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs_vmaction WHERE action = ?", "Owner changed from alice to bob"), 1);
}

TEST_F(OwnerPlan, ChangePlanCopiesTheLimitsForThoseWhoMayChoose) {
  auto vm = LoadVM("web");
  struct {
    std::string plan;
    bool admin, create;
    std::string caller, want;
  } refused[] = {
      {"", true, true, "root", "plan name is required"},
      {"none", true, true, "root", "plan not found"},
      {"resB_big", false, true, "resA", "you do not own that resource plan"},
      {"big", false, true, "resA", "you do not own that resource plan"},
      {"resA_big", false, true, "res", "you do not own that resource plan"},
      // Without the right to create resources nobody but an admin picks
      // a plan, not even one named after the caller.
      {"resA_big", false, false, "resA", "you may not choose a resource plan"},
      {"big", false, false, "alice", "you may not choose a resource plan"},
  };
  for (const auto& c : refused) {
    auto r = ChangePlan(&vm, c.plan, c.admin, c.create, c.caller);
    ASSERT_FALSE(r) << c.plan;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(LoadVM("web").Plan, "small");

  ASSERT_TRUE(ChangePlan(&vm, "resA_big", false, true, "resA"));
  const std::string limits =
      "SELECT plan || ' ' || plan_memory || ' ' || plan_disk_quota || ' ' || plan_bandwidth || ' ' || plan_cpu_num || "
      "' ' || plan_cpu_clock || ' ' || plan_port_speed || ' ' || plan_disk_speed || ' ' || plan_disk_iops || ' ' || "
      "status || ' ' || iso FROM vm WHERE username = ?";
  EXPECT_EQ(Cell(limits, "web"), "resA_big 4096 40 1000 4 2000 100MB 200 3000 running alice/a.iso");
  ASSERT_TRUE(ChangePlan(&vm, "resB_big", true, true, "root"));
  EXPECT_EQ(Cell("SELECT plan_memory FROM vm WHERE username = ?", "web"), "2048");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM logs_vmaction WHERE action LIKE ?", "Plan changed to res%_big"), 2);
}

}  // namespace
}  // namespace vmops
