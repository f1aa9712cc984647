/*
 * Serves the caller's own profile routes. HandleProfileRoute cuts the path down to a sub-path,
 * matches it and the method against a fixed table, and calls one handler per action. Handlers read
 * JSON bodies through JSONBody and write one column of the caller's users row with users::SetOwn.
 * They then copy the new value into ctx.User, so the reply built from it matches the row.
 * Enrolling an authenticator takes two calls: GET keeps a sealed pending secret in the session and
 * shows it as a QR code, and the verify POST checks a code against that secret before writing it,
 * sealed, into the two_factor column.
 */
#include "panel/handlers/apiv1/profile_routes.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <map>
#include <optional>

#include "panel/handlers/apiv1/envelope.h"
#include "panel/handlers/apiv1/twofactor.h"
#include "panel/services/authops/password_gate.h"
#include "panel/services/authops/totp.h"
#include "panel/services/reseller_usage.h"
#include "panel/services/secrets.h"
#include "panel/services/totp_secret.h"
#include "panel/services/users/users.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"

namespace apiv1 {
namespace {

namespace json = boost::json;

constexpr std::string_view kProfilePrefix = "/api/v1/profile";
// Session data key of the pending enrolment; the enabled column uses the same member name for its
// sealed secret.
constexpr std::string_view kPendingSecret = "ga_secret";
// 1 << 20 is 1,048,576 bytes, the most r.Body is asked to read.
constexpr size_t kMaxBody = 1 << 20;

using Fields = std::map<std::string, std::string, std::less<>>;

// The named text members of a JSON body (others ignored; null reads as
// empty). Nothing, after a 400 "invalid_json", when the body is not such an
// object. An empty body is an empty object only where allow_empty says so.
std::optional<Fields> JSONBody(net::Request& r, net::ResponseWriter& w, std::initializer_list<std::string_view> names,
                               bool allow_empty = false) {
  auto fail = [&]() -> std::optional<Fields> {
    WriteError(w, 400, code::kInvalidJSON, "Invalid JSON body");
    return std::nullopt;
  };
  // A body that cannot be read within kMaxBody is answered as invalid JSON, like a parse failure.
  auto body = r.Body(kMaxBody);
  if (!body) return fail();
  Fields out;
  // Every requested name is present in the result, so callers can use at() on it without a
  // missing-key throw.
  for (auto n : names) out.emplace(n, "");
  // A body of only whitespace counts as empty here; without allow_empty it reaches the parser and
  // fails there.
  if (allow_empty && base::Trim(*body).empty()) return out;
  boost::system::error_code ec;
  json::value v = json::parse(*body, ec);
  if (ec) return fail();
  // A literal null body gives all-empty fields, the same as an empty object.
  if (v.is_null()) return out;
  if (!v.is_object()) return fail();
  for (auto n : names) {
    const json::value* m = v.as_object().if_contains(n);
    if (!m || m->is_null()) continue;
    // A member of the wrong type fails the whole body rather than being converted: {"email":7}
    // gets invalid_json.
    if (!m->is_string()) return fail();
    out[std::string(n)] = std::string(m->as_string());
  }
  return out;
}

// The other address this account last logged in from.
json::object LoadLastLogin(const std::string& name, const std::string& addr) {
  json::object o;
  // Both the result and the value it holds must be set; when either is not, the placeholders below
  // are used.
  auto seen = users::LastLoginElsewhere(name, addr);
  if (seen && *seen) {
    int64_t t = (*seen)->Date;
    o.emplace("ip", (*seen)->IP);
    // The stored time is written twice: as UTC in ISO form for clients and in local time for
    // display.
    o.emplace("date", base::FormatUTC(t, "%Y-%m-%dT%H:%M:%SZ"));
    o.emplace("date_formatted", base::FormatLocal(t, "%Y/%m/%d %H:%M"));
    return o;
  }
  // With no other address, "date" is the text "0" rather than a number.
  o.emplace("ip", "N/A");
  o.emplace("date", "0");
  o.emplace("date_formatted", "No other IP detected");
  return o;
}

// Usage is counted over the VMs owned by this username. vm_limit and ipv4_limit pass through as
// the stored plan text, while memory and disk limits go through ParsePlanInt, so "8,192 MB"
// becomes 8192 and "unlimited" becomes 0. vm_count is taken from usage.VMLimit.
json::object LoadResellerLimits(const models::User& u) {
  services::ResellerUsage usage = services::CalculateResellerUsage(u.Username);
  json::object o;
  o.emplace("vm_count", usage.VMLimit);
  o.emplace("vm_limit", u.PlanVMLimit);
  o.emplace("memory_used_mb", usage.Memory);
  o.emplace("memory_limit_mb", ParsePlanInt(u.PlanMemory));
  o.emplace("disk_used_gb", usage.DiskQuota);
  o.emplace("disk_limit_gb", ParsePlanInt(u.PlanDiskQuota));
  o.emplace("ipv4_used", usage.IPLimit);
  o.emplace("ipv4_limit", u.PlanIPLimit);
  return o;
}

// Needs ctx.User set; each caller has passed RequireLogin first. Only GET asks for limits, so the
// PATCH replies leave them out, and limits appear only for accounts whose CanCreateResources is
// true.
void WriteProfile(net::ResponseWriter& w, const Context& ctx, bool with_limits) {
  const models::User& u = *ctx.User;
  json::object user;
  user.emplace("username", u.Username);
  user.emplace("email", u.Email);
  user.emplace("level", u.Level);
  user.emplace("is_admin", u.IsAdmin());
  user.emplace("two_factor_enabled", TwoFactorEnabled(u));
  user.emplace("session_security", u.SessionSecurity);
  json::object o;
  o.emplace("user", std::move(user));
  o.emplace("last_login", LoadLastLogin(u.Username, ctx.RemoteAddr));
  if (with_limits && u.CanCreateResources()) o.emplace("limits", LoadResellerLimits(u));
  WriteJSON(w, 200, o);
}

// The pending enrolment's secret in plain Base32; empty when there is none.
std::string PendingSecret(const Context& ctx) {
  // The session holds the sealed form; RevealTOTPSecret turns it back into Base32. A value that is
  // not a string counts as no pending enrolment.
  auto it = ctx.SessionData.find(kPendingSecret);
  if (it == ctx.SessionData.end() || !it->second.is_string()) return {};
  return services::RevealTOTPSecret(std::string(it->second.as_string()));
}

// The enabled account's secret; empty when none can be read.
std::string EnrolledSecret(const models::User& u) {
  // TwoFactorEnabled has already parsed the column and found an object, so the second parse below
  // is not checked again.
  if (!TwoFactorEnabled(u)) return {};
  boost::system::error_code ec;
  json::value v = json::parse(*u.TwoFactor, ec);
  const json::value* s = v.as_object().if_contains("ga_secret");
  if (!s || !s->is_string()) return {};
  return services::RevealTOTPSecret(std::string(s->as_string()));
}

// With an empty svg the qr_code_svg member is left out, so an "Enabled" answer carries only the
// status.
void StatusAnswer(net::ResponseWriter& w, std::string_view status, const std::string& svg = {}) {
  json::object o;
  o.emplace("status", status);
  if (!svg.empty()) o.emplace("qr_code_svg", svg);
  WriteJSON(w, 200, o);
}

}  // namespace

bool TwoFactorEnabled(const models::User& u) {
  // A null or empty column means off, and so does one that does not parse to an object.
  if (!u.TwoFactor || u.TwoFactor->empty()) return false;
  boost::system::error_code ec;
  json::value v = json::parse(*u.TwoFactor, ec);
  if (ec || !v.is_object()) return false;
  const json::value* ga = v.as_object().if_contains("ga");
  // Only the string "1" turns it on; a number 1 or any other text reads as off.
  return ga && ga->is_string() && ga->as_string() == "1";
}

int64_t ParsePlanInt(std::string_view text) {
  std::string t = base::Trim(text);
  if (t.empty() || t == "unlimited") return 0;
  return services::DigitsOf(t);
}

void HandleProfileRoute(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  std::string_view sub = r.path;
  // One trailing slash is dropped, so "/api/v1/profile/" matches the "" row. The size check keeps
  // a bare "/" intact.
  if (sub.size() > 1 && sub.ends_with('/')) sub.remove_suffix(1);
  // "/api/v1/profileX" is left as "X", which matches no row and gets a 404.
  if (sub.starts_with(kProfilePrefix)) sub.remove_prefix(kProfilePrefix.size());
  if (sub.starts_with('/')) sub.remove_prefix(1);

  struct Entry {
    std::string_view sub, method;
    void (*handler)(net::Request&, net::ResponseWriter&, Context&);
  };
  // Several rows share a sub-path. DELETE two-factor and the two POST spellings all reach
  // DeleteProfileTwoFactor.
  static constexpr Entry kTable[] = {
      {"", "GET", GetProfile},
      {"email", "PATCH", PatchProfileEmail},
      {"session-security", "PATCH", PatchProfileSessionSecurity},
      {"password", "POST", PostProfilePassword},
      {"two-factor", "GET", GetProfileTwoFactor},
      {"two-factor", "DELETE", DeleteProfileTwoFactor},
      {"two-factor/verify", "POST", PostProfileTwoFactorVerify},
      {"two-factor/disable", "POST", DeleteProfileTwoFactor},
      {"two-factor-delete", "POST", DeleteProfileTwoFactor},
  };
  // Set once the sub-path matches any row; this separates 405 (known path, other method) from 404.
  bool known = false;
  for (const Entry& e : kTable) {
    if (e.sub != sub) continue;
    known = true;
    if (e.method != r.method) continue;
    // A VM's own login has no account row: what would change is the row of
    // the account that shares the VM's id.
    if (e.method != "GET" && ctx.User && ctx.User->AccountID() == 0)
      return WriteError(w, 403, code::kForbidden, "A VM login has no profile to change");
    // Handlers check the method and login again themselves, so an anonymous PATCH reaches
    // RequireLogin here and gets 401.
    return e.handler(r, w, ctx);
  }
  if (known) return MethodNotAllowed(w);
  WriteError(w, 404, code::kNotFound, "Profile sub-resource not found");
}

void GetProfile(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  // Method and login are checked here too, so the handler answers the same when called outside the
  // table.
  if (!Method(r, w, "GET") || !RequireLogin(w, ctx)) return;
  WriteProfile(w, ctx, true);
}

void PatchProfileEmail(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!Method(r, w, "PATCH") || !RequireLogin(w, ctx)) return;
  auto body = JSONBody(r, w, {"email"});
  if (!body) return;
  std::string email = base::Trim(body->at("email"));
  if (email.empty() || email.find('@') == std::string::npos)
    return WriteError(w, 400, "invalid_email", "Invalid email address");
  if (auto st = users::SetOwn(ctx.User->ID, users::OwnColumn::kEmail, email); !st)
    return RespondDBError(w, &r, &ctx, "update email", "Failed to update email", st.error());
  // Copied into ctx.User so WriteProfile shows the new value without reading the row again.
  ctx.User->Email = email;
  WriteProfile(w, ctx, false);
}

