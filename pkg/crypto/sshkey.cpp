#include "pkg/crypto/sshkey.h"

#include <memory>
#include <optional>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"

namespace crypto {
namespace {

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEd25519 = "ssh-ed25519";

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

void PutU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void PutString(std::string& out, std::string_view s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// SSH mpint of a non-negative big-endian magnitude.
void PutMpint(std::string& out, std::string_view magnitude) {
  while (!magnitude.empty() && magnitude.front() == '\0') magnitude.remove_prefix(1);
  std::string v;
  if (!magnitude.empty() && (static_cast<unsigned char>(magnitude.front()) & 0x80)) v += '\0';
  v += magnitude;
  PutString(out, v);
}

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  std::optional<uint32_t> U32() {
    if (data_.size() < 4) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(data_[i]);
    data_.remove_prefix(4);
    return v;
  }
  std::optional<std::string_view> String() {
    auto n = U32();
    if (!n || *n > data_.size()) return std::nullopt;
    std::string_view s = data_.substr(0, *n);
    data_.remove_prefix(*n);
    return s;
  }
  std::string_view Rest() const { return data_; }

 private:
  std::string_view data_;
};

base::Result<std::string> ParseOpenSSH(std::string_view pem) {
  size_t begin = pem.find(kBegin);
  size_t end = pem.find(kEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin)
    return base::Fail("missing OpenSSH armour");
  std::string body;
  for (char c : pem.substr(begin + kBegin.size(), end - begin - kBegin.size()))
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
  auto raw = base::Base64Decode(body);
  if (!raw) return base::Fail("bad base64 in OpenSSH key");
  if (!std::string_view(*raw).starts_with(kMagic)) return base::Fail("not an openssh-key-v1 key");
  Reader r(std::string_view(*raw).substr(kMagic.size()));
  auto cipher = r.String();
  auto kdf = r.String();
  auto kdf_options = r.String();
  auto count = r.U32();
  if (!cipher || !kdf || !kdf_options || !count) return base::Fail("truncated OpenSSH key");
  if (*cipher != "none" || *kdf != "none") return base::Fail("private key is passphrase protected");
  if (*count != 1) return base::Fail("OpenSSH key file holds {} keys, want 1", *count);
  auto blob = r.String();
  auto section = r.String();
  if (!blob || !section) return base::Fail("truncated OpenSSH key");
  auto blob_type = Reader(*blob).String();
  Reader p(*section);
  auto check1 = p.U32();
  auto check2 = p.U32();
  auto type = p.String();
  if (!blob_type || !check1 || !check2 || !type) return base::Fail("truncated OpenSSH key");
  if (*check1 != *check2) return base::Fail("OpenSSH key check numbers differ");
  if (*type != *blob_type) return base::Fail("OpenSSH key types differ");
  if (*type == kEd25519) {
    auto pub = p.String();
    auto priv = p.String();
    if (!pub || !priv || pub->size() != 32 || priv->size() != 64) return base::Fail("malformed ed25519 key");
    if (priv->substr(32) != *pub || Ed25519PublicBlob(*pub) != *blob)
      return base::Fail("ed25519 public key does not match the private key");
    // The public key must be the one the seed yields.
    PKey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                          reinterpret_cast<const unsigned char*>(priv->data()), 32),
             EVP_PKEY_free);
    unsigned char derived[32];
    size_t n = sizeof derived;
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), derived, &n) != 1 || n != 32 ||
        std::string_view(reinterpret_cast<char*>(derived), n) != *pub)
      return base::Fail("ed25519 public key does not match the private key");
  }
  return std::string(*blob);
}

