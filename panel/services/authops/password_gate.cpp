/*
 * Counts Argon2id checks in flight under one mutex. Acquire waits on the condition variable until
 * a place is free, and Release frees one place and wakes one waiter. VerifyPasswordBounded takes a
 * slot only for stored text starting with "$argon2".
 */
#include "panel/services/authops/password_gate.h"

#include <algorithm>
#include <thread>

#include "panel/services/secrets.h"

namespace authops {

// A zero or negative limit becomes 1, so Acquire can never wait forever on an empty gate.
PasswordCheckGate::PasswordCheckGate(int limit) : limit_(std::max(1, limit)) {}

void PasswordCheckGate::Acquire() {
  std::unique_lock lock(mu_);
  freed_.wait(lock, [this] { return in_use_ < limit_; });
  ++in_use_;
}

void PasswordCheckGate::Release() {
  {
    std::lock_guard lock(mu_);
    --in_use_;
  }
  freed_.notify_one();
}

int PasswordCheckGate::InUse() const {
  std::lock_guard lock(mu_);
  return in_use_;
}

// hardware_concurrency may return 0; the clamp then gives 2.
int DefaultPasswordCheckLimit() { return std::clamp(int(std::thread::hardware_concurrency()), 2, 16); }

PasswordCheckGate& GetPasswordChecks() {
  static PasswordCheckGate gate(DefaultPasswordCheckLimit());
  return gate;
}

bool VerifyPasswordBounded(std::string_view password, std::string_view stored) {
  if (!stored.starts_with("$argon2")) return services::VerifyPassword(password, stored);
  PasswordCheckSlot slot;
  return services::VerifyPassword(password, stored);
}

}  // namespace authops
