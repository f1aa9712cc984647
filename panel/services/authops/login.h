// Whether a username and password may log in: panel accounts first, then the
// login accounts of VMs, with the captcha throttle of the login-attempt
// tracker and the second step for accounts with an authenticator app. Every
// completed login is recorded in logs_login. Safe from any thread (the
// request threads call it); each Argon2id check holds a PasswordCheckSlot.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace authops {

inline const base::Sentinel ErrCredentialsRequired{"Username and password are required", base::Kind::kInvalidArgument};
inline const base::Sentinel ErrCaptchaRequired{"Captcha is required"};
inline const base::Sentinel ErrInvalidCaptcha{"Invalid captcha"};
inline const base::Sentinel ErrInvalidCredentials{"Invalid username or password", base::Kind::kUnauthenticated};
// Wrapped with the suspension reason: "Account is suspended: <reason>".
inline const base::Sentinel ErrAccountSuspended{"Account is suspended", base::Kind::kPermissionDenied};
// Added to a refusal when the next attempt from the address must carry a captcha.
inline const base::Sentinel ErrCaptchaNext{"captcha required next"};
// Wrapped with the cause: "Database error: <cause>".
inline const base::Sentinel ErrDatabase{"Database error", base::Kind::kUnavailable};
inline const base::Sentinel ErrUserNotFound{"User not found", base::Kind::kNotFound};
inline const base::Sentinel ErrTwoFactorNotEnabled{"Two-factor is not enabled for this account"};
inline const base::Sentinel ErrInvalidTwoFactorConfig{"Invalid two-factor configuration"};
inline const base::Sentinel ErrInvalidVerificationCode{"Invalid verification code"};
// Too many wrong codes for this account or from this address: wait a while.
inline const base::Sentinel ErrTooManyCodes{"Too many verification attempts, try again later"};

inline constexpr std::string_view kTwoFactorMethod = "GoogleAuthenticator";

// A proven password. When TwoFactorMethod is set the account still owes its
// second step: nothing is logged yet, Level and CanCreate are empty, and the
// caller may only remember Username for the second step. Otherwise the
// caller binds the session to Username.
struct LoginResult {
  std::string Username;
  std::string Level;  // "admin", "reseller", "user", or "vm" for a VM login
  bool CanCreate = false;
  std::string TwoFactorMethod;  // kTwoFactorMethod when a second step is owed
};

// Refusals: the sentinels above. ErrInvalidCredentials, ErrCaptchaRequired
// and ErrInvalidCaptcha also carry ErrCaptchaNext when the next attempt from
// addr needs a captcha.
base::Result<LoginResult> Login(std::string_view username, std::string_view password, std::string_view captcha_id,
                                std::string_view captcha_solution, const std::string& addr);

// The second step: only for the username whose password this session has
// just proven (the caller checks that).
base::Result<LoginResult> TwoFactor(std::string_view username, std::string_view code, const std::string& addr);

}  // namespace authops
