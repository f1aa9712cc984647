/*
 * Tests LoginAttemptTracker on a fake clock. It covers the captcha rule at the run and window
 * boundaries, Reset of one address, and Cleanup's cutoff. It also covers the pruning thread's
 * start, repeated start and stop, and counting under concurrent callers.
 */
#include "panel/services/authops/tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "panel/services/authops/fake_clock_test.h"
#include "tests/support/support.h"

namespace authops {
namespace {

TEST(LoginAttemptTracker, CaptchaRuleOverTime) {
  struct Case {
    const char* name;
    std::vector<int64_t> failures_at;  // seconds after the start
    int64_t asked_at;
    bool required;
  };
  // A gap of exactly 900 s keeps the run, while 960 s restarts it. The captcha is still required
  // exactly 1800 s after the last failure and is gone at 1860 s.
  const Case cases[] = {
      {"one failure", {0}, 0, false},
      {"two failures within 15 minutes", {0, 60}, 60, true},
      {"second failure exactly 900 s later", {0, 900}, 900, true},
      {"16 minutes apart restart the run", {0, 960}, 960, false},
      {"third failure after a restarted run", {0, 960, 1000}, 1000, true},
      {"still required 30 minutes after the last failure", {0, 60}, 60 + 1800, true},
      {"31 minutes without failures", {0, 60}, 60 + 1860, false},
      {"never failed", {}, 0, false},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    // Each case gets a new tracker and clock, so no run carries over between cases.
    LoginAttemptTracker t(clock.Fn());
    const int64_t start = clock.now;
    for (int64_t at : c.failures_at) {
      clock.now = start + at;
      t.RecordFailure("192.0.2.1");
    }
    clock.now = start + c.asked_at;
    EXPECT_EQ(t.IsCaptchaRequired("192.0.2.1"), c.required) << c.name;
    EXPECT_FALSE(t.IsCaptchaRequired("192.0.2.2")) << c.name << ": another address is untouched";
  }
}

TEST(LoginAttemptTracker, ResetForgetsTheAddressOnly) {
  FakeClock clock;
  LoginAttemptTracker t(clock.Fn());
  // Two failures for each of two addresses, all at the same fake time, so both addresses need a
  // captcha.
  for (auto* a : {"192.0.2.1", "192.0.2.1", "2001:db8::1", "2001:db8::1"}) t.RecordFailure(a);
  ASSERT_TRUE(t.IsCaptchaRequired("192.0.2.1"));
  t.Reset("192.0.2.1");
  EXPECT_FALSE(t.IsCaptchaRequired("192.0.2.1"));
  EXPECT_TRUE(t.IsCaptchaRequired("2001:db8::1"));
  // After a reset the next failure starts a new run at one.
  t.RecordFailure("192.0.2.1");
  EXPECT_FALSE(t.IsCaptchaRequired("192.0.2.1"));
}

TEST(LoginAttemptTracker, CleanupDropsOnlyStaleEntries) {
  FakeClock clock;
  LoginAttemptTracker t(clock.Fn());
  t.RecordFailure("old");
  clock.now += 1000;
  t.RecordFailure("recent");
  // Cleanup drops entries more than kCaptchaWindow old, so the 1801 s entry goes and the 801 s
  // entry stays.
  clock.now += 801;  // "old" is 1801 s old, "recent" 801 s
  t.Cleanup();
  EXPECT_EQ(t.Size(), 1u);
  t.RecordFailure("old");
  EXPECT_FALSE(t.IsCaptchaRequired("old")) << "a pruned address starts again at one";
}

TEST(LoginAttemptTracker, PruningThreadRunsEachPeriodAndStops) {
  FakeClock clock;
  LoginAttemptTracker t(clock.Fn());
  t.Start(std::chrono::milliseconds(10));
  t.Start(std::chrono::milliseconds(10));  // a second start is a no-op
  t.RecordFailure("192.0.2.1");
  clock.now += 1801;
  // Once the entry is past the window, the thread drops it on a later 10 ms pass; the test waits
  // on the condition instead of sleeping a fixed time.
  support::WaitUntil([&] { return t.Size() == 0; });
  EXPECT_EQ(t.Size(), 0u);
  t.Stop();
  t.RecordFailure("192.0.2.1");
  clock.now += 1801;
  // Several periods pass, and with the thread stopped the stale entry must survive.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(t.Size(), 1u) << "no pruning after Stop";
}

TEST(LoginAttemptTracker, ConcurrentFailuresAreAllCounted) {
  FakeClock clock;
  LoginAttemptTracker t(clock.Fn());
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Each address gets 20 failures per thread, all at one unchanging time. Cleanup at that time
      // drops nothing, so afterwards all 50 addresses remain and each needs a captcha.
      for (int n = 0; n < 1000; ++n) {
        t.RecordFailure("addr-" + std::to_string(n % 50));
        (void)t.IsCaptchaRequired("addr-" + std::to_string((n + i) % 50));
        if (n % 97 == 0) t.Cleanup();
      }
    });
  // Clearing the vector joins every jthread before the checks.
  threads.clear();
  EXPECT_EQ(t.Size(), 50u);
  for (int n = 0; n < 50; ++n) EXPECT_TRUE(t.IsCaptchaRequired("addr-" + std::to_string(n)));
}

}  // namespace
}  // namespace authops