void PatchProfileSessionSecurity(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!Method(r, w, "PATCH") || !RequireLogin(w, ctx)) return;
  auto body = JSONBody(r, w, {"session_security"});
  if (!body) return;
  // Not trimmed and case-sensitive: "Strict" and " strict" are both refused.
  const std::string& mode = body->at("session_security");
  if (mode != "" && mode != "strict" && mode != "device")
    return WriteError(w, 400, "invalid_session_security", "session_security must be empty, 'strict', or 'device'");
  if (auto st = users::SetOwn(ctx.User->ID, users::OwnColumn::kSessionSecurity, mode); !st)
    return RespondDBError(w, &r, &ctx, "update session security", "Failed to update session security", st.error());
  ctx.User->SessionSecurity = mode;
  WriteProfile(w, ctx, false);
}

void PostProfilePassword(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!Method(r, w, "POST") || !RequireLogin(w, ctx)) return;
  auto body = JSONBody(r, w, {"current_password", "new_password"});
  if (!body) return;
  const std::string& current = body->at("current_password");
  const std::string& fresh = body->at("new_password");
  // The checks run in this order: a missing current password, then a wrong one (401), then the new
  // password's length. A wrong current password with a short new one therefore gets 401.
  if (current.empty()) return WriteError(w, 400, "missing_current_password", "Current password is required");
  if (!authops::VerifyPasswordBounded(current, ctx.User->Password))
    return WriteError(w, 401, "invalid_current_password", "Current password is incorrect");
  // size() counts bytes, so eight bytes of a multi-byte password pass.
  if (fresh.size() < 8) return WriteError(w, 400, "weak_password", "New password must be at least 8 characters");
  std::string hash;
  {
    // Hashing costs what a check costs, so it waits for the same places.
    authops::PasswordCheckSlot slot;
    // The slot is held only while hashing and is released at the end of the block, before the
    // database write.
    hash = services::HashPassword(fresh);
  }
  if (auto st = users::SetOwn(ctx.User->ID, users::OwnColumn::kPasswordHash, hash); !st)
    return RespondDBError(w, &r, &ctx, "update password", "Failed to update password", st.error());
  ctx.User->Password = hash;
  // Success has no body; the stored hash is not returned.
  w.WriteHeader(204);
}

