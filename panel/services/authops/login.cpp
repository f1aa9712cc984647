/*
 * Decides whether a username and password may log in, checking the users table first and the vm
 * table only when no panel row exists. When the tracker asks for a captcha for the address, the
 * captcha is checked before any database lookup. A wrong password or unknown name goes through
 * BadCredentials, which counts the failure. A completed login resets the address in the tracker
 * and writes a logs_login row. An account with the authenticator flag set gets a partial result
 * from Login, and TwoFactor finishes it after the per-username and per-address code limiter and a
 * one-time code check.
 */
#include "panel/services/authops/login.h"

#include <boost/json.hpp>
#include <map>
#include <optional>

#include "panel/db/db.h"
#include "panel/models/models.h"
#include "panel/services/authops/captcha.h"
#include "panel/services/authops/password_gate.h"
#include "panel/services/authops/second_factor.h"
#include "panel/services/authops/totp.h"
#include "panel/services/authops/tracker.h"
#include "panel/services/totp_secret.h"

namespace authops {
namespace {

// Lets a return statement hand a base::Error straight back as the failing side of a base::Result.
std::unexpected<base::Error> Failed(const base::Error& err) { return base::Fail(err); }

// Keeps the sentinel's identity so base::Is still matches, while the message gains the detail; for
// example ErrDatabase with "no such table: users" reads "Database error: no such table: users".
base::Error Wrapped(const base::Sentinel& s, std::string_view detail) {
  return base::Errorf("{}: {}", s.text, detail).With(s);
}

// The two_factor column: a JSON object of text values. Nothing when it is
// NULL, empty, or does not decode as such an object.
struct TwoFactorSetting {
  // Separates "no setting" (TwoFactor answers ErrTwoFactorNotEnabled) from "text that did not
  // decode" (present but values empty, which gives ErrInvalidTwoFactorConfig).
  bool present = false;  // the column holds text at all
  std::optional<std::map<std::string, std::string>> values;
  // Requires a "ga" value starting with "1": {"ga":"0"} is off, and an undecodable column is off
  // as well, so such accounts log in with the password alone.
  bool On() const {
    if (!values) return false;
    auto it = values->find("ga");
    return it != values->end() && it->second.starts_with("1");
  }
};

// One non-string value rejects the whole object: {"ga":1,"ga_secret":"..."} yields present true
// with no values, so On() is false.
TwoFactorSetting ReadTwoFactor(const std::optional<std::string>& column) {
  TwoFactorSetting s;
  if (!column || column->empty()) return s;
  s.present = true;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*column, ec);
  if (ec || !v.is_object()) return s;
  std::map<std::string, std::string> values;
  for (const auto& [k, val] : v.as_object()) {
    if (!val.is_string()) return s;
    values[std::string(k)] = std::string(val.as_string());
  }
  s.values = std::move(values);
  return s;
}

// The hostname column is written blank and the date comes from the database's own timestamp.
void LogLogin(const std::string& username, const std::string& level, const std::string& addr) {
  // A failed record never undoes a login.
  (void)db::Insert("logs_login", {{"date", db::UnixTimestamp()},
                                  {"username", username},
                                  {"level", level},
                                  {"ip_address", addr},
                                  {"hostname", ""}});
}

// The failure is recorded before the tracker is asked, so the attempt that crosses the threshold
// itself carries ErrCaptchaNext and the client can show the captcha on the next try.
std::unexpected<base::Error> BadCredentials(const std::string& addr) {
  GetLoginAttemptTracker().RecordFailure(addr);
  base::Error err(ErrInvalidCredentials);
  if (GetLoginAttemptTracker().IsCaptchaRequired(addr)) err = err.With(ErrCaptchaNext);
  return base::Fail(std::move(err));
}

// Reached only when no users row has this name, so a name in both tables is always judged against
// the panel account; a VM login always has level "vm" and CanCreate false.
base::Result<LoginResult> LoginVM(const std::string& username, std::string_view password, const std::string& addr) {
  auto vm = db::Get<models::VM>("SELECT * FROM vm WHERE username = ?", username);
  if (!vm) {
    if (base::Is(vm.error(), db::ErrNoRows)) return BadCredentials(addr);
    return Failed(Wrapped(ErrDatabase, vm.error().message()));
  }
  // The password is checked before suspension, so only someone who knows it learns the suspension
  // reason; a suspended account returns without counting or resetting the tracker.
  if (!VerifyPasswordBounded(password, vm->Password)) return BadCredentials(addr);
  if (vm->IsSuspended()) return Failed(Wrapped(ErrAccountSuspended, vm->SuspendedReason));
  GetLoginAttemptTracker().Reset(addr);
  LogLogin(vm->Username, "vm", addr);
  LoginResult r;
  r.Username = vm->Username;
  r.Level = "vm";
  return r;
}

}  // namespace

