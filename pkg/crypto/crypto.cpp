#include "pkg/crypto/crypto.h"

#include <memory>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace crypto {

std::string OpenSSLError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown openssl error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

std::string Sha256(std::string_view data) {
  unsigned char out[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[32];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}
Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256Stream::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}
std::string Sha256Stream::Finish() {
  unsigned char out[32];
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(n)) != 1)
    return base::Fail("read random bytes: {}", OpenSSLError());
  return out;
}

namespace {
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
base::Error Setup(std::string_view why) { return base::Errorf("aes-gcm: {}", why).With(ErrCipherSetup); }
}  // namespace

base::Result<std::string> AesGcmSeal(std::string_view key, std::string_view nonce, std::string_view plain) {
  if (key.size() != 32) return base::Fail(Setup("key must be 32 bytes"));
  if (nonce.size() != kGcmNonceSize) return base::Fail(Setup("nonce must be 12 bytes"));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) != 1)
    return base::Fail(Setup(OpenSSLError()));
  std::string out(plain.size() + kGcmTagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, fin = 0;
  if (EVP_EncryptUpdate(ctx.get(), o, &len, U(plain), int(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize, o + len + fin) != 1)
    return base::Fail("aes-gcm seal: {}", OpenSSLError());
  out.resize(size_t(len + fin) + kGcmTagSize);
  return out;
}

base::Result<std::string> AesGcmOpen(std::string_view key, std::string_view nonce, std::string_view sealed) {
  if (key.size() != 32) return base::Fail(Setup("key must be 32 bytes"));
  if (nonce.size() != kGcmNonceSize) return base::Fail(Setup("nonce must be 12 bytes"));
  if (sealed.size() < kGcmTagSize) return base::Fail(Setup("message too short"));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) != 1)
    return base::Fail(Setup(OpenSSLError()));
  std::string_view body = sealed.substr(0, sealed.size() - kGcmTagSize);
  std::string tag(sealed.substr(body.size()));
  std::string out(body.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, fin = 0;
  if (EVP_DecryptUpdate(ctx.get(), o, &len, U(body), int(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag.data()) != 1)
    return base::Fail("aes-gcm open: {}", OpenSSLError());
  if (EVP_DecryptFinal_ex(ctx.get(), o + len, &fin) != 1) {
    ERR_clear_error();
    return base::Fail("cipher: message authentication failed");
  }
  out.resize(size_t(len + fin));
  return out;
}

}  // namespace crypto
