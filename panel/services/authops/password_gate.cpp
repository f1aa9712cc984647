#include "panel/services/authops/password_gate.h"

#include <algorithm>
#include <thread>

namespace authops {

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

int PasswordCheckGate::in_use() const {
  std::lock_guard lock(mu_);
  return in_use_;
}

int DefaultPasswordCheckLimit() { return std::clamp(int(std::thread::hardware_concurrency()), 2, 16); }

PasswordCheckGate& PasswordChecks() {
  static PasswordCheckGate gate(DefaultPasswordCheckLimit());
  return gate;
}

}  // namespace authops
