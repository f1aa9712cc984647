/*
 * Turns an authenticator secret into its stored form, refusing an empty one, and hands stored
 * values to RevealSealed to read them back.
 */
#include "panel/services/totp_secret.h"

#include "panel/services/sealed.h"
#include "panel/services/secrets.h"

namespace services {

base::Result<std::string> SealTOTPSecret(std::string_view secret) {
  if (secret.empty()) return base::Fail("empty authenticator secret");
  return Encrypt(secret);
}

std::string RevealTOTPSecret(std::string_view stored) { return RevealSealed(stored); }

}  // namespace services