base::Result<LoginResult> Login(std::string_view username_in, std::string_view password, std::string_view captcha_id,
                                std::string_view captcha_solution, const std::string& addr) {
  // Empty input fails before the tracker is consulted, so it is neither counted nor gated by the
  // captcha.
  if (username_in.empty() || password.empty()) return Failed(ErrCredentialsRequired);
  const std::string username(username_in);

  // Without a valid captcha the password is never evaluated; a missing or wrong captcha returns
  // without recording a failure.
  if (GetLoginAttemptTracker().IsCaptchaRequired(addr)) {
    if (captcha_id.empty() || captcha_solution.empty())
      return Failed(base::Error(ErrCaptchaRequired).With(ErrCaptchaNext));
    if (!GetCaptchas().Verify(std::string(captcha_id), captcha_solution))
      return Failed(base::Error(ErrInvalidCaptcha).With(ErrCaptchaNext));
  }

  auto user = db::Get<models::User>("SELECT * FROM users WHERE username = ?", username);
  if (!user) {
    // Only "no such row" falls through to the VM accounts; any other database error is returned
    // uncounted, so an outage does not push clients into the captcha.
    if (base::Is(user.error(), db::ErrNoRows)) return LoginVM(username, password, addr);
    return Failed(Wrapped(ErrDatabase, user.error().message()));
  }
  if (!VerifyPasswordBounded(password, user->Password)) return BadCredentials(addr);
  if (user->IsSuspended()) return Failed(Wrapped(ErrAccountSuspended, user->SuspendedReason));

  LoginResult r;
  r.Username = user->Username;
  r.Level = user->Level;
  r.CanCreate = user->CanCreateResources();
  // Stops before Reset and LogLogin: the result carries only Username and the method, with no
  // Level to bind a session to.
  if (ReadTwoFactor(user->TwoFactor).On()) {
    // The address's failures and its captcha stay until the code is right:
    // a known password must not buy a clean slate for guessing.
    r.CanCreate = false;
    r.Level.clear();
    r.TwoFactorMethod = kTwoFactorMethod;
    return r;
  }
  GetLoginAttemptTracker().Reset(addr);
  LogLogin(user->Username, user->Level, addr);
  return r;
}

base::Result<LoginResult> TwoFactor(std::string_view username_in, std::string_view code, const std::string& addr) {
  if (username_in.empty() || code.empty()) return Failed(ErrCredentialsRequired);
  const std::string username(username_in);
  // The limiter is asked before the database, so a throttled username and address pair costs no
  // lookup and no code check.
  if (GetSecondFactors().RetryAfter(username, addr) > 0) return Failed(ErrTooManyCodes);
  auto user = db::Get<models::User>("SELECT * FROM users WHERE username = ?", username);
  if (!user) return Failed(ErrUserNotFound);
  const TwoFactorSetting setting = ReadTwoFactor(user->TwoFactor);
  // No text in the column at all: two-factor was never set up.
  if (!setting.present) return Failed(ErrTwoFactorNotEnabled);
  // A decoded object with the flag off or with no secret is a broken setting rather than a
  // disabled one.
  if (!setting.On() || !setting.values->contains("ga_secret")) return Failed(ErrInvalidTwoFactorConfig);
  // Yields the matched time step, or nothing when the code does not match; the step is what Accept
  // uses to refuse a second use.
  auto step = MatchGoogleAuthCode(services::RevealTOTPSecret(setting.values->at("ga_secret")), code);
  // A code seen once, by us or by someone looking over a shoulder, is spent.
  if (!step || !GetSecondFactors().Accept(username, addr, *step)) {
    GetSecondFactors().RecordFailure(username, addr);
    return Failed(ErrInvalidVerificationCode);
  }
  // Only here, after a right code, are the address's password failures and captcha cleared.
  GetLoginAttemptTracker().Reset(addr);
  LogLogin(user->Username, user->Level, addr);
  LoginResult r;
  r.Username = user->Username;
  r.Level = user->Level;
  r.CanCreate = user->CanCreateResources();
  return r;
}

}  // namespace authops