base::Result<std::string> BlobFromPKey(EVP_PKEY* key) {
  std::string blob;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519: {
      unsigned char pub[32];
      size_t n = sizeof pub;
      if (EVP_PKEY_get_raw_public_key(key, pub, &n) != 1) return base::Fail("ed25519: {}", OpenSSLError());
      return Ed25519PublicBlob(std::string_view(reinterpret_cast<char*>(pub), n));
    }
    case EVP_PKEY_RSA: {
      BIGNUM *n = nullptr, *e = nullptr;
      if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1 ||
          EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
        BN_free(n);
        return base::Fail("rsa: {}", OpenSSLError());
      }
      auto bytes = [](const BIGNUM* b) {
        std::string s(size_t(BN_num_bytes(b)), '\0');
        BN_bn2bin(b, reinterpret_cast<unsigned char*>(s.data()));
        return s;
      };
      PutString(blob, "ssh-rsa");
      PutMpint(blob, bytes(e));
      PutMpint(blob, bytes(n));
      BN_free(n);
      BN_free(e);
      return blob;
    }
    case EVP_PKEY_EC: {
      char group[64];
      size_t glen = 0;
      if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1)
        return base::Fail("ecdsa: {}", OpenSSLError());
      std::string_view g(group, glen), curve;
      if (g == "prime256v1" || g == "P-256") curve = "nistp256";
      else if (g == "secp384r1" || g == "P-384") curve = "nistp384";
      else if (g == "secp521r1" || g == "P-521") curve = "nistp521";
      else return base::Fail("ecdsa curve {} has no SSH name", g);
      unsigned char point[160];
      size_t plen = 0;
      if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &plen) != 1)
        return base::Fail("ecdsa: {}", OpenSSLError());
      PutString(blob, "ecdsa-sha2-" + std::string(curve));
      PutString(blob, curve);
      PutString(blob, std::string_view(reinterpret_cast<char*>(point), plen));
      return blob;
    }
    default:
      return base::Fail("unsupported key type");
  }
}

// Refuses to ask for a passphrase: encrypted keys simply fail to load.
int NoPassphrase(char*, int, int, void*) { return -1; }

}  // namespace

base::Result<Ed25519Key> GenerateEd25519() {
  PKey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free);
  if (!key) return base::Fail(base::Error(OpenSSLError()));
  Ed25519Key out{std::string(32, '\0'), std::string(32, '\0')};
  size_t n1 = 32, n2 = 32;
  if (EVP_PKEY_get_raw_private_key(key.get(), reinterpret_cast<unsigned char*>(out.seed.data()), &n1) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.public_key.data()), &n2) != 1 ||
      n1 != 32 || n2 != 32)
    return base::Fail(base::Error(OpenSSLError()));
  return out;
}

std::string Ed25519PublicBlob(std::string_view public_key) {
  std::string blob;
  PutString(blob, kEd25519);
  PutString(blob, public_key);
  return blob;
}

base::Result<std::string> MarshalOpenSSHPrivateKey(const Ed25519Key& key, std::string_view comment) {
  if (key.seed.size() != 32 || key.public_key.size() != 32) return base::Fail("ed25519 key must be 32+32 bytes");
  auto check = RandomBytes(4);
  if (!check) return base::Fail(check.error());
  std::string section = *check + *check;
  PutString(section, kEd25519);
  PutString(section, key.public_key);
  PutString(section, key.seed + key.public_key);
  PutString(section, comment);
  for (char pad = 1; section.size() % 8 != 0; ++pad) section += pad;

  std::string raw(kMagic);
  PutString(raw, "none");
  PutString(raw, "none");
  PutString(raw, "");
  PutU32(raw, 1);
  PutString(raw, Ed25519PublicBlob(key.public_key));
  PutString(raw, section);

  std::string b64 = base::Base64Encode(raw);
  std::string out = std::string(kBegin) + "\n";
  for (size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
  out += std::string(kEnd) + "\n";
  return out;
}

base::Result<std::string> AuthorizedKeyLine(std::string_view blob) {
  auto type = Reader(blob).String();
  if (!type || type->empty()) return base::Fail("malformed public key blob");
  return std::string(*type) + " " + base::Base64Encode(blob) + "\n";
}

base::Result<std::string> PublicBlobFromPrivateKey(std::string_view pem) {
  if (pem.find(kBegin) != std::string_view::npos) return ParseOpenSSH(pem);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  if (!bio) return base::Fail(base::Error(OpenSSLError()));
  PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr), EVP_PKEY_free);
  if (!key) return base::Fail("no PEM private key: {}", OpenSSLError());
  return BlobFromPKey(key.get());
}

}  // namespace crypto
