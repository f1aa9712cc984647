/*
 * Tests LoadUser and LoadVM against a freshly reset panel database seeded with four accounts and
 * four VMs. SetUp configures the shared test environment, clears it and inserts the rows before
 * each test. The name web1 exists in both tables, and plain is both an account and a VM it owns,
 * so precedence and namesake rules can be checked. The LoadVM test is table driven: each case
 * loads the account first, then asks for a VM as that account.
 */
#include "panel/middleware/users.h"

#include <gtest/gtest.h>

#include "panel/db/db.h"
#include "tests/support/panel_env.h"

namespace middleware {
namespace {

class UsersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    support::PanelEnv::Get().Configure();
    support::PanelEnv::Get().Reset();
    // One account of each level: root is an admin, res a reseller with the create flag, and plain
    // and web1 are ordinary users without it.
    ASSERT_TRUE(db::Exec("INSERT INTO users (username, level, can_create_resources, email) VALUES "
                         "('root', 'admin', 0, 'r@x'), ('res', 'reseller', 1, ''), ('plain', 'user', 0, ''), "
                         "('web1', 'user', 0, '')"));
    // vm1 is suspended with a reason, a password and an e-mail, so those must carry into its login
    // account; web1 belongs to res and clashes with the panel account web1.
    ASSERT_TRUE(db::Exec("INSERT INTO vm (username, owner, password, email, login_status, suspended_reason) VALUES "
                         "('vm1', 'res', 'hash1', 'v@x', 'suspended', 'unpaid'), ('vm2', 'plain', '', '', '', ''), "
                         "('web1', 'res', '', '', '', ''), ('plain', 'plain', '', '', '', '')"));
  }
};

TEST_F(UsersTest, LoadUser) {
  auto admin = LoadUser("root");
  ASSERT_TRUE(admin && *admin);
  EXPECT_EQ((*admin)->Level, "admin");
  EXPECT_EQ((*admin)->Email, "r@x");

  auto vm = LoadUser("vm1");
  ASSERT_TRUE(vm && *vm);
  const auto& u = **vm;
  // A VM login account carries the vm row's id, not an account id.
  auto id = db::Get<int>("SELECT id FROM vm WHERE username = 'vm1'");
  EXPECT_EQ(u.ID, *id);
  EXPECT_EQ(u.Username, "vm1");
  EXPECT_EQ(u.Level, "vm");
  EXPECT_EQ(u.Password, "hash1");
  EXPECT_EQ(u.Email, "v@x");
  EXPECT_EQ(u.LoginStatus, "suspended");
  EXPECT_EQ(u.SuspendedReason, "unpaid");
  // Account-only columns stay at their zero values for a VM login.
  EXPECT_FALSE(u.CanCreate);
  EXPECT_EQ(u.Permissions, "");

  // A name in both tables is the panel account.
  auto both = LoadUser("web1");
  ASSERT_TRUE(both && *both);
  EXPECT_EQ((*both)->Level, "user");

  auto none = LoadUser("nobody");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(UsersTest, LoadUserDatabaseError) {
  // nobody is not in users, so the lookup goes on to the vm table; with that table renamed away
  // the query fails and must give an error, not an empty result.
  ASSERT_TRUE(db::Exec("ALTER TABLE vm RENAME TO vm_away"));
  auto r = LoadUser("nobody");
  ASSERT_TRUE(db::Exec("ALTER TABLE vm_away RENAME TO vm"));
  EXPECT_FALSE(r);
}

TEST_F(UsersTest, LoadVM) {
  // Expected reach: root reaches every existing VM, res only the VMs it owns, plain only its
  // namesake, and the login vm1 only itself.
  struct Case {
    const char* account;
    const char* vm;
    bool found;
  } cases[] = {
      {"root", "vm1", true},    {"root", "vm2", true},   {"root", "gone", false},
      {"res", "vm1", true},     {"res", "vm2", false},   {"res", "web1", true},
      {"plain", "vm2", false},  // owned, but a user without create rights reaches only its namesake
      {"plain", "plain", true}, {"vm1", "vm1", true},    {"vm1", "vm2", false},
      // A panel account named like another account's VM does not get it.
      {"web1", "web1", false},
  };
  for (const auto& c : cases) {
    auto user = LoadUser(c.account);
    ASSERT_TRUE(user && *user) << c.account;
    auto vm = LoadVM(c.vm, **user);
    // A missing or out-of-reach VM is none rather than an error, so every case must succeed.
    ASSERT_TRUE(vm) << c.account << " " << c.vm;
    EXPECT_EQ(vm->has_value(), c.found) << c.account << " " << c.vm;
    if (*vm) {
      EXPECT_EQ((*vm)->Username, c.vm);
    }
  }
}

}  // namespace
}  // namespace middleware
