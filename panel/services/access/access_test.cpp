/*
 * Tests the acl access rules against a fixed cast of accounts: an admin, two resellers, a plain
 * account and a VM login. The VM login's id, 7, equals the reseller's. Rules that need no database
 * are checked straight from case tables. The AccessDB fixture resets the panel environment and
 * seeds two vm rows before each test, for the rules that query: LoadVM, MaySeeAccount,
 * UsablePools, MayUsePool and MayUseNode. Every case carries a label or names that are streamed
 * into its failure message.
 */
#include "panel/services/access/access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "panel/db/db.h"
#include "tests/support/panel_env.h"

namespace acl {
namespace {

// Builds a test account from id, username, level and the CanCreate flag; every other field keeps
// its default.
models::User Account(int64_t id, std::string name, std::string level, bool create) {
  models::User u;
  u.ID = id;
  u.Username = std::move(name);
  u.Level = std::move(level);
  u.CanCreate = create;
  return u;
}

// The roles of the tables below. The VM login carries its VM's id, 7,
// which is also the id of the reseller's own account.
const models::User kAdmin = Account(1, "root", "admin", false);
const models::User kReseller = Account(7, "res", "reseller", true);
const models::User kOtherReseller = Account(8, "res2", "reseller", true);
const models::User kPlain = Account(9, "plain", "user", false);
// Shares id 7 with kReseller, so the cases below can show that a VM login's id is never taken for
// an account's id.
const models::User kVMLogin = Account(7, "vm1", "vm", false);

// Builds a VM with its own name in Username and the owning account's username in Owner; no other
// field is set.
models::VM VM(std::string name, std::string owner) {
  models::VM vm;
  vm.Username = std::move(name);
  vm.Owner = std::move(owner);
  return vm;
}

TEST(Access, VMs) {
  struct Case {
    const char* who;
    const models::User& user;
    models::VM vm;
    // reach and see differ in one case only: a plain account sees a VM named after it but owned by
    // another account, yet may not reach it.
    bool reach, see;
    bool devices;  // may attach and detach the VM's PCI devices
  } cases[] = {
      {"admin, anyone's VM", kAdmin, VM("vm1", "res"), true, true, true},
      {"reseller, own VM", kReseller, VM("vm1", "res"), true, true, true},
      {"reseller, another's VM", kOtherReseller, VM("vm1", "res"), false, false, false},
      {"reseller, VM of its name owned by another", kReseller, VM("res", "res2"), false, false, false},
      {"plain, own namesake", kPlain, VM("plain", "plain"), true, true, false},
      {"plain, owned VM of another name", kPlain, VM("vm2", "plain"), false, false, false},
      {"plain, namesake owned by another", kPlain, VM("plain", "res"), false, true, false},
      {"VM login, its VM", kVMLogin, VM("vm1", "res"), true, true, false},
      {"VM login, another VM", kVMLogin, VM("vm2", "res"), false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MayReachVM(c.user, c.vm), c.reach) << c.who;
    EXPECT_EQ(MaySeeVM(c.user, c.vm), c.see) << c.who;
    EXPECT_EQ(MayChangeVMDevices(c.user, c.vm), c.devices) << c.who;
    // A device the VM holds names it only to a caller who sees the VM.
    EXPECT_EQ(ShownDeviceHolder(c.user, c.vm), c.see ? c.vm.Username : std::string(kUnnamedHolder)) << c.who;
  }
}

// Admin gets an unfiltered scope, a reseller one filtered by owner, and any other login one
// filtered by VM name.
TEST(Access, VMScopes) {
  EXPECT_TRUE(VMScopeOf(kAdmin).all);
  auto res = VMScopeOf(kReseller);
  EXPECT_FALSE(res.all);
  EXPECT_EQ(res.owner, "res");
  EXPECT_EQ(res.username, "");
  // A plain account and a VM login both narrow to the single VM whose name is their own username,
  // with no owner filter.
  for (const auto* u : {&kPlain, &kVMLogin}) {
    auto s = VMScopeOf(*u);
    EXPECT_FALSE(s.all);
    EXPECT_EQ(s.owner, "");
    EXPECT_EQ(s.username, u->Username);
  }
}

TEST(Access, Containers) {
  struct Case {
    const char* who;
    const models::User& user;
    // The owning account's id of a container row; 0 stands for a row without owner.
    int64_t owner;
    bool reach;
  } cases[] = {
      {"admin", kAdmin, 7, true},
      {"owner", kReseller, 7, true},
      {"another account", kOtherReseller, 7, false},
      {"plain account, own", kPlain, 9, true},
      // The VM login's id is its VM's, never an account's.
      {"VM login whose id equals the owner's", kVMLogin, 7, false},
      {"VM login, a row without owner", kVMLogin, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(MayReachContainer(c.user, c.owner), c.reach) << c.who;
  // An admin gets no owner filter at all; an account gets its own id; a VM login gets 0 rather
  // than its id 7, so its id never selects the reseller's containers.
  EXPECT_EQ(ContainerOwnerOf(kAdmin), std::nullopt);
  EXPECT_EQ(ContainerOwnerOf(kReseller), 7);
  EXPECT_EQ(ContainerOwnerOf(kVMLogin), 0);
}

class AccessDB : public ::testing::Test {
 protected:
  // Reset runs before each test so rows from earlier tests are gone; then vm1 is seeded as owned
  // by res and plain as owned by plain, with empty text in the other columns.
  void SetUp() override {
    support::PanelEnv::Get().Configure();
    support::PanelEnv::Get().Reset();
    ASSERT_TRUE(
        db::Exec("INSERT INTO vm (username, owner, password, email, login_status, suspended_reason) VALUES "
                 "('vm1', 'res', '', '', '', ''), ('plain', 'plain', '', '', '', '')"));
  }
};

// The outer result reports database failure and the inner optional whether the VM was found; a
// refused VM comes back as an empty optional, the same as a name with no row.
TEST_F(AccessDB, LoadVMAnswersARefusalLikeAMissingVM) {
  struct Case {
    const models::User& user;
    const char* vm;
    bool found;
  } cases[] = {
      {kAdmin, "vm1", true},   {kAdmin, "gone", false}, {kReseller, "vm1", true}, {kOtherReseller, "vm1", false},
      {kPlain, "plain", true}, {kPlain, "vm1", false},  {kVMLogin, "vm1", true},  {kVMLogin, "plain", false},
  };
  for (const auto& c : cases) {
    auto vm = LoadVM(c.vm, c.user);
    ASSERT_TRUE(vm) << c.user.Username << " " << c.vm;
    EXPECT_EQ(vm->has_value(), c.found) << c.user.Username << " " << c.vm;
  }
}

TEST_F(AccessDB, LoadVMFailsWhenTheDatabaseDoes) {
  // Renaming the table makes any query on vm fail until it is renamed back.
  ASSERT_TRUE(db::Exec("ALTER TABLE vm RENAME TO vm_away"));
  auto r = LoadVM("vm1", kAdmin);
  auto skipped = LoadVM("vm1", kPlain);  // out of reach by name: no query
  // Renamed back before any ASSERT can end the test early, leaving the table away.
  ASSERT_TRUE(db::Exec("ALTER TABLE vm_away RENAME TO vm"));
  EXPECT_FALSE(r);
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(*skipped);
}

// With the seeded rows, an account other than admin sees its own page only while it owns a VM:
// res2 owns none and is refused; a VM login is refused the page of its VM's owner.
TEST_F(AccessDB, AccountPages) {
  struct Case {
    const models::User& user;
    const char* name;
    bool sees;
  } cases[] = {
      {kAdmin, "anybody", true}, {kReseller, "res", true},        {kReseller, "plain", false},
      {kPlain, "plain", true},   {kOtherReseller, "res2", false},  // owns no VM
      {kVMLogin, "res", false},
  };
  for (const auto& c : cases) {
    auto ok = MaySeeAccount(c.user, c.name);
    ASSERT_TRUE(ok) << c.user.Username << " " << c.name;
    EXPECT_EQ(*ok, c.sees) << c.user.Username << " " << c.name;
  }
}

// Needs no database: a reseller manages only itself, not its users or an empty name; a plain
// account manages only itself.
TEST(Access, Accounts) {
  struct Case {
    const models::User& user;
    const char* name;
    bool manages;
  } cases[] = {
      {kAdmin, "res", true},      {kAdmin, "plain", true},     {kReseller, "res", true},
      {kReseller, "res2", false}, {kReseller, "plain", false}, {kReseller, "", false},
      {kPlain, "plain", true},    {kPlain, "res", false},      {kVMLogin, "res", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MayManageAccount(c.user, c.name), c.manages) << c.user.Username << " " << c.name;
}

// Each role against the nodes of every kind of pool: its own, another
// account's, one without owner (open to an account that allows unowned
// pools), and a node in no pool. The pool list shows exactly the pools a
// role may place on.
TEST_F(AccessDB, ServerPoolsBoundWherePlacingGoes) {
  // Both tables are emptied so only the pools and nodes inserted below exist.
  for (const char* t : {"server_pools", "nodes"}) ASSERT_TRUE(db::Exec(std::string("DELETE FROM ") + t));
  // 'open' has a NULL owner and 'blank' an empty one; the cases treat both as unowned.
  ASSERT_TRUE(
      db::Exec("INSERT INTO server_pools (name, owner) VALUES ('pool1', 'res'), ('pool2', 'res2'), "
               "('open', NULL), ('blank', '')"));
  // node4 has an empty pool, which counts as no pool; no node has id 6.
  ASSERT_TRUE(
      db::Exec("INSERT INTO nodes (id, hostname, pool) VALUES (1, 'node1', 'pool1'), (2, 'node2', 'pool2'), "
               "(3, 'node3', 'open'), (4, 'node4', ''), (5, 'node5', 'blank')"));
  // Two copies of kOtherReseller that differ only in AllowUnownedPools.
  models::User open_reseller = kOtherReseller;
  open_reseller.AllowUnownedPools = 1;
  models::User closed_reseller = kOtherReseller;
  closed_reseller.AllowUnownedPools = 0;
  struct Case {
    const char* who;
    const models::User& user;
    // In name order, as the admin's list shows.
    std::vector<std::string> pools;  // the list, and the pools of the nodes it may use
    bool pool_less;                  // also node4, in no pool
  } cases[] = {
      {"admin", kAdmin, {"blank", "open", "pool1", "pool2"}, true},
      {"reseller", kReseller, {"pool1"}, false},
      {"reseller allowing unowned pools", open_reseller, {"blank", "open", "pool2"}, false},
      {"reseller not allowing them", closed_reseller, {"pool2"}, false},
      {"plain account", kPlain, {}, false},
      {"VM login", kVMLogin, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    auto listed = UsablePools(c.user);
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    for (const auto& p : *listed) names.push_back(p.Name);
    EXPECT_EQ(names, c.pools);
    const std::pair<int64_t, std::string> nodes[] = {{1, "pool1"}, {2, "pool2"}, {3, "open"}, {4, ""}, {5, "blank"}};
    for (const auto& [id, pool] : nodes) {
      // A node in a pool is usable exactly when its pool is listed; a pool-less node follows
      // pool_less. Example: closed_reseller and node3 in 'open', which is not in {pool2}, so both
      // checks must be false.
      const bool want = pool.empty() ? c.pool_less : std::ranges::find(c.pools, pool) != c.pools.end();
      auto by_pool = MayUsePool(c.user, pool);
      ASSERT_TRUE(by_pool) << pool;
      EXPECT_EQ(*by_pool, want) << "pool " << pool;
      auto by_node = MayUseNode(c.user, id);
      ASSERT_TRUE(by_node) << id;
      EXPECT_EQ(*by_node, want) << "node " << id;
    }
    // A node id with no row is answered false, not as an error.
    auto missing = MayUseNode(c.user, 6);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
  }
}

}  // namespace
}  // namespace acl
