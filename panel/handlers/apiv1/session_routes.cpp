/*
 * Answers the session routes and keeps the per-session count of authenticator codes. Login and
 * VerifyTwoFactor read their fields through ReadFields and hand them to authops. They then move
 * the browser session forward through the SessionManager, each ending with Save so the cookie goes
 * out with the answer. VerifyTwoFactor depends on state that Login left behind: the pending
 * username in the session data, and the session id, whose allowance in the shared GetSecondSteps
 * limiter is taken before each code is checked. The build record is process-wide state guarded by
 * g_build_mu; SetBuildVersion writes it and Version copies it.
 */
#include "panel/handlers/apiv1/session_routes.h"

#include <boost/json.hpp>

#include "panel/config/config.h"
#include "panel/handlers/apiv1/envelope.h"
#include "panel/handlers/apiv1/json.h"
#include "panel/services/authops/login.h"
#include "pkg/base/log.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"

namespace apiv1 {
namespace {

// Error codes written only by this file's handlers; the shared ones come from the code namespace.
constexpr std::string_view kValidationFailed = "validation_failed";
constexpr std::string_view kCaptchaRequiredCode = "captcha_required";
constexpr std::string_view kInvalidCredentials = "invalid_credentials";
constexpr std::string_view kInvalidTwoFactorCode = "invalid_two_factor_code";
constexpr std::string_view kInvalidTwoFactor = "invalid_two_factor";
constexpr std::string_view kTwoFactorFailed = "two_factor_failed";

// Guards g_build, which SetBuildVersion writes and Version copies from any request thread.
std::mutex g_build_mu;
BuildVersion g_build;

// An empty build field is reported as "dev"; for example, an empty git_commit answers
// "git_commit":"dev".
std::string OrDev(const std::string& s) { return s.empty() ? "dev" : s; }

// UTC at whole-second precision with a trailing Z, shared by the health probe and the client error
// log line.
std::string NowRFC3339() { return base::FormatUTC(base::UnixNow(), "%Y-%m-%dT%H:%M:%SZ"); }

// The short summary a login answers with: permissions null, id 0.
boost::json::object ShortSummary(const authops::LoginResult& res) {
  // is_admin follows the level text alone, and can_create_resources is taken from the login result
  // as it stands, unlike SummarizeUser, which also grants it to admins.
  boost::json::object u;
  u.emplace("username", res.Username);
  u.emplace("level", res.Level);
  u.emplace("permissions", nullptr);
  u.emplace("is_admin", res.Level == "admin");
  u.emplace("can_create_resources", res.CanCreate);
  u.emplace("id", 0);
  return u;
}

// The body of a login that ends bound, whether it ends at the password step or the code step.
boost::json::object Authenticated(const authops::LoginResult& res) {
  boost::json::object data;
  data.emplace("authenticated", true);
  data.emplace("user", ShortSummary(res));
  return data;
}

// This is a prefix test, so "application/json; charset=utf-8" counts as JSON; any other type, or
// none, is read as a form.
bool IsJSON(const net::Request& r) { return r.Header("Content-Type").starts_with("application/json"); }

// Body and query values by name, or none after writing the error answer.
bool ReadFields(net::ResponseWriter& w, net::Request& r,
                std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  // A JSON body that is missing, or whose fields DecodeTextFields refuses, gets 400 invalid JSON;
  // no form fallback is tried.
  if (IsJSON(r)) {
    auto body = r.Body();
    if (!body || !DecodeTextFields(*body, fields)) {
      WriteError(w, 400, code::kInvalidJSON, "Invalid JSON body");
      return false;
    }
    return true;
  }
  auto form = r.Form();
  if (!form) {
    WriteError(w, 400, code::kInvalidForm, "Invalid form data");
    return false;
  }
  // Each named field is overwritten with its first value from the parsed form.
  for (auto& [name, out] : fields) *out = net::FirstValue(*form, name);
  return true;
}

// Empty when the key is absent or not a string, which includes a pending login dropped by storing
// an empty string.
std::string PendingUser(const Context& ctx) {
  auto it = ctx.SessionData.find(kPendingTwoFactorUser);
  if (it == ctx.SessionData.end() || !it->second.is_string()) return "";
  return std::string(it->second.get_string());
}

// Keys in sorted order at every depth, as the report is logged.
boost::json::value Sorted(const boost::json::value& v) {
  // std::map orders the keys before rebuilding; for example, {"b":1,"a":{"d":2,"c":3}} becomes
  // {"a":{"c":3,"d":2},"b":1}. Array order is kept; only the objects inside arrays are sorted.
  if (v.is_object()) {
    std::map<std::string, const boost::json::value*> keys;
    for (const auto& kv : v.get_object()) keys[std::string(kv.key())] = &kv.value();
    boost::json::object o;
    for (const auto& [k, val] : keys) o.emplace(k, Sorted(*val));
    return o;
  }
  if (v.is_array()) {
    boost::json::array a;
    for (const auto& e : v.get_array()) a.push_back(Sorted(e));
    return a;
  }
  return v;
}

// Empty for a missing key or any non-string value, so a numeric level falls back to "error" in the
// caller.
std::string TextOf(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : "";
}

}  // namespace

// Replaces the whole record under the lock, and Version reads it only through a copy taken under
// the same lock.
void SetBuildVersion(BuildVersion v) {
  std::lock_guard lock(g_build_mu);
  g_build = std::move(v);
}

// Permissions are split on commas only when non-empty, so none gives [] and "a,b" gives ["a","b"].
// Admins can always create resources, and email and theme are left out when empty.
boost::json::value SummarizeUser(const std::optional<models::User>& user) {
  if (!user) return nullptr;
  boost::json::object u;
  u.emplace("username", user->Username);
  if (!user->Email.empty()) u.emplace("email", user->Email);
  u.emplace("level", user->Level);
  boost::json::array perms;
  if (!user->Permissions.empty())
    for (auto& p : base::Split(user->Permissions, ",")) perms.push_back(boost::json::string(p));
  u.emplace("permissions", std::move(perms));
  u.emplace("is_admin", user->Level == "admin");
  u.emplace("can_create_resources", user->Level == "admin" || user->CanCreate);
  if (!user->Theme.empty()) u.emplace("theme", user->Theme);
  u.emplace("id", user->ID);
  return u;
}

// All four fields are read without any emptiness check here; authops Login judges empty ones and
// answers with ErrCredentialsRequired.
std::optional<LoginRequest> ReadLoginRequest(net::ResponseWriter& w, net::Request& r) {
  LoginRequest req;
  if (!ReadFields(w, r,
                  {{"username", &req.username},
                   {"password", &req.password},
                   {"captcha_id", &req.captcha_id},
                   {"captcha_solution", &req.captcha_solution}}))
    return std::nullopt;
  return req;
}

std::optional<TwoFactorRequest> ReadTwoFactorRequest(net::ResponseWriter& w, net::Request& r) {
  TwoFactorRequest req;
  if (!ReadFields(w, r, {{"username", &req.username}, {"code", &req.code}})) return std::nullopt;
  return req;
}

// A GET-only liveness answer that touches no session or database.
void Health(net::Request& r, net::ResponseWriter& w, Context&) {
  if (!Method(r, w, "GET")) return;
  boost::json::object data;
  data.emplace("status", "ok");
  data.emplace("time", NowRFC3339());
  WriteJSON(w, 200, data);
}

void Version(net::Request& r, net::ResponseWriter& w, Context&) {
  if (!Method(r, w, "GET")) return;
  // Copied under the lock so the answer is built without holding it.
  BuildVersion b;
  {
    std::lock_guard lock(g_build_mu);
    b = g_build;
  }
  // Trailing CR and LF are stripped, so "v1\r\n" becomes "v1". Unlike the first three fields, an
  // empty tag or hash is reported as empty, not "dev".
  std::string tag = b.build_tag;
  while (!tag.empty() && (tag.back() == '\n' || tag.back() == '\r')) tag.pop_back();
  boost::json::object data;
  data.emplace("version", OrDev(b.version));
  data.emplace("git_commit", OrDev(b.git_commit));
  data.emplace("build_time", OrDev(b.build_time));
  data.emplace("build_tag", tag);
  data.emplace("build_hash", b.build_hash);
  // Read anew on each call: the operator may switch channels without a restart.
  data.emplace("channel", config::ReadUpdateChannel());
  WriteJSON(w, 200, data);
}

void Session(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!Method(r, w, "GET")) return;
  boost::json::object data;
  // An anonymous session answers only authenticated false, with no user key.
  data.emplace("authenticated", ctx.User.has_value());
  if (ctx.User) data.emplace("user", SummarizeUser(ctx.User));
  WriteJSON(w, 200, data);
}

