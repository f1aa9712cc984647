// The account store's own rules: names, setting values, and the guard
// against two creations of one name at once.
#include "panel/services/users/users.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "panel/db/db.h"
#include "tests/support/panel_env.h"

namespace users {
namespace {

TEST(ValidateName, Table) {
  struct Case {
    std::string name;
    const base::Sentinel* err;  // null: accepted
  };
  const Case cases[] = {
      {"ab", nullptr},
      {"a", nullptr},
      {"Shop_1", nullptr},
      {"\xc3\xa9t\xc3\xa9", nullptr},             // letters outside ASCII
      {"x\xd9\xa3", nullptr},                      // an Arabic-Indic digit is a decimal digit
      {std::string(20, 'a'), nullptr},
      {"", &ErrInvalidName},
      {"1abc", &ErrInvalidName},
      {"_abc", &ErrInvalidName},
      {"a-b", &ErrInvalidName},
      {"a.b", &ErrInvalidName},
      {"a\xe2\x85\xa0", &ErrInvalidName},          // ROMAN NUMERAL ONE: a number, not a decimal digit
      {"ab\xff", &ErrInvalidName},                 // not UTF-8
      {"a\xc3", &ErrInvalidName},                  // cut-off sequence
      {std::string(21, 'a'), &ErrNameTooLong},
      {std::string(11, '\xd0') , &ErrInvalidName},  // 11 bytes, none of them a character
      {"Root", &ErrReservedName},
      {"BACKUP", &ErrReservedName},
      {"Demo", &ErrReservedName},
      {"vm", &ErrReservedName},
      {"BAC\xe2\x84\xaaUP", &ErrReservedName},      // KELVIN SIGN lower-cases to "k"
      {"\xc4\xb0RC", &ErrReservedName},             // I WITH DOT ABOVE lower-cases to "i"
      {"roots", nullptr},
  };
  for (const auto& c : cases) {
    auto st = ValidateName(c.name);
    if (!c.err)
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    else
      EXPECT_TRUE(!st && base::Is(st.error(), *c.err)) << c.name << ": " << (st ? "accepted" : st.error().message());
  }
}

TEST(ValidateSettingValue, Table) {
  struct Case {
    std::string key, value;
    bool ok;
  };
  const Case cases[] = {
      {"email", "", true},          {"permissions", "a,b", true},   {"level", "admin", true},
      {"level", "user", false},     {"allow_unowned_pools", "0", true}, {"allow_unowned_pools", "01", false},
      {"plan_memory", "unlimited", true}, {"plan_memory", "Unlimited", false}, {"plan_memory", "0", true},
      {"plan_memory", "10GB", true}, {"plan_memory", "+5", true},   {"plan_memory", "-0", true},
      {"plan_memory", "-1", false}, {"plan_memory", "abc", false},  {"plan_memory", "", false},
      {"plan_memory", "+", false},  {"plan_memory", "9223372036854775807", true},
      {"plan_memory", "9223372036854775808", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(ValidateSettingValue(c.key, c.value)), c.ok) << c.key << "=" << c.value;
}

TEST(AccountStore, ConcurrentCreationsOfOneName) {
  support::PanelEnv::Get();
  ASSERT_TRUE(db::Exec("DELETE FROM users WHERE username = 'racer'"));
  std::atomic<int> ok{0}, in_use{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++)
    threads.emplace_back([&] {
      auto st = AddWithOptions("racer", "", "");
      if (st)
        ++ok;
      else if (base::Is(st.error(), ErrNameInUse))
        ++in_use;
      else
        ADD_FAILURE() << st.error().message();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(in_use, 7);
  EXPECT_EQ(*db::Get<int64_t>("SELECT COUNT(*) FROM users WHERE username = 'racer'"), 1);
}

TEST(AccountStore, DatabaseErrorsCarryTheirContext) {
  support::PanelEnv::Get();
  ASSERT_TRUE(db::Exec("INSERT OR IGNORE INTO users (username, level) VALUES ('ctx1', 'reseller')"));
  // A trigger that fails the VM update: the failure names its step.
  ASSERT_TRUE(db::Exec("CREATE TRIGGER no_vm_update BEFORE UPDATE ON vm "
                       "BEGIN SELECT RAISE(ABORT, 'vm locked'); END"));
  ASSERT_TRUE(db::Exec("INSERT INTO vm (username, owner, login_status) VALUES ('ctxvm', 'ctx1', 'active')"));
  auto st = Suspend("ctx1", true);
  ASSERT_FALSE(st);
  ASSERT_TRUE(db::Exec("DROP TRIGGER no_vm_update"));
  EXPECT_EQ(st.error().message(), "users suspend: vms: vm locked");
}

}  // namespace
}  // namespace users
