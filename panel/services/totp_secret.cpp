#include "panel/services/totp_secret.h"

#include "panel/services/secrets.h"

namespace services {

base::Result<std::string> SealTOTPSecret(std::string_view secret) {
  if (secret.empty()) return base::Fail("empty authenticator secret");
  return Encrypt(secret);
}

std::string RevealTOTPSecret(std::string_view stored) {
  if (stored.starts_with(kSecretPrefix)) return Decrypt(stored);
  return std::string(stored);
}

}  // namespace services
