/*
 * Counts failed second-step codes under two keys, one for the account and one for the client
 * address. A count past the free tries becomes a doubling wait, measured from the last failure.
 * RetryAfter reports the longer of the two waits, RecordFailure raises both counts and prunes at
 * most once every 300 seconds, and Accept spends a time step per account and clears both counts.
 * One mutex guards both maps, and the clock is read before locking.
 */
#include "panel/services/authops/second_factor.h"

#include <algorithm>
#include <utility>

namespace authops {
namespace {

std::string AccountKey(const std::string& username) { return "u:" + username; }
std::string AddressKey(const std::string& addr) { return "a:" + addr; }

}  // namespace

SecondFactorGuard::SecondFactorGuard(base::Clock clock) : clock_(std::move(clock)) {}

int64_t SecondFactorGuard::WaitLocked(const std::string& key, int64_t now) const {
  auto it = failures_.find(key);
  // An entry whose last failure is older than kCodeFailureMemory counts as absent, even before
  // pruning removes it.
  if (it == failures_.end() || now - it->second.last > kCodeFailureMemory) return 0;
  // The sixth failure gives over 0 and a 30 s wait, and the seventh gives 60 s; from the eleventh
  // on, the doubling passes 900 and is capped there.
  const int over = it->second.count - kFreeCodeFailures - 1;
  if (over < 0) return 0;
  int64_t wait = kFirstCodeWait;
  for (int i = 0; i < over && wait < kMaxCodeWait; ++i) wait *= 2;
  wait = std::min(wait, kMaxCodeWait);
  return std::max<int64_t>(it->second.last + wait - now, 0);
}

void SecondFactorGuard::PruneLocked(int64_t now) {
  if (now - last_prune_ < 300) return;
  last_prune_ = now;
  std::erase_if(failures_, [now](const auto& kv) { return now - kv.second.last > kCodeFailureMemory; });
}

int64_t SecondFactorGuard::RetryAfter(const std::string& username, const std::string& addr) {
  const int64_t now = clock_();
  std::lock_guard lock(mu_);
  return std::max(WaitLocked(AccountKey(username), now), WaitLocked(AddressKey(addr), now));
}

void SecondFactorGuard::RecordFailure(const std::string& username, const std::string& addr) {
  const int64_t now = clock_();
  std::lock_guard lock(mu_);
  PruneLocked(now);
  for (const std::string& key : {AccountKey(username), AddressKey(addr)}) {
    Failures& f = failures_[key];
    if (now - f.last > kCodeFailureMemory) f.count = 0;
    ++f.count;
    f.last = now;
  }
}

bool SecondFactorGuard::Accept(const std::string& username, const std::string& addr, uint64_t step) {
  std::lock_guard lock(mu_);
  // The first step seen for an account is always accepted; after that only a strictly later step
  // is.
  auto [it, fresh] = last_step_.try_emplace(username, step);
  if (!fresh) {
    if (step <= it->second) return false;
    it->second = step;
  }
  failures_.erase(AccountKey(username));
  failures_.erase(AddressKey(addr));
  return true;
}

SecondFactorGuard& GetSecondFactors() {
  static SecondFactorGuard guard;
  return guard;
}

}  // namespace authops
