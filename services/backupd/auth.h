// Authenticator: the token check in front of every route of the backup
// server. Callers name themselves in X-Tavrinx-Server and sign a token with
// the shared secret of that id:
//
//   token = base64std(timestamp ":" id ":" nonce ":" signature)
//   signature = base64std(HMAC-SHA256(secret, "%d:%s:%s" of timestamp, id, nonce))
//
// A token passes within 300 s either side of the server's clock, and only
// once: accepted (id, nonce) pairs are remembered for 10 to 11 minutes, longer
// than any token can pass the time check. Safe from any number of threads;
// the secrets are registered before serving starts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace backupd {

inline constexpr char kServerHeader[] = "X-Tavrinx-Server";
inline constexpr char kTokenHeader[] = "X-Tavrinx-Token";

struct AuthOptions {
  std::function<int64_t()> now_nanos = base::UnixNowNanos;
  std::chrono::milliseconds sweep_every{60'000};
  int64_t window_seconds = 300;
  int64_t nonce_ttl_seconds = 600;
};

class Authenticator {
 public:
  explicit Authenticator(AuthOptions opts = {});
  ~Authenticator();
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  void RegisterServer(std::string id, std::string secret);
  // The two header values as received (empty when absent); answers the id.
  base::Result<std::string> ValidateRequest(std::string_view server, std::string_view token);
  base::Result<std::string> ValidateToken(std::string_view id, std::string_view token);

  // Drops remembered nonces older than the time-to-live; the sweeper thread
  // calls it every sweep interval.
  void SweepNonces();
  size_t RememberedNonces();

 private:
  const AuthOptions opts_;
  std::shared_mutex mu_;  // guards secrets_
  std::unordered_map<std::string, std::string> secrets_;
  std::mutex nonce_mu_;   // guards used_nonces_; never held with mu_
  std::unordered_map<std::string, int64_t> used_nonces_;  // "id:nonce" -> accepted at (Unix ns)
  std::mutex sweep_mu_;
  std::condition_variable_any sweep_cv_;
  std::jthread sweeper_;
};

// The 401 body for a failed check, message JSON-escaped.
std::string AuthFailureBody(const base::Error& err);

}  // namespace backupd
