/*
 * Checks signed request tokens against per-server secrets and accepts each (id, nonce) pair only
 * once. ValidateRequest rejects absent headers, then ValidateToken decodes and splits the token,
 * checks id and clock window, recomputes the HMAC from a copy of the secret, and only then records
 * the nonce. A thread started by the constructor runs SweepNonces on each interval until the
 * destructor stops it.
 */
#include "services/backupd/auth.h"

#include <vector>

#include "pkg/base/json_text.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"
#include "services/backupd/json.h"

namespace backupd {
namespace {

// Where strict padded standard Base64 first goes wrong, for the message.
size_t BadBase64Offset(std::string_view s) {
  auto in_alphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  size_t i = 0;
  while (i < s.size() && in_alphabet(s[i])) ++i;
  // Stops at the first byte that is neither in the alphabet nor '='; for "abc$def" that is 3.
  if (i < s.size() && s[i] != '=') return i;
  size_t pad = 0;
  while (i + pad < s.size() && s[i + pad] == '=') ++pad;
  if (i + pad < s.size()) return i + pad;
  // A short or over-padded tail is reported at the start of its four-character group: "YWJjZA" (6
  // bytes, no padding) gives 6 - 6 % 4 = 4.
  if (pad > 2 || s.size() % 4 != 0) return i - i % 4;
  return i;
}

std::vector<std::string_view> SplitN(std::string_view s, char sep, size_t n) {
  std::vector<std::string_view> out;
  // At most n - 1 splits, so the last part keeps any further separators; "1:node.1:sig" yields
  // only three parts and is refused.
  while (out.size() + 1 < n) {
    size_t i = s.find(sep);
    if (i == std::string_view::npos) break;
    out.push_back(s.substr(0, i));
    s.remove_prefix(i + 1);
  }
  out.push_back(s);
  return out;
}

}  // namespace

Authenticator::Authenticator(AuthOptions opts) : opts_(std::move(opts)) {
  sweeper_ = std::jthread([this](std::stop_token stop) {
    std::unique_lock lock(sweep_mu_);
    while (!stop.stop_requested()) {
      // The predicate is always false, so the wait ends only on timeout or a stop request; the
      // next check tells the two apart.
      if (sweep_cv_.wait_for(lock, stop, opts_.sweep_every, [] { return false; })) break;
      if (stop.stop_requested()) break;
      lock.unlock();
      SweepNonces();
      lock.lock();
    }
  });
}

Authenticator::~Authenticator() {
  sweeper_.request_stop();
  // Joined here, before any member the thread reads is destroyed.
  sweeper_.join();
}

void Authenticator::RegisterServer(std::string id, std::string secret) {
  std::unique_lock lock(mu_);
  secrets_[std::move(id)] = std::move(secret);
}

base::Result<std::string> Authenticator::ValidateRequest(std::string_view server, std::string_view token) {
  if (server.empty()) return base::Fail("missing {} header", kServerHeader);
  if (token.empty()) return base::Fail("missing {} header", kTokenHeader);
  return ValidateToken(server, token);
}

base::Result<std::string> Authenticator::ValidateToken(std::string_view id, std::string_view token) {
  auto decoded = base::Base64Decode(token, true);
  if (!decoded)
    return base::Fail("invalid token encoding: illegal base64 data at input byte {}", BadBase64Offset(token));
  auto parts = SplitN(*decoded, ':', 4);
  if (parts.size() < 4) return base::Fail("invalid token format");
  auto ts = base::ParseInt(parts[0]);
  if (!ts) return base::Fail("invalid token timestamp");
  if (parts[1] != id) return base::Fail("server mismatch in token");

  // Whole seconds against the full-precision clock, in 128 bits so that no
  // timestamp can overflow the comparison.
  __int128 age = __int128(opts_.now_nanos()) - __int128(*ts) * 1'000'000'000;
  __int128 window = __int128(opts_.window_seconds) * 1'000'000'000;
  // Inclusive at both ends in nanoseconds: with the clock 0.4 s past second T, a stamp of T - 300
  // is 300.4 s old and fails, while T + 300 is 299.6 s ahead and passes.
  if (age < -window || age > window) return base::Fail("token expired or from future");

  std::string secret;
  {
    std::shared_lock lock(mu_);
    auto it = secrets_.find(std::string(id));
    if (it == secrets_.end()) return base::Fail("unknown server: {}", id);
    secret = it->second;
  }
  std::string nonce(parts[2]);
  // Signed over the parsed timestamp's plain decimal, so a token carrying "+T" or "0T" must have
  // signed "T".
  std::string message = fmt::format("{}:{}:{}", *ts, id, nonce);
  std::string want = base::Base64Encode(crypto::HmacSha256(secret, message), true);
  if (parts[3].size() != want.size() || !base::ConstantTimeEqual(parts[3], want))
    return base::Fail("invalid token signature");

  // Recorded only after the signature passes, so a rejected token never uses up its nonce; check
  // and insert share one lock, so concurrent copies of a token pass once.
  std::string key = fmt::format("{}:{}", id, nonce);
  std::lock_guard lock(nonce_mu_);
  if (used_nonces_.contains(key)) return base::Fail("token replay detected");
  used_nonces_.emplace(std::move(key), opts_.now_nanos());
  return std::string(id);
}

void Authenticator::SweepNonces() {
  int64_t cutoff = opts_.now_nanos() - opts_.nonce_ttl_seconds * 1'000'000'000;
  std::lock_guard lock(nonce_mu_);
  // Strict comparison: an entry accepted exactly at the cutoff survives until the next sweep.
  std::erase_if(used_nonces_, [&](const auto& kv) { return kv.second < cutoff; });
}

size_t Authenticator::RememberedNonces() {
  std::lock_guard lock(nonce_mu_);
  return used_nonces_.size();
}

std::string AuthFailureBody(const base::Error& err) {
  std::string out = "{\"error\": \"authentication failed: ";
  base::AppendJSONEscaped(out, err.message());
  out += "\"}\n";
  return out;
}

}  // namespace backupd
