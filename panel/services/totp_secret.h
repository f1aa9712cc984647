// How an authenticator secret is kept at rest: in the stored-secret form of
// secrets.h, both in the account's two_factor column and in the session data
// of a pending enrolment. Secrets written before that (plain Base32) are
// still read as they are. Safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace services {

// The stored form of a Base32 secret.
base::Result<std::string> SealTOTPSecret(std::string_view secret);
// The Base32 secret of a stored value: decrypted when it is in the stored
// form (empty when that fails), otherwise the value itself. A plain Base32
// secret must not go through Decrypt: it can read as the older reversible
// form and would come out as garbage.
std::string RevealTOTPSecret(std::string_view stored);

}  // namespace services
