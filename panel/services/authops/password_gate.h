// A bound on how many Argon2id password checks run at once. Each check holds
// 64 MiB (and four lanes of CPU) for its duration, so a burst of logins
// without a bound could take as much memory as it has requests in flight.
// Callers wrap every Argon2id verification in a PasswordCheckSlot; a slot
// waits while the bound is reached. Safe from any thread.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string_view>

namespace authops {

class PasswordCheckGate {
 public:
  explicit PasswordCheckGate(int limit);
  void Acquire();
  void Release();
  int Limit() const { return limit_; }
  int InUse() const;

 private:
  const int limit_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  int in_use_ = 0;
};

// The bound the panel uses: one check per core (at least 2, at most 16), so at
// most 1 GiB of key derivation memory whatever the number of requests.
int DefaultPasswordCheckLimit();

// The process-wide gate, made on first use with DefaultPasswordCheckLimit().
PasswordCheckGate& GetPasswordChecks();

// Holds one place in a gate for its lifetime.
class PasswordCheckSlot {
 public:
  explicit PasswordCheckSlot(PasswordCheckGate& gate = GetPasswordChecks()) : gate_(gate) { gate_.Acquire(); }
  ~PasswordCheckSlot() { gate_.Release(); }
  PasswordCheckSlot(const PasswordCheckSlot&) = delete;
  PasswordCheckSlot& operator=(const PasswordCheckSlot&) = delete;

 private:
  PasswordCheckGate& gate_;
};

// services::VerifyPassword, holding a place in the process-wide gate when the
// stored text is an Argon2id hash (the older forms cost nothing and never
// wait). Every password check of the panel goes through here.
bool VerifyPasswordBounded(std::string_view password, std::string_view stored);

}  // namespace authops