void Login(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!Method(r, w, "POST")) return;
  auto req = ReadLoginRequest(w, r);
  if (!req) return;
  auto res = authops::Login(req->username, req->password, req->captcha_id, req->captcha_solution, ctx.RemoteAddr);
  SessionManager& sm = *ctx.SessionManager;

  // A result with no TwoFactorMethod means the password alone binds the session; otherwise the
  // session only records who is pending.
  if (res && res->TwoFactorMethod.empty()) {
    // The id is renewed before the username is set and before Save, so the cookie written carries
    // the new id.
    sm.RenewID();
    sm.SetUsername(res->Username);
    sm.Save(w, ctx.Domain);
    return WriteJSON(w, 200, Authenticated(*res));
  }
  if (res) {
    // The password is proven: a fresh id, and a fresh allowance of codes.
    sm.RenewID();
    // The name goes into session data rather than SetUsername, so the session stays anonymous
    // until VerifyTwoFactor accepts a code for this name.
    sm.SetSessionData(kPendingTwoFactorUser, boost::json::string(res->Username));
    sm.Save(w, ctx.Domain);
    boost::json::object data;
    data.emplace("authenticated", false);
    data.emplace("two_factor_required", true);
    data.emplace("two_factor_method", res->TwoFactorMethod);
    data.emplace("username", res->Username);
    return WriteJSON(w, 200, data);
  }
  // Errors are matched in order with base::Is. An invalid password that also matches
  // ErrCaptchaNext answers 401 with captcha_required true, telling the client to show a captcha on
  // the next try. Anything unmatched is answered as a database failure.
  const base::Error& err = res.error();
  if (base::Is(err, authops::ErrCredentialsRequired)) return WriteError(w, 422, kValidationFailed, err.message());
  // A missing captcha and a wrong one share one code, a 422 with captcha_required true.
  if (base::Is(err, authops::ErrCaptchaRequired) || base::Is(err, authops::ErrInvalidCaptcha))
    return WriteError(w, 422, kCaptchaRequiredCode, err.message(), boost::json::object{{"captcha_required", true}});
  if (base::Is(err, authops::ErrInvalidCredentials))
    return WriteError(w, 401, kInvalidCredentials, err.message(),
                      boost::json::object{{"captcha_required", base::Is(err, authops::ErrCaptchaNext)}});
  if (base::Is(err, authops::ErrAccountSuspended)) return WriteError(w, 403, code::kAccountSuspended, err.message());
  RespondDBError(w, &r, &ctx, "login", kServiceUnavailable, err);
}

