/*
 * Drives SecondFactorGuard on a fake clock. The first test walks the waits through the free tries
 * and the doubling up to the ceiling, then checks the per-account and per-address holds and the
 * forgetting after an hour. The second checks that an accepted step clears the failures and can be
 * neither reused nor undercut.
 */
#include "panel/services/authops/second_factor.h"

#include <gtest/gtest.h>

#include "panel/services/authops/fake_clock_test.h"

namespace authops {
namespace {

TEST(SecondFactorGuard, WaitsGrowPastTheFreeTriesAndAreForgotten) {
  FakeClock clock;
  SecondFactorGuard g(clock.Fn());
  for (int i = 0; i < kFreeCodeFailures; ++i) {
    EXPECT_EQ(g.RetryAfter("ann", "a1"), 0) << i;
    g.RecordFailure("ann", "a1");
  }
  EXPECT_EQ(g.RetryAfter("ann", "a1"), 0) << "the free tries cost nothing";
  // Each failure past them doubles the wait, up to the ceiling.
  int64_t want = kFirstCodeWait;
  // Eight failures past the free ones give waits of 30, 60, 120, 240 and 480 s, then 900 s three
  // times; each wait is checked one second before its end and at its end.
  for (int i = 0; i < 8; ++i) {
    g.RecordFailure("ann", "a1");
    EXPECT_EQ(g.RetryAfter("ann", "a1"), want) << i;
    clock.now += want - 1;
    EXPECT_EQ(g.RetryAfter("ann", "a1"), 1) << i;
    clock.now += 1;
    EXPECT_EQ(g.RetryAfter("ann", "a1"), 0) << i;
    want = std::min(want * 2, kMaxCodeWait);
  }
  // The account and the address are each held, whoever and wherever from.
  g.RecordFailure("ann", "a1");
  EXPECT_GT(g.RetryAfter("ann", "a2"), 0);
  EXPECT_GT(g.RetryAfter("bob", "a1"), 0);
  EXPECT_EQ(g.RetryAfter("bob", "a2"), 0);
  // An hour without failures forgets them.
  clock.now += kCodeFailureMemory + 1;
  EXPECT_EQ(g.RetryAfter("ann", "a1"), 0);
  g.RecordFailure("ann", "a1");
  EXPECT_EQ(g.RetryAfter("ann", "a1"), 0) << "the count started again";
}

TEST(SecondFactorGuard, AcceptedStepsAreSpentAndClearTheFailures) {
  FakeClock clock;
  SecondFactorGuard g(clock.Fn());
  // kFreeCodeFailures + 1 failures, one past the free tries, so a wait is due.
  for (int i = 0; i <= kFreeCodeFailures; ++i) g.RecordFailure("ann", "a1");
  ASSERT_GT(g.RetryAfter("ann", "a1"), 0);
  EXPECT_TRUE(g.Accept("ann", "a1", 100));
  EXPECT_EQ(g.RetryAfter("ann", "a1"), 0);
  EXPECT_FALSE(g.Accept("ann", "a1", 100)) << "the same code again";
  // Refused even from another address, because the last step is kept per account.
  EXPECT_FALSE(g.Accept("ann", "a2", 99)) << "a code of an earlier step";
  EXPECT_TRUE(g.Accept("ann", "a1", 101));
  EXPECT_TRUE(g.Accept("bob", "a1", 100)) << "steps are per account";
}

}  // namespace
}  // namespace authops
