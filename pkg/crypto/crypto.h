// Thin wrappers over OpenSSL 3's EVP interfaces for the primitives the four
// programs share. Every function is stateless and safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace crypto {

// Raw 32-byte digests; hex through base::HexEncode.
std::string Sha256(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);

// Incremental SHA-256 for files and streams.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view data);
  std::string Finish();  // raw digest; the stream is spent afterwards

 private:
  void* ctx_;  // EVP_MD_CTX, kept opaque so OpenSSL stays out of callers
};

// n bytes from the operating system's cryptographic random source.
base::Result<std::string> RandomBytes(size_t n);

// AES-256-GCM with a 12-byte nonce and the 16-byte tag appended to the
// ciphertext. Open fails when the tag does not authenticate; a failure
// before any data is read (sizes, the cipher's own setup) carries
// ErrCipherSetup.
inline const base::Sentinel ErrCipherSetup{"aes-gcm: the cipher could not be set up"};
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;
base::Result<std::string> AesGcmSeal(std::string_view key32, std::string_view nonce12, std::string_view plain);
base::Result<std::string> AesGcmOpen(std::string_view key32, std::string_view nonce12, std::string_view sealed);

// The last OpenSSL error as text, for wrapping.
std::string OpenSSLError();

}  // namespace crypto