void GetProfileTwoFactor(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!Method(r, w, "GET") || !RequireLogin(w, ctx)) return;
  // An enabled account gets no QR code and no new secret.
  if (TwoFactorEnabled(*ctx.User)) return StatusAnswer(w, "Enabled");
  std::string secret = PendingSecret(ctx);
  // A secret is made only when the session has none, so repeated GETs in one session show the same
  // secret, and another session gets its own.
  if (secret.empty()) {
    auto fresh = GenerateGoogleAuthSecret();
    if (!fresh) return WriteError(w, 500, code::kInternal, "Failed to generate 2FA secret");
    // Sealing comes before anything is stored, so a sealing failure leaves the session as it was.
    auto sealed = services::SealTOTPSecret(*fresh);
    if (!sealed) return WriteError(w, 500, code::kInternal, "Failed to generate 2FA secret");
    secret = std::move(*fresh);
    // Written through the session manager and also into ctx.SessionData, so later reads in this
    // request see it. Save runs before StatusAnswer writes the body.
    ctx.SessionManager->SetSessionData(kPendingSecret, json::string(*sealed));
    ctx.SessionData[std::string(kPendingSecret)] = json::string(*sealed);
    ctx.SessionManager->Save(w, ctx.Domain);
  }
  // The issuer is the Host header as the browser sent it; it only labels
  // the entry in the caller's own app.
  auto svg = GenerateQRCodeSVG("otpauth://totp/Tavrinx?secret=" + secret + "&issuer=" + r.host, 200);
  // If the QR code cannot be made, the reply still says Disabled, without an svg.
  StatusAnswer(w, "Disabled", svg ? *svg : std::string());
}

