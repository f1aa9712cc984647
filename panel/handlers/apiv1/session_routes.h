// The routes that work without a logged-in user: health and version probes,
// the session state the web application asks for at start, the two login
// steps and logout; plus the client error report of signed-in users.
//
// A login moves the browser session from anonymous to awaiting the second
// factor (pending_two_factor_user set) to bound. Each step that proves
// something about the browser moves the session to a fresh id, so an id
// planted beforehand never gains a login. A session gets at most
// kSecondStepAttempts authenticator codes; then the pending login is
// dropped and the password has to be given again.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "panel/handlers/apiv1/context.h"
#include "pkg/base/time.h"

namespace apiv1 {

inline constexpr std::string_view kPendingTwoFactorUser = "pending_two_factor_user";
inline constexpr std::string_view kGoogleAuthenticator = "GoogleAuthenticator";
inline constexpr int kSecondStepAttempts = 5;
inline constexpr size_t kClientErrorMaxBytes = 65536;

// The build as the version route reports it; the start-up sets it once,
// before serving.
struct BuildVersion {
  std::string version, git_commit, build_time, build_tag, build_hash;
};
void SetBuildVersion(BuildVersion v);

void Health(net::Request& r, net::ResponseWriter& w, Context& ctx);
void Version(net::Request& r, net::ResponseWriter& w, Context& ctx);
void Session(net::Request& r, net::ResponseWriter& w, Context& ctx);
void Login(net::Request& r, net::ResponseWriter& w, Context& ctx);
void Logout(net::Request& r, net::ResponseWriter& w, Context& ctx);
void VerifyTwoFactor(net::Request& r, net::ResponseWriter& w, Context& ctx);
void HandleClientError(net::Request& r, net::ResponseWriter& w, Context& ctx);

// The account as the web application sees it; null for none.
boost::json::value SummarizeUser(const std::optional<models::User>& user);

struct LoginRequest {
  std::string username, password, captcha_id, captcha_solution;
};
struct TwoFactorRequest {
  std::string username, code;
};
// JSON bodies ("application/json...") or forms (body values before query
// values). None when unreadable; the error answer is written then.
std::optional<LoginRequest> ReadLoginRequest(net::ResponseWriter& w, net::Request& r);
std::optional<TwoFactorRequest> ReadTwoFactorRequest(net::ResponseWriter& w, net::Request& r);

// Counts authenticator codes per session id. The count is taken before the
// code is checked, under a lock, so parallel requests of one session cannot
// together try more than the limit. Entries live as long as an anonymous
// session can (the second step is only reachable from one) and the table is
// bounded, oldest first out.
class SecondStepLimiter {
 public:
  explicit SecondStepLimiter(base::Clock clock = base::SystemClock(), int limit = kSecondStepAttempts,
                             int64_t lifetime = 900, size_t capacity = 10000);
  // Takes one attempt for the session; false once the limit is used up.
  bool Take(const std::string& session_id);
  // Attempts taken so far (tests).
  int Taken(const std::string& session_id) const;
  void Forget(const std::string& session_id);

 private:
  struct Entry {
    int taken = 0;
    int64_t first = 0;
  };
  base::Clock clock_;
  const int limit_;
  const int64_t lifetime_;
  const size_t capacity_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
};
SecondStepLimiter& GetSecondSteps();

}  // namespace apiv1
