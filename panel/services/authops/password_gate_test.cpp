#include "panel/services/authops/password_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace authops {
namespace {

TEST(PasswordCheckGate, NeverMoreThanTheLimitAtOnce) {
  PasswordCheckGate gate(3);
  std::atomic<int> running{0}, peak{0}, done{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 24; ++i)
      threads.emplace_back([&] {
        PasswordCheckSlot slot(gate);
        const int now = ++running;
        int p = peak.load();
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --running;
        ++done;
      });
  }
  EXPECT_EQ(done, 24);
  EXPECT_EQ(peak, 3);
  EXPECT_EQ(gate.in_use(), 0);
}

TEST(PasswordCheckGate, DefaultsStayWithinMemoryBudget) {
  EXPECT_GE(DefaultPasswordCheckLimit(), 2);
  EXPECT_LE(DefaultPasswordCheckLimit(), 16);
  EXPECT_EQ(PasswordChecks().limit(), DefaultPasswordCheckLimit());
  EXPECT_EQ(PasswordCheckGate(0).limit(), 1) << "a zero limit would block every login";
}

}  // namespace
}  // namespace authops