void Logout(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!Method(r, w, "POST")) return;
  // Destroy comes before Save, so the answer carries the emptied session; it ends with 204 and no
  // body.
  ctx.SessionManager->Destroy();
  ctx.SessionManager->Save(w, ctx.Domain);
  w.WriteHeader(204);
}

void VerifyTwoFactor(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!Method(r, w, "POST")) return;
  auto req = ReadTwoFactorRequest(w, r);
  if (!req) return;
  // Empty fields are refused before the session is read, which also keeps an emptied pending value
  // from ever matching.
  if (req->username.empty() || req->code.empty())
    return WriteError(w, 422, kValidationFailed, "Username and password are required");
  // Only the username whose password this very session proved.
  if (!ctx.Session || PendingUser(ctx) != req->username)
    return WriteError(w, 401, code::kUnauthorized, kAuthenticationRequired);

  SessionManager& sm = *ctx.SessionManager;
  // The id is copied before RenewID changes the session, so Forget later removes the same entry
  // that Take counted.
  const std::string sid = ctx.Session->ID;
  // Clearing the pending name ends the code step, so the next code fails the PendingUser check
  // with 401 until the password is given again.
  auto drop_pending = [&] {
    sm.SetSessionData(kPendingTwoFactorUser, boost::json::string());
    sm.Save(w, ctx.Domain);
  };
  // Counted before the code is checked: with a limit of 5, a sixth request in the same session is
  // refused here without reaching authops.
  if (!GetSecondSteps().Take(sid)) {
    drop_pending();
    return WriteError(w, 401, code::kUnauthorized, kAuthenticationRequired);
  }

  auto res = authops::TwoFactor(req->username, req->code, ctx.RemoteAddr);
  // On success the allowance is forgotten, and the session is bound under a fresh id, flagged with
  // kGoogleAuthenticator and cleared of the pending name.
  if (res) {
    GetSecondSteps().Forget(sid);
    sm.RenewID();
    sm.SetUsername(req->username);
    sm.SetSessionData(kGoogleAuthenticator, true);
    sm.SetSessionData(kPendingTwoFactorUser, boost::json::string());
    sm.Save(w, ctx.Domain);
    return WriteJSON(w, 200, Authenticated(*res));
  }
  const base::Error& err = res.error();
  // Take has already counted this code, so the fifth wrong one makes Taken 5, which reaches
  // kSecondStepAttempts and drops the pending login.
  if (base::Is(err, authops::ErrInvalidVerificationCode)) {
    // The last allowed code: the password has to be given again.
    if (GetSecondSteps().Taken(sid) >= kSecondStepAttempts) drop_pending();
    return WriteError(w, 401, kInvalidTwoFactorCode, err.message());
  }
  // ErrTooManyCodes comes from authops and is separate from this file's per-session count.
  if (base::Is(err, authops::ErrTooManyCodes)) return WriteError(w, 429, "too_many_attempts", err.message());
  if (base::Is(err, authops::ErrTwoFactorNotEnabled) || base::Is(err, authops::ErrInvalidTwoFactorConfig) ||
      base::Is(err, authops::ErrUserNotFound))
    return WriteError(w, 400, kInvalidTwoFactor, err.message());
  // Any other failure answers 500 and leaves the pending login and the count as they are.
  WriteError(w, 500, kTwoFactorFailed, err.message());
}