void PostProfileTwoFactorVerify(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  if (!Method(r, w, "POST") || !RequireLogin(w, ctx)) return;
  auto body = JSONBody(r, w, {"code"});
  if (!body) return;
  const std::string& code = body->at("code");
  // An empty code is refused before the pending secret is looked at.
  if (code.empty()) return WriteError(w, 400, "missing_code", "Verification code is required");
  std::string secret = PendingSecret(ctx);
  if (secret.empty())
    return WriteError(w, 400, "no_pending_setup", "No pending 2FA setup; call GET /api/v1/profile/two-factor first");
  if (!authops::VerifyGoogleAuthCode(secret, code))
    return WriteError(w, 400, "invalid_code", "Verification code is incorrect");
  // The revealed secret is sealed again for the column rather than copied from the session.
  auto sealed = services::SealTOTPSecret(secret);
  if (!sealed) return WriteError(w, 500, code::kInternal, "Failed to enable 2FA");
  // The column becomes {"ga":"1","ga_secret":<sealed>}; serialize keeps insertion order, so "ga"
  // comes first.
  json::object column;
  column.emplace("ga", "1");
  column.emplace("ga_secret", *sealed);
  std::string text = json::serialize(column);
  if (auto st = users::SetOwn(ctx.User->ID, users::OwnColumn::kTwoFactor, text); !st)
    return RespondDBError(w, &r, &ctx, "enable 2FA", "Failed to enable 2FA", st.error());
  ctx.User->TwoFactor = text;
  // Sets the session flag GoogleAuthenticator to true and saves it along with the response.
  ctx.SessionManager->SetSessionData("GoogleAuthenticator", true);
  ctx.SessionManager->Save(w, ctx.Domain);
  StatusAnswer(w, "Enabled");
}

void DeleteProfileTwoFactor(net::Request& r, net::ResponseWriter& w, Context& ctx) {
  // Both DELETE and POST are taken, because the table routes both methods here.
  if (r.method != "DELETE" && r.method != "POST") return MethodNotAllowed(w);
  if (!RequireLogin(w, ctx)) return;
  // A stolen session alone must not be enough to drop the second factor:
  // the current password or a code of the enrolled app proves the owner.
  if (TwoFactorEnabled(*ctx.User)) {
    // With allow_empty, a missing body reads as no fields and gets missing_credentials below
    // rather than invalid_json. When two-factor is off, the body is never read.
    auto body = JSONBody(r, w, {"current_password", "code"}, true);
    if (!body) return;
    const std::string& password = body->at("current_password");
    const std::string& code = body->at("code");
    if (password.empty() && code.empty())
      return WriteError(w, 400, "missing_credentials", "Current password or verification code is required");
    bool proven = false;
    // The code is tried first; if it fails and a password was given, the password is tried. Either
    // one is enough.
    if (!code.empty()) {
      std::string secret = EnrolledSecret(*ctx.User);
      proven = !secret.empty() && authops::VerifyGoogleAuthCode(secret, code);
    }
    if (!proven && !password.empty()) proven = authops::VerifyPasswordBounded(password, ctx.User->Password);
    if (!proven) {
      // When both were given and both failed, the error names the password.
      if (!password.empty()) return WriteError(w, 401, "invalid_current_password", "Current password is incorrect");
      return WriteError(w, 400, "invalid_code", "Verification code is incorrect");
    }
  }
  // The column is set to "" rather than NULL; TwoFactorEnabled reads both as off.
  if (auto st = users::SetOwn(ctx.User->ID, users::OwnColumn::kTwoFactor, ""); !st)
    return RespondDBError(w, &r, &ctx, "disable 2FA", "Failed to disable 2FA", st.error());
  ctx.User->TwoFactor = "";
  w.WriteHeader(204);
}

}  // namespace apiv1
