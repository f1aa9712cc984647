// SSH key texts: Ed25519 generation, the unencrypted OpenSSH private-key
// format ("openssh-key-v1" in its PEM armour) and authorized_keys lines.
// Stateless and safe from any thread.
//
// openssh-key-v1, every string a uint32 big-endian length and its bytes:
//   "openssh-key-v1\0"  string cipher ("none")  string kdf ("none")
//   string kdf options ("")  uint32 key count (1)  string public key blob
//   string private section:
//     uint32 check  uint32 check (equal; a wrong passphrase would differ)
//     string type  <type-specific private fields>  string comment
//     padding 1, 2, 3, ... up to a multiple of 8
// For Ed25519 the private fields are string public (32) and string
// seed || public (64); the public key blob is string type, string public.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace crypto {

struct Ed25519Key {
  std::string seed;    // 32-byte private seed
  std::string public_key;  // 32 bytes
};

base::Result<Ed25519Key> GenerateEd25519();

// The key in the unencrypted OpenSSH format with its PEM armour.
base::Result<std::string> MarshalOpenSSHPrivateKey(const Ed25519Key& key, std::string_view comment = "");

// SSH wire encoding of an Ed25519 public key.
std::string Ed25519PublicBlob(std::string_view public_key);

// "<type> <base64 of blob>\n"; the type is read from the blob.
base::Result<std::string> AuthorizedKeyLine(std::string_view blob);

// The public key blob of an unencrypted private key in PEM: the OpenSSH
// format (any key type), or PKCS#8 / traditional PEM for Ed25519, RSA and
// ECDSA on the NIST curves.
base::Result<std::string> PublicBlobFromPrivateKey(std::string_view pem);

}  // namespace crypto
