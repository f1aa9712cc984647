#include "pkg/crypto/password.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

size_t Count(const std::string& s, std::string_view set) {
  return std::count_if(s.begin(), s.end(), [&](char c) { return set.find(c) != std::string_view::npos; });
}

TEST(GeneratePasswordTest, MakeUpIsExact) {
  struct Case {
    size_t length, digits, symbols;
    bool no_upper, allow_repeat;
  } cases[] = {{32, 10, 0, false, false}, {16, 10, 0, false, true}, {12, 2, 3, true, false}, {64, 0, 0, false, true}};
  for (const auto& c : cases)
    for (int round = 0; round < 20; ++round) {
      auto p = crypto::GeneratePassword(c.length, c.digits, c.symbols, c.no_upper, c.allow_repeat);
      ASSERT_TRUE(p);
      EXPECT_EQ(p->size(), c.length);
      EXPECT_EQ(Count(*p, crypto::kPasswordDigits), c.digits) << *p;
      EXPECT_EQ(Count(*p, crypto::kPasswordSymbols), c.symbols) << *p;
      if (c.no_upper) {
        EXPECT_EQ(Count(*p, crypto::kPasswordUpper), 0u) << *p;
      }
      if (!c.allow_repeat) {
        EXPECT_EQ(std::set<char>(p->begin(), p->end()).size(), p->size()) << *p;
      }
    }
}

TEST(GeneratePasswordTest, DigitsAreNotAlwaysInOnePlace) {
  std::set<size_t> first_digit_at;
  for (int i = 0; i < 50; ++i)
    first_digit_at.insert(crypto::GeneratePassword(32, 10, 0, false, false)->find_first_of("0123456789"));
  EXPECT_GT(first_digit_at.size(), 3u);
}

TEST(GeneratePasswordTest, ImpossibleMakeUpsFail) {
  EXPECT_FALSE(crypto::GeneratePassword(5, 4, 2, false, true));
  EXPECT_FALSE(crypto::GeneratePassword(20, 11, 0, false, false));
  EXPECT_FALSE(crypto::GeneratePassword(30, 0, 0, true, false));  // 26 lower-case letters only
  EXPECT_TRUE(crypto::GeneratePassword(30, 0, 0, true, true));
}

}  // namespace
