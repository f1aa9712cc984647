// Whether a username and password may log in: panel accounts first, then the
// login accounts of VMs, with the captcha throttle of the login-attempt
// tracker and the second step for accounts with an authenticator app. Every
// completed login is recorded in logs_login. Safe from any thread (the
// request threads call it); each Argon2id check holds a PasswordCheckSlot.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/error.h"

namespace authops {

inline const base::Sentinel ErrCredentialsRequired{"Username and password are required"};
inline const base::Sentinel ErrCaptchaRequired{"Captcha is required"};
inline const base::Sentinel ErrInvalidCaptcha{"Invalid captcha"};
inline const base::Sentinel ErrInvalidCredentials{"Invalid username or password"};
// Wrapped with the suspension reason: "Account is suspended: <reason>".
inline const base::Sentinel ErrAccountSuspended{"Account is suspended"};
inline const base::Sentinel ErrTwoFactorRequired{"Two-factor authentication required"};
// Wrapped with the cause: "Database error: <cause>".
inline const base::Sentinel ErrDatabase{"Database error"};
inline const base::Sentinel ErrUserNotFound{"User not found"};
inline const base::Sentinel ErrTwoFactorNotEnabled{"Two-factor is not enabled for this account"};
inline const base::Sentinel ErrInvalidTwoFactorConfig{"Invalid two-factor configuration"};
inline const base::Sentinel ErrInvalidVerificationCode{"Invalid verification code"};
// Too many wrong codes for this account or from this address: wait a while.
inline const base::Sentinel ErrTooManyCodes{"Too many verification attempts, try again later"};

inline constexpr std::string_view kTwoFactorMethod = "GoogleAuthenticator";

struct LoginResult {
  bool Success = false;  // the caller binds the session to Username
  std::string Username;  // also set when a second factor is required
  std::string Level;     // "admin", "reseller", "user", or "vm" for a VM login
  bool CanCreate = false;
  std::string TwoFactorMethod;   // kTwoFactorMethod when a second factor is required
  bool CaptchaRequired = false;  // the next attempt from this address needs a captcha
};

// The result comes with an error on failure; CaptchaRequired and Username
// are meaningful beside some errors (see the sentinels above).
using LoginOutcome = std::pair<LoginResult, base::Status>;

LoginOutcome Login(std::string_view username, std::string_view password, std::string_view captcha_id,
                   std::string_view captcha_solution, const std::string& addr);

// The second step: only for the username whose password this session has
// just proven (the caller checks that).
LoginOutcome TwoFactor(std::string_view username, std::string_view code, const std::string& addr);

}  // namespace authops
