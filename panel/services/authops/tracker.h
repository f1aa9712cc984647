// Failed logins per client address, which decide when a login must carry a
// captcha. One process-wide tracker; its map is guarded by a read-write lock
// and pruned by one background thread. Nothing is saved: a restart forgets
// every failure. Safe from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "pkg/base/time.h"

namespace authops {

// A failure continues the run when the previous one is at most this old.
inline constexpr int64_t kFailureRunWindow = 900;
// Failures in one run that make a captcha necessary.
inline constexpr int kCaptchaAfterFailures = 2;
// A run counts for the captcha (and survives pruning) while its last failure
// is at most this old.
inline constexpr int64_t kCaptchaWindow = 1800;
inline constexpr std::chrono::seconds kPrunePeriod{300};

class LoginAttemptTracker {
 public:
  explicit LoginAttemptTracker(base::Clock clock = base::SystemClock());
  ~LoginAttemptTracker();
  LoginAttemptTracker(const LoginAttemptTracker&) = delete;
  LoginAttemptTracker& operator=(const LoginAttemptTracker&) = delete;

  void RecordFailure(const std::string& addr);
  void Reset(const std::string& addr);
  bool IsCaptchaRequired(const std::string& addr) const;

  // One pruning pass: drops every entry whose last failure is older than
  // kCaptchaWindow.
  void Cleanup();
  // Starts the pruning thread once; later calls do nothing. The thread runs
  // until Stop (tests) or the end of the process.
  void Start(std::chrono::milliseconds period = kPrunePeriod);
  void Stop();

  size_t Size() const;

 private:
  struct Attempt {
    int count = 0;
    int64_t last_fail = 0;
  };

  base::Clock clock_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Attempt> attempts_;

  std::mutex run_mu_;  // guards pruner_ against concurrent Start/Stop
  std::jthread pruner_;
};

// The process-wide tracker that Login uses.
LoginAttemptTracker& GetLoginAttemptTracker();

// Starts the process-wide tracker's pruning thread; start-up calls it once.
void Start();

}  // namespace authops
