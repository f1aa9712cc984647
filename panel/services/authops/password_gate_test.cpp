/*
 * Tests the bound on concurrent password-hash checks. The first test runs 24 threads through a
 * gate of three places and records the most that were inside at once. The second pins the default
 * limit and the clamp of a zero limit. The third fills the process-wide gate and shows that a hash
 * check blocks until a place is released, while a check of the older SHA-256 hex form needs no
 * place.
 */
#include "panel/services/authops/password_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "panel/services/secrets.h"

namespace authops {
namespace {

TEST(PasswordCheckGate, NeverMoreThanTheLimitAtOnce) {
  PasswordCheckGate gate(3);
  std::atomic<int> running{0}, peak{0}, done{0};
  {
    // The vector's jthreads join when it is destroyed at the end of this inner scope, so the
    // expectations below see every thread finished.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 24; ++i)
      threads.emplace_back([&] {
        PasswordCheckSlot slot(gate);
        const int now = ++running;
        int p = peak.load();
        // Raises peak to now unless another thread has already stored a higher value;
        // compare_exchange_weak reloads p when it fails, and it may fail spuriously, hence the
        // loop.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        // Holding the place a while lets the other threads pile up against the gate, so the peak
        // can reach the limit of 3.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --running;
        ++done;
      });
  }
  EXPECT_EQ(done, 24);
  EXPECT_EQ(peak, 3);
  EXPECT_EQ(gate.InUse(), 0);
}

TEST(PasswordCheckGate, DefaultsStayWithinMemoryBudget) {
  EXPECT_GE(DefaultPasswordCheckLimit(), 2);
  EXPECT_LE(DefaultPasswordCheckLimit(), 16);
  EXPECT_EQ(GetPasswordChecks().Limit(), DefaultPasswordCheckLimit());
  EXPECT_EQ(PasswordCheckGate(0).Limit(), 1) << "a zero limit would block every login";
}

TEST(VerifyPasswordBounded, HashesWaitForAPlaceOlderFormsDoNot) {
  const std::string hash = services::HashPassword("s3cret");
  const std::string sha = "1ec1c26b50d5d3c58d9583181af8076655fe00756bf7285940ba3670f99fcba0";  // sha256("s3cret")
  EXPECT_TRUE(VerifyPasswordBounded("s3cret", hash));
  EXPECT_FALSE(VerifyPasswordBounded("wrong", hash));
  EXPECT_TRUE(VerifyPasswordBounded("s3cret", sha));

  // With every place taken, a hash check waits until one is given back,
  // while a check of the older form goes straight through.
  PasswordCheckGate& gate = GetPasswordChecks();
  std::vector<std::unique_ptr<PasswordCheckSlot>> held;
  // Default-made slots take places in the process-wide gate; holding Limit() of them leaves none
  // free.
  for (int i = 0; i < gate.Limit(); ++i) held.push_back(std::make_unique<PasswordCheckSlot>());
  EXPECT_TRUE(VerifyPasswordBounded("s3cret", sha));
  std::atomic<bool> finished{false};
  std::jthread waiter([&] {
    EXPECT_TRUE(VerifyPasswordBounded("s3cret", hash));
    finished = true;
  });
  // After 200 ms the waiting hash check must still be blocked; releasing one slot below lets it
  // run, and join waits for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(finished) << "a hash check ran beyond the bound";
  held.pop_back();
  waiter.join();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace authops