void HandleClientError(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  // ctx.User is expected to be set, since the log line reads its username; the body is read up to
  // kClientErrorMaxBytes.
  auto body = r.Body(kClientErrorMaxBytes);
  boost::json::value v;
  if (body) {
    boost::system::error_code ec;
    v = boost::json::parse(*body, ec);
    if (ec) v = nullptr;
  }
  // An absent body, a parse error and a non-object value such as an array all get the same 400.
  if (!v.is_object()) return WriteError(w, 400, code::kInvalidJSON, "Failed to parse body");
  const auto& o = v.get_object();

  std::string level = TextOf(o, "level");
  if (level.empty()) level = "error";
  std::string message = TextOf(o, "message");
  // Line breaks and tabs become spaces so one report stays one log line; for example, "a\nb" logs
  // as "a b" before quoting.
  for (char& c : message)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  // The whole report is logged with sorted keys, so equal reports log alike; "{}" is logged if
  // marshalling fails.
  auto payload = MarshalJSON(Sorted(v));
  base::Logf("[CLIENT ERROR] user={} level={} source={} url={} time={} message={} payload={}", ctx.User->Username,
             level, TextOf(o, "source"), TextOf(o, "url"), NowRFC3339(), base::Quote(message),
             payload ? *payload : std::string("{}"));
  w.WriteHeader(204);
}

// ---- second-step allowance ---------------------------------------------------

SecondStepLimiter::SecondStepLimiter(base::Clock clock, int limit, int64_t lifetime, size_t capacity)
    : clock_(std::move(clock)), limit_(limit), lifetime_(lifetime), capacity_(capacity) {}

// A stale entry is dropped and restarted, so the window runs from the first code, not the last.
// With a 3600 s lifetime, codes at t=0 and t=3599 share one count, while one at t=3601 starts
// anew.
bool SecondStepLimiter::Take(const std::string& session_id) {
  std::lock_guard lock(mu_);
  const int64_t now = clock_();
  auto it = entries_.find(session_id);
  if (it != entries_.end() && now - it->second.first > lifetime_) {
    entries_.erase(it);
    it = entries_.end();
  }
  if (it == entries_.end()) {
    // Only a new id can grow the table. Expired entries are swept first, then the entry with the
    // earliest first attempt is evicted, one linear scan at a time, until there is room.
    if (entries_.size() >= capacity_) {
      std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.first > lifetime_; });
      while (entries_.size() >= capacity_) {
        auto oldest = entries_.begin();
        for (auto e = entries_.begin(); e != entries_.end(); ++e)
          if (e->second.first < oldest->second.first) oldest = e;
        entries_.erase(oldest);
      }
    }
    it = entries_.emplace(session_id, Entry{0, now}).first;
  }
  // At the limit nothing changes and false is returned; with a limit of 5, counts 0 through 4
  // return true and leave 5.
  if (it->second.taken >= limit_) return false;
  ++it->second.taken;
  return true;
}

// Returns 0 for an unknown or forgotten id; a stale entry still counts here until the next Take
// for that id drops it.
int SecondStepLimiter::Taken(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(session_id);
  return it == entries_.end() ? 0 : it->second.taken;
}

// Erasing an id that is absent does nothing.
void SecondStepLimiter::Forget(const std::string& session_id) {
  std::lock_guard lock(mu_);
  entries_.erase(session_id);
}

SecondStepLimiter& GetSecondSteps() {
  // An hour outlives the anonymous session that holds a pending second step.
  static SecondStepLimiter* limiter = new SecondStepLimiter(base::SystemClock(), kSecondStepAttempts, 3600);
  return *limiter;
}

}  // namespace apiv1
