/*
 * Keeps one-time console grants in a map keyed by a random 64-character hex token, with one mutex
 * guarding it. Register and RegisterContainer fill a Session and pass it to Add, which stamps the
 * token and the creation time. Consume checks the token's form, age and use flag, then marks the
 * session spent but leaves it in the map. Cleanup, run by an optional background thread or by the
 * caller, erases old sessions and wipes each private key first.
 */
#include "panel/services/console/console.h"

#include <openssl/crypto.h>

#include <condition_variable>

#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"

namespace console {
namespace {

// OPENSSL_cleanse overwrites the bytes in a way the compiler does not drop as a dead store; the
// clear that follows only resets the length.
void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

bool ValidToken(std::string_view token) {
  // This is the form Add produces: 32 random bytes, hex-encoded, are 64 characters, and upper-case
  // letters are refused.
  if (token.size() != 64) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Registry::Registry(RegistryOptions options) : options_(std::move(options)) {
  if (!options_.start_cleanup) return;
  cleaner_ = std::jthread([this](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is always false, so wait_for returns only when the interval passes or a stop
    // is requested. The check below tells these two apart, so no clean-up starts after a stop.
    while (!cv.wait_for(lock, stop, options_.cleanup_interval, [] { return false; })) {
      if (stop.stop_requested()) return;
      Cleanup();
    }
  });
}

Registry::~Registry() {
  // Assigning an empty jthread requests a stop on the old thread and joins it, so no Cleanup can
  // touch the map below.
  cleaner_ = {};  // stops and joins before the sessions go
  std::lock_guard lock(mu_);
  for (auto& [_, s] : sessions_) Wipe(s.PrivateKey);
}

base::Result<std::string> Registry::Add(Session s) {
  auto raw = crypto::RandomBytes(32);
  if (!raw) return std::unexpected(raw.error().Wrap("generate console token"));
  s.Token = base::HexEncode(*raw);
  s.CreatedAt = options_.clock();
  s.Used = false;
  // Copied before the move empties s; the lock is held only for the insertion.
  std::string token = s.Token;
  std::lock_guard lock(mu_);
  sessions_[token] = std::move(s);
  return token;
}

base::Result<std::string> Registry::Register(const std::string& host, int port, const std::string& user,
                                             std::string_view private_key) {
  Session s;
  s.Host = host;
  s.Port = port;
  s.User = user;
  s.PrivateKey = std::string(private_key);
  return Add(std::move(s));
}

base::Result<std::string> Registry::RegisterContainer(const std::string& node_hostname,
                                                      const std::string& container_name, int uid, int gid,
                                                      const std::string& cwd) {
  Session s;
  s.NodeHostname = node_hostname;
  s.ContainerName = container_name;
  s.UserUID = uid;
  s.UserGID = gid;
  s.Cwd = cwd;
  return Add(std::move(s));
}

base::Result<Session> Registry::Consume(std::string_view token) {
  if (!ValidToken(token)) return std::unexpected(base::Error(ErrInvalidTokenFormat));
  std::lock_guard lock(mu_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::unexpected(base::Error(ErrTokenNotFound));
  // Age comes before use: a spent token past its minute reads as expired.
  if (options_.clock() - it->second.CreatedAt > options_.lifetime_seconds) {
    // The limit is strict. For a token created at 1,000,000 with a 60 s lifetime, a call at
    // 1,000,060 passes, while one at 1,000,061 lands here and erases the entry, so a repeat gets
    // not-found.
    Wipe(it->second.PrivateKey);
    sessions_.erase(it);
    return std::unexpected(base::Error(ErrTokenExpired));
  }
  if (it->second.Used) return std::unexpected(base::Error(ErrTokenAlreadyUsed));
  it->second.Used = true;
  return it->second;  // a copy with its own key bytes
}

void Registry::Cleanup() {
  int64_t now = options_.clock();
  std::lock_guard lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // A used session is kept longer than an unused one lives (120 s against 60 s by default), so a
    // repeated Consume reports already-used rather than not-found.
    int64_t limit = it->second.Used ? options_.used_keep_seconds : options_.lifetime_seconds;
    if (now - it->second.CreatedAt > limit) {
      Wipe(it->second.PrivateKey);
      it = sessions_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t Registry::Size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

Registry& GetRegistry() {
  static Registry* registry = new Registry();  // lives with the process, as its clean-up thread does
  return *registry;
}

}  // namespace console
