// The panel's protected values: account password hashes (Argon2id, with the
// older forms still accepted), stored secrets read back later ("AESGCM$" +
// AES-256-GCM under a key derived from encryption_key, and the older
// reversible form), SSH key pairs, random strings and MAC addresses.
//
// Every operation is stateless and safe from any thread. The master key is
// encryption_key of the current configuration (config::Get()); each
// operation that uses it also takes it explicitly, which is what tests and
// callers holding a record use.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace services {

// "AESGCM$" + padded standard Base64 of nonce || ciphertext || tag.
inline constexpr std::string_view kSecretPrefix = "AESGCM$";

// "$argon2id$v=19$m=65536,t=1,p=4$<salt>$<key>", 97 characters.
std::string HashPassword(std::string_view password);

// Argon2id hash text, lower-case hex SHA-256, or the legacy reversible form.
bool VerifyPassword(std::string_view password, std::string_view stored);
bool VerifyPassword(std::string_view password, std::string_view stored, std::string_view encryption_key);
bool VerifyArgon2id(std::string_view password, std::string_view hash);

bool IsLegacyXOR(std::string_view text);
std::string LegacyEncrypt(std::string_view text);
std::string LegacyEncrypt(std::string_view text, std::string_view encryption_key);
std::string LegacyDecrypt(std::string_view text);
std::string LegacyDecrypt(std::string_view text, std::string_view encryption_key);

// The 32-byte AES key: HMAC-SHA256 under encryption_key over a fixed label.
std::string DeriveAESKey();
std::string DeriveAESKey(std::string_view encryption_key);

// Never yields the plain text: a failure is an error and no text.
base::Result<std::string> Encrypt(std::string_view plain);
base::Result<std::string> Encrypt(std::string_view plain, std::string_view encryption_key);
// The empty text for anything it cannot read, with one "[WARN] Decrypt: "
// log line saying why (none for the empty text).
std::string Decrypt(std::string_view stored);
std::string Decrypt(std::string_view stored, std::string_view encryption_key);
// Decrypt, except that a password hash gives the empty text silently.
std::string DecryptPassword(std::string_view stored);
std::string DecryptPassword(std::string_view stored, std::string_view encryption_key);

struct SSHKeyPair {
  std::string private_key;  // stored-secret text of the OpenSSH private key
  std::string public_key;   // authorized_keys line
};
base::Result<SSHKeyPair> GenerateSSHKeyPair();
base::Result<SSHKeyPair> GenerateSSHKeyPair(std::string_view encryption_key);
// The authorized_keys line of an unencrypted PEM private key.
base::Result<std::string> PublicKeyFromPrivateKey(std::string_view pem);

// n random letters and digits.
std::string RandStr(size_t n);
std::string GenerateMAC();

}  // namespace services
