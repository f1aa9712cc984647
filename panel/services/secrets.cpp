/*
 * Hashes and checks account passwords and seals and opens stored secrets under the configured
 * master key. HashPassword writes Argon2id with its costs and salt into the hash text, and
 * VerifyArgon2id reads them back from that text, so older hashes with other costs still verify.
 * VerifyPassword and Decrypt choose the form by prefix: argon2 hash, hex SHA-256 or legacy for
 * passwords, and "AESGCM$" or legacy for secrets. Each overload without a key reads the current
 * configuration on every call and passes it to the one that takes the key.
 */
#include "panel/services/secrets.h"
#include "panel/services/sealed.h"

#include <argon2.h>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "panel/config/config.h"
#include "panel/utils/random.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"
#include "pkg/crypto/sshkey.h"

namespace services {
namespace {

// Fixed for good: every stored secret's key is derived over these bytes.
constexpr std::string_view kDerivationLabel = "moxel-stored-key-1";
// Pins the label's length, so any edit to the label fails to compile instead of silently changing
// every derived key.
static_assert(kDerivationLabel.size() == 18);

constexpr std::string_view kHashPrefix = "$argon2";
// These costs only shape new hashes; verification takes the costs written in each hash, so
// changing them leaves stored hashes readable.
constexpr uint32_t kHashMemoryKiB = 65536;
constexpr uint32_t kHashPasses = 1;
constexpr uint32_t kHashLanes = 4;
constexpr size_t kSaltSize = 16;
constexpr size_t kHashKeySize = 32;

// Read on every call, nothing cached, so a configuration change takes effect on the next
// operation.
std::string CurrentKey() { return config::Get()->EncryptionKey; }

// Argon2id v19 of the password; nothing when libargon2 refuses the inputs
// (salt under 8 bytes, key under 4 bytes, memory under 8 KiB per lane...).
std::optional<std::string> Argon2id(std::string_view password, std::string_view salt, uint32_t passes,
                                    uint32_t memory_kib, uint32_t lanes, size_t key_size) {
  std::string key(key_size, '\0');
  int rc = argon2id_hash_raw(passes, memory_kib, lanes, password.data(), password.size(), salt.data(), salt.size(),
                             key.data(), key.size());
  if (rc != ARGON2_OK) return std::nullopt;
  return key;
}

// With name "m=", "m=65536" gives 65536, while "m=", "m=0" and "m=12x" give nothing: the digits
// must fill the rest and the value must be above zero.
std::optional<uint32_t> CostValue(std::string_view part, std::string_view name) {
  if (!part.starts_with(name)) return std::nullopt;
  part.remove_prefix(name.size());
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (part.empty() || ec != std::errc() || p != part.data() + part.size() || v == 0) return std::nullopt;
  return v;
}


}  // namespace

std::string HashPassword(std::string_view password) {
  std::string salt = utils::MustRandomBytes(kSaltSize, false);
  auto key = Argon2id(password, salt, kHashPasses, kHashMemoryKiB, kHashLanes, kHashKeySize);
  if (!key) {
    // Only a failed 64 MiB allocation gets here; there is no hash to give.
    fmt::print(stderr, "fatal: argon2id failed\n");
    std::abort();
  }
  return fmt::format("$argon2id$v=19$m={},t={},p={}${}${}", kHashMemoryKiB, kHashPasses, kHashLanes,
                     base::Base64Encode(salt, false), base::Base64Encode(*key, false));
}

bool VerifyArgon2id(std::string_view password, std::string_view hash) {
  // "$argon2id$v=19$m=...$salt$key" splits into six parts, the first one empty; the cost part is
  // found by its "m=" start, and the salt and key must follow it.
  auto parts = base::Split(hash, "$");
  if (parts.size() < 6) return false;
  size_t i = 0;
  while (i < parts.size() && !parts[i].starts_with("m=")) ++i;
  if (i + 2 >= parts.size()) return false;
  auto costs = base::Split(parts[i], ",");
  if (costs.size() != 3) return false;
  auto memory = CostValue(costs[0], "m=");
  auto passes = CostValue(costs[1], "t=");
  auto lanes = CostValue(costs[2], "p=");
  // The lane count is capped at 255 before libargon2 sees it.
  if (!memory || !passes || !lanes || *lanes > 255) return false;
  auto salt = base::Base64Decode(parts[i + 1], false);
  auto want = base::Base64Decode(parts[i + 2], false);
  if (!salt || !want) return false;
  // The output length is the stored key's decoded length, so a hash with a key size other than 32
  // still verifies.
  auto got = Argon2id(password, *salt, *passes, *memory, *lanes, want->size());
  return got && base::ConstantTimeEqual(*got, *want);
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
  // Only the legacy comparison needs the master key; hashes are checked
  // without touching the configuration.
  if (stored.empty() || stored.starts_with(kHashPrefix)) return VerifyPassword(password, stored, "");
  return VerifyPassword(password, stored, CurrentKey());
}

// The forms are tried in a fixed order: argon2 text, then hex SHA-256, then the legacy form, which
// needs a non-empty key.
bool VerifyPassword(std::string_view password, std::string_view stored, std::string_view encryption_key) {
  if (stored.empty()) return false;
  if (stored.starts_with(kHashPrefix)) return VerifyArgon2id(password, stored);
  if (base::ConstantTimeEqual(base::HexEncode(crypto::Sha256(password)), stored)) return true;
  if (encryption_key.empty()) return false;
  return base::ConstantTimeEqual(LegacyEncrypt(password, encryption_key), stored);
}

std::string LegacyEncrypt(std::string_view text) { return LegacyEncrypt(text, CurrentKey()); }

std::string LegacyDecrypt(std::string_view text) { return LegacyDecrypt(text, CurrentKey()); }


std::string DeriveAESKey() { return DeriveAESKey(CurrentKey()); }

// The master key is the HMAC key and the fixed label the message, so one master key always yields
// the same 32-byte AES key.
std::string DeriveAESKey(std::string_view encryption_key) {
  return crypto::HmacSha256(encryption_key, kDerivationLabel);
}

base::Result<std::string> Encrypt(std::string_view plain) {
  // The empty text stays empty without reading the key, which Decrypt mirrors by giving the empty
  // text back for empty input.
  if (plain.empty()) return std::string();
  return Encrypt(plain, CurrentKey());
}

base::Result<std::string> Encrypt(std::string_view plain, std::string_view encryption_key) {
  if (plain.empty()) return std::string();
  // A fresh random nonce on every call, placed ahead of the sealed bytes so Decrypt can split it
  // off again.
  auto nonce = crypto::RandomBytes(crypto::kGcmNonceSize);
  if (!nonce) return base::Fail(nonce.error().Wrap("encrypt"));
  auto sealed = crypto::AesGcmSeal(DeriveAESKey(encryption_key), *nonce, plain);
  if (!sealed) return base::Fail(sealed.error().Wrap("encrypt"));
  return std::string(kSecretPrefix) + base::Base64Encode(*nonce + *sealed);
}

std::string RevealSealed(std::string_view stored) {
  // Only a value with the stored prefix is decrypted; anything else is returned as it stands, so a
  // plain value never reaches the legacy path.
  if (stored.starts_with(kSecretPrefix)) return Decrypt(stored);
  return std::string(stored);
}

std::string Decrypt(std::string_view stored) {
  if (stored.empty()) return {};
  return Decrypt(stored, CurrentKey());
}

std::string Decrypt(std::string_view stored, std::string_view encryption_key) {
  if (stored.empty()) return {};
  if (stored.starts_with(kSecretPrefix)) {
    auto data = base::Base64Decode(stored.substr(kSecretPrefix.size()), true);
    if (!data) {
      base::LogLine("[WARN] Decrypt: AES-GCM data failed base64 decode, returning empty: illegal base64 data");
      return {};
    }
    std::string key = DeriveAESKey(encryption_key);
    if (key.size() != 32) {
      base::Logf("[WARN] Decrypt: AES cipher creation failed, returning empty: invalid key size {}", key.size());
      return {};
    }
    // Anything shorter than a nonce plus a tag cannot hold a sealed value, so it is refused before
    // the split below.
    if (data->size() < crypto::kGcmNonceSize + crypto::kGcmTagSize) {
      base::LogLine("[WARN] Decrypt: AES-GCM data too short for nonce+overhead, returning empty");
      return {};
    }
    std::string_view d = *data;
    // The first kGcmNonceSize bytes are the nonce, the rest ciphertext and tag, matching the
    // layout Encrypt writes.
    auto plain = crypto::AesGcmOpen(key, d.substr(0, crypto::kGcmNonceSize), d.substr(crypto::kGcmNonceSize));
    if (plain) return std::move(*plain);
    // Sizes were checked above, so a failure that is not the tag's is the
    // cipher context itself.
    if (base::Is(plain.error(), crypto::ErrCipherSetup))
      base::Logf("[WARN] Decrypt: AES-GCM creation failed, returning empty: {}", plain.error().message());
    else
      base::Logf("[WARN] Decrypt: AES-GCM open failed, returning empty: {}", plain.error().message());
    return {};
  }
  // Only checked when the stored prefix is absent; anything neither form recognises gives the
  // empty text with a warning.
  if (IsLegacyXOR(stored)) return LegacyDecrypt(stored, encryption_key);
  base::LogLine("[WARN] Decrypt: Unrecognized encryption format (no AESGCM prefix, not legacy XOR), returning empty");
  return {};
}

std::string DecryptPassword(std::string_view stored) {
  // A hash cannot be reversed, so it gives the empty text without reaching Decrypt and without a
  // warning line.
  if (stored.starts_with(kHashPrefix)) return {};
  return Decrypt(stored);
}

std::string DecryptPassword(std::string_view stored, std::string_view encryption_key) {
  if (stored.starts_with(kHashPrefix)) return {};
  return Decrypt(stored, encryption_key);
}

base::Result<SSHKeyPair> GenerateSSHKeyPair() { return GenerateSSHKeyPair(CurrentKey()); }

// The private key is returned only in sealed form under encryption_key; the public line stays
// plain for authorized_keys.
base::Result<SSHKeyPair> GenerateSSHKeyPair(std::string_view encryption_key) {
  auto key = crypto::GenerateEd25519();
  if (!key) return base::Fail(key.error().Wrap("failed to generate key"));
  auto pem = crypto::MarshalOpenSSHPrivateKey(*key);
  if (!pem) return base::Fail(pem.error().Wrap("failed to marshal private key"));
  auto line = crypto::AuthorizedKeyLine(crypto::Ed25519PublicBlob(key->public_key));
  if (!line) return base::Fail(line.error().Wrap("failed to create SSH public key"));
  auto sealed = Encrypt(*pem, encryption_key);
  if (!sealed) return base::Fail(sealed.error());
  return SSHKeyPair{std::move(*sealed), std::move(*line)};
}

base::Result<std::string> PublicKeyFromPrivateKey(std::string_view pem) {
  auto blob = crypto::PublicBlobFromPrivateKey(pem);
  if (!blob) return base::Fail(blob.error().Wrap("failed to parse private key"));
  return crypto::AuthorizedKeyLine(*blob);
}

std::string RandStr(size_t n) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static_assert(kAlphabet.size() == 62);
  std::string out = utils::MustRandomBytes(n);
  // Each random byte picks a letter by remainder: byte 65 gives 65 % 62 = 3, the letter "d".
  for (char& c : out) c = kAlphabet[static_cast<unsigned char>(c) % kAlphabet.size()];
  return out;
}

std::string GenerateMAC() { return utils::GenerateMAC(); }

}  // namespace services
