// Guessing limits of the second step of a login. A code has a million
// values, so failed codes are counted per account and per client address
// across logins (a fresh password step does not clear them), and each one
// past a few free tries makes the next wait twice as long. A code that was
// accepted once is never accepted again, nor one of an earlier time step.
// One process-wide guard; nothing is saved. Safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "pkg/base/time.h"

namespace authops {

// Failed codes that cost nothing but the try.
inline constexpr int kFreeCodeFailures = 5;
// The wait after the first failure past the free ones; it doubles with each
// further failure up to kMaxCodeWait.
inline constexpr int64_t kFirstCodeWait = 30;
inline constexpr int64_t kMaxCodeWait = 900;
// Failures this long ago are forgotten.
inline constexpr int64_t kCodeFailureMemory = 3600;

class SecondFactorGuard {
 public:
  explicit SecondFactorGuard(base::Clock clock = base::SystemClock());

  // Seconds until a code may be tried for this account from this address;
  // 0 when one may be tried now.
  int64_t RetryAfter(const std::string& username, const std::string& addr);
  void RecordFailure(const std::string& username, const std::string& addr);
  // A correct code: refused (false) when its step is not later than the last
  // one accepted for the account; otherwise remembered and both failure
  // counts cleared.
  bool Accept(const std::string& username, const std::string& addr, uint64_t step);

 private:
  struct Failures {
    int count = 0;
    int64_t last = 0;
  };
  int64_t WaitLocked(const std::string& key, int64_t now) const;
  void PruneLocked(int64_t now);

  base::Clock clock_;
  std::mutex mu_;
  // Keyed "u:" + username and "a:" + address.
  std::unordered_map<std::string, Failures> failures_;
  std::unordered_map<std::string, uint64_t> last_step_;
  int64_t last_prune_ = 0;
};

// The guard that TwoFactor uses.
SecondFactorGuard& GetSecondFactors();

}  // namespace authops
