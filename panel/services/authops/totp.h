// Time-based one-time codes of authenticator apps (RFC 6238 over RFC 4226):
// HMAC-SHA-1, 30-second steps from the Unix epoch, 6 digits, and one step of
// clock drift either way. Stateless and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace authops {

inline constexpr int64_t kTotpStep = 30;

// True when code is the secret's code of the current step, the one before or
// the one after. A secret that does not decode never matches.
bool VerifyGoogleAuthCode(std::string_view secret, std::string_view code,
                          const base::Clock& clock = base::SystemClock());
// The same check, answering the time step whose code matched.
std::optional<uint64_t> MatchGoogleAuthCode(std::string_view secret, std::string_view code,
                                            const base::Clock& clock = base::SystemClock());

// RFC 4648 Base32; lower-case letters are taken as upper-case, and padding is
// required when the length is not a multiple of 8.
base::Result<std::string> Base32Decode(std::string_view text);

// The 6-digit code of one counter, compared with code in constant time.
bool TotpVerifyWindow(std::string_view key, uint64_t counter, std::string_view code);

}  // namespace authops
