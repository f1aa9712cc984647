/*
 * Keeps one failure run per client address. RecordFailure extends or restarts the run,
 * IsCaptchaRequired reads it under a shared lock, Reset drops it, and Cleanup removes runs whose
 * last failure is past kCaptchaWindow. Start launches one thread that calls Cleanup each period
 * until Stop, and the destructor stops it so the thread never outlives the tracker.
 */
#include "panel/services/authops/tracker.h"

#include <utility>

namespace authops {

LoginAttemptTracker::LoginAttemptTracker(base::Clock clock) : clock_(std::move(clock)) {}

LoginAttemptTracker::~LoginAttemptTracker() { Stop(); }

void LoginAttemptTracker::RecordFailure(const std::string& addr) {
  const int64_t now = clock_();
  std::unique_lock lock(mu_);
  auto [it, fresh] = attempts_.try_emplace(addr);
  Attempt& a = it->second;
  // Failures at 0 s and 900 s make a run of two; a gap of 960 s restarts the run at one.
  if (!fresh && now - a.last_fail <= kFailureRunWindow)
    ++a.count;
  else
    a.count = 1;
  a.last_fail = now;
}

void LoginAttemptTracker::Reset(const std::string& addr) {
  std::unique_lock lock(mu_);
  attempts_.erase(addr);
}

bool LoginAttemptTracker::IsCaptchaRequired(const std::string& addr) const {
  const int64_t now = clock_();
  std::shared_lock lock(mu_);
  auto it = attempts_.find(addr);
  if (it == attempts_.end() || now - it->second.last_fail > kCaptchaWindow) return false;
  return it->second.count >= kCaptchaAfterFailures;
}

void LoginAttemptTracker::Cleanup() {
  const int64_t now = clock_();
  std::unique_lock lock(mu_);
  std::erase_if(attempts_, [now](const auto& kv) { return now - kv.second.last_fail > kCaptchaWindow; });
}

void LoginAttemptTracker::Start(std::chrono::milliseconds period) {
  std::lock_guard lock(run_mu_);
  if (pruner_.joinable()) return;
  pruner_ = std::jthread([this, period](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock wait_lock(m);
    for (;;) {
      // The predicate is never true, so the wait ends only when the period passes or a stop is
      // requested; the local mutex and condition exist just for this stoppable timed sleep.
      cv.wait_for(wait_lock, stop, period, [] { return false; });
      if (stop.stop_requested()) return;
      Cleanup();
    }
  });
}

void LoginAttemptTracker::Stop() {
  std::lock_guard lock(run_mu_);
  if (!pruner_.joinable()) return;
  pruner_.request_stop();
  pruner_.join();
  // Resets the handle so a later Start sees it not joinable and can launch a new thread.
  pruner_ = std::jthread();
}

size_t LoginAttemptTracker::Size() const {
  std::shared_lock lock(mu_);
  return attempts_.size();
}

LoginAttemptTracker& GetLoginAttemptTracker() {
  static LoginAttemptTracker tracker;
  return tracker;
}

void Start() { GetLoginAttemptTracker().Start(); }

}  // namespace authops
