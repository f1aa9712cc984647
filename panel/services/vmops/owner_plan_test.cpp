#include <fmt/format.h>
#include <gtest/gtest.h>

#include <tuple>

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
    // resA_x is an account of its own: its plans are not resA's.
    for (const char* u : {"alice", "bob", "resA", "resA_x", "resB"})
      ASSERT_NO_FATAL_FAILURE(AddRow("users", {{"username", u}}));
    ASSERT_NO_FATAL_FAILURE(AddRow("vm", {{"username", "web"},
                                          {"node", "n1"},
                                          {"owner", "alice"},
                                          {"plan", "small"},
                                          {"plan_memory", "512"},
                                          {"status", "running"},
                                          {"iso", "alice/a.iso"}}));
    for (const auto& [name, mem] : std::vector<std::pair<std::string, std::string>>{
             {"big", "8192"}, {"resA_big", "4096"}, {"resB_big", "2048"}, {"resA_x_big", "4096"}})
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

models::User Caller(std::string name, std::string level, bool create) {
  models::User u;
  u.Username = std::move(name);
  u.Level = std::move(level);
  u.CanCreate = create;
  return u;
}

const models::User kRoot = Caller("root", "admin", false);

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
  for (const auto& c : refused) EXPECT_EQ(ChangeOwner(c.vm, c.owner, kRoot).error().message(), c.want);
  ASSERT_TRUE(ChangeOwner(&vm, "bob", kRoot));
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
      {"resA_x_big", false, true, "resA", "you do not own that resource plan"},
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

// Who may give a VM to whom: an administrator to any account, anybody else
// only to an account it manages, itself; the account that takes the VM
// must have room for it. Nothing of which accounts exist shows through a
// refusal.
TEST_F(OwnerPlan, OnlyAnAccountsManagerGivesItAVMWithinItsLimits) {
  const models::User alice = Caller("alice", "reseller", true), bob = Caller("bob", "reseller", true),
                     plain = Caller("plain", "user", false);
  ASSERT_NO_FATAL_FAILURE(AddRow("users", {{"username", "plain"}}));
  const std::string denied = "you may not give a vm to that account";
  struct {
    const models::User& caller;
    std::string to, want;  // "" when moved
  } cases[] = {
      {alice, "bob", denied},
      {alice, "plain", denied},
      {alice, "carol", denied},
      {plain, "bob", denied},
      {bob, "plain", denied},
      // Taking a VM into one's own account, and an admin's move to anyone.
      {bob, "bob", ""},
      {kRoot, "plain", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller.Username + " to " + c.to);
    ASSERT_TRUE(db::Exec("UPDATE vm SET owner = 'alice' WHERE username = 'web'"));
    auto vm = LoadVM("web");
    auto r = ChangeOwner(&vm, c.to, c.caller);
    EXPECT_EQ(r ? "" : r.error().message(), c.want);
    if (!r) {
      EXPECT_TRUE(base::Is(r.error(), ErrOwnerNotManaged));
    }
    EXPECT_EQ(LoadVM("web").Owner, c.want.empty() ? c.to : "alice");
  }

  // bob holds one VM already and may hold one: web does not fit, nor does
  // its memory under a memory limit; an admin's move is bound by neither.
  ASSERT_NO_FATAL_FAILURE(AddRow("vm", {{"username", "db"}, {"node", "n1"}, {"owner", "bob"}, {"plan_memory", "512"}}));
  struct {
    const char *vms, *memory;
    std::string want;
  } limits[] = {
      {"1", "", "the owner's plan limit does not allow this: at most 1 VMs"},
      {"", "1023", "the owner's plan limit does not allow this: at most 1023 MB of memory"},
      {"2", "1024", ""},
  };
  for (const auto& c : limits) {
    SCOPED_TRACE(fmt::format("{} {}", c.vms, c.memory));
    ASSERT_TRUE(db::Exec("UPDATE vm SET owner = 'alice' WHERE username = 'web'"));
    ASSERT_TRUE(
        db::Exec("UPDATE users SET plan_vm_limit = ?, plan_memory = ? WHERE username = 'bob'", c.vms, c.memory));
    auto vm = LoadVM("web");
    auto r = ChangeOwner(&vm, "bob", bob);
    EXPECT_EQ(r ? "" : r.error().message(), c.want);
    ASSERT_TRUE(db::Exec("UPDATE vm SET owner = 'alice' WHERE username = 'web'"));
    vm = LoadVM("web");
    EXPECT_TRUE(ChangeOwner(&vm, "bob", kRoot));
  }
}

// A reseller's plan change is bound by the VM owner's memory and disk
// limits, the VM's old plan given up for the new one; a change that takes
// no more leaves an account over its limit as it is; an admin is bound by
// none.
TEST_F(OwnerPlan, ChangePlanKeepsTheOwnersLimits) {
  ASSERT_NO_FATAL_FAILURE(AddRow(
      "vm",
      {{"username", "db"}, {"node", "n1"}, {"owner", "resA"}, {"plan_memory", "512"}, {"plan_disk_quota", "10"}}));
  ASSERT_NO_FATAL_FAILURE(AddRow(
      "vm",
      {{"username", "other"}, {"node", "n1"}, {"owner", "resA"}, {"plan_memory", "1024"}, {"plan_disk_quota", "10"}}));
  for (const auto& [name, mem, disk] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"resA_huge", "1048576", "2048"}, {"resA_tiny", "256", "5"}, {"resA_mid", "1024", "30"}})
    ASSERT_NO_FATAL_FAILURE(AddRow("plans", {{"name", name}, {"memory", mem}, {"disk_quota", disk}}));
  struct {
    const char *memory, *disk, *plan;
    std::string want;  // "" when changed
  } cases[] = {
      {"2048", "", "resA_huge", "the owner's plan limit does not allow this: at most 2048 MB of memory"},
      {"", "40", "resA_huge", "the owner's plan limit does not allow this: at most 40 GB of disk"},
      // 1024 of other's and 1024 in place of db's 512.
      {"2048", "", "resA_mid", ""},
      {"2047", "", "resA_mid", "the owner's plan limit does not allow this: at most 2047 MB of memory"},
      {"", "39", "resA_mid", "the owner's plan limit does not allow this: at most 39 GB of disk"},
      {"", "40", "resA_mid", ""},
      // Over its limit already: a smaller plan is still allowed.
      {"1000", "1", "resA_tiny", ""},
      {"unlimited", "unlimited", "resA_huge", ""},
  };
  const models::User resA = Caller("resA", "reseller", true);
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.memory, c.disk, c.plan));
    ASSERT_TRUE(
        db::Exec("UPDATE vm SET plan = 'small', plan_memory = '512', plan_disk_quota = '10' WHERE "
                 "username = 'db'"));
    ASSERT_TRUE(
        db::Exec("UPDATE users SET plan_memory = ?, plan_disk_quota = ? WHERE username = 'resA'", c.memory, c.disk));
    auto vm = LoadVM("db");
    auto r = ChangePlan(&vm, c.plan, false, true, "resA");
    EXPECT_EQ(r ? "" : r.error().message(), c.want);
    EXPECT_EQ(LoadVM("db").Plan, c.want.empty() ? c.plan : "small");
    if (!r) {
      EXPECT_TRUE(ChangePlan(&vm, c.plan, true, true, "root"));
    }
  }
}

}  // namespace
}  // namespace vmops
