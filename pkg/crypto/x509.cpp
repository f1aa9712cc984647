#include "pkg/crypto/x509.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>

#include "pkg/crypto/crypto.h"

namespace crypto {
namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using ReqPtr = std::unique_ptr<X509_REQ, Deleter<X509_REQ, X509_REQ_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

EVP_PKEY* Key(const PrivateKey& k) { return static_cast<EVP_PKEY*>(k.Raw()); }

// The curve of an ECDSA key type as key generation names it, and as a
// parsed key reports its group.
const char* CurveName(KeyType t) {
  switch (t) {
    case KeyType::kEcdsaP224:
      return "P-224";
    case KeyType::kEcdsaP384:
      return "P-384";
    case KeyType::kEcdsaP521:
      return "P-521";
    default:
      return "P-256";
  }
}
const char* GroupName(KeyType t) {
  switch (t) {
    case KeyType::kEcdsaP224:
      return "secp224r1";
    case KeyType::kEcdsaP384:
      return "secp384r1";
    case KeyType::kEcdsaP521:
      return "secp521r1";
    default:
      return "prime256v1";
  }
}

Bio MemBio(std::string_view data) { return Bio(BIO_new_mem_buf(data.data(), int(data.size()))); }

std::string BioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, size_t(n));
}

base::Error SslError(std::string_view what) { return base::Errorf("{}: {}", what, OpenSSLError()); }

std::string BnBytes(const BIGNUM* bn, int width) {
  std::string out(size_t(width), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), width);
  return out;
}

base::Result<X509Ptr> ReadFirstCert(std::string_view pem) {
  Bio b = MemBio(pem);
  X509Ptr x(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!x) return base::Fail(SslError("parse certificate"));
  return x;
}

int64_t AsnTimeToUnix(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return int64_t(timegm(&tm));
}

std::string NameEntry(const X509_NAME* name, int nid) {
  int i = X509_NAME_get_index_by_NID(name, nid, -1);
  if (i < 0) return "";
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), size_t(n));
  OPENSSL_free(utf8);
  return out;
}

// subjectAltName built from GENERAL_NAMEs, so a name is never parsed as
// OpenSSL configuration text.
base::Result<ExtPtr> DnsNamesExtension(const std::vector<std::string>& names,
                                       const std::vector<std::string>& ips = {}) {
  NamesPtr gens(sk_GENERAL_NAME_new_null());
  for (const auto& n : names) {
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    if (!s || ASN1_STRING_set(s, n.data(), int(n.size())) != 1) {
      ASN1_IA5STRING_free(s);
      return base::Fail(SslError("subject alt name"));
    }
    GENERAL_NAME* g = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(g, GEN_DNS, s);
    sk_GENERAL_NAME_push(gens.get(), g);
  }
  for (const auto& ip : ips) {
    ASN1_OCTET_STRING* a = a2i_IPADDRESS(ip.c_str());
    if (!a) return base::Fail("subject alt name: not an IP address: {}", ip);
    GENERAL_NAME* g = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(g, GEN_IPADD, a);
    sk_GENERAL_NAME_push(gens.get(), g);
  }
  ExtPtr ext(X509V3_EXT_i2d(NID_subject_alt_name, 0, gens.get()));
  if (!ext) return base::Fail(SslError("subject alt name"));
  return ext;
}

base::Status AddConfExtension(X509* cert, int nid, const std::string& value) {
  if (value.empty()) return base::Ok();
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return base::Fail(SslError("certificate extension"));
  return base::Ok();
}

}  // namespace

base::Result<PrivateKey> PrivateKey::Generate(KeySpec spec) {
  EVP_PKEY* k = nullptr;
  if (spec.type == KeyType::kRsa)
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(spec.rsa_bits));
  else
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", CurveName(spec.type));
  if (!k) return base::Fail(SslError("generate key"));
  return PrivateKey(std::shared_ptr<void>(k, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); }), spec.type);
}

base::Result<PrivateKey> PrivateKey::FromPem(std::string_view pem) {
  Bio b = MemBio(pem);
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr);
  if (!k) return base::Fail(SslError("parse private key"));
  std::shared_ptr<void> owned(k, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  if (EVP_PKEY_is_a(k, "RSA")) return PrivateKey(owned, KeyType::kRsa);
  if (EVP_PKEY_is_a(k, "EC")) {
    char group[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(k, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) == 1)
      for (KeyType t : {KeyType::kEcdsaP256, KeyType::kEcdsaP224, KeyType::kEcdsaP384, KeyType::kEcdsaP521})
        if (std::strcmp(group, GroupName(t)) == 0) return PrivateKey(owned, t);
    ERR_clear_error();
    return base::Fail("parse private key: elliptic curve is not a NIST curve");
  }
  return base::Fail("parse private key: unsupported key type");
}

base::Result<std::string> PrivateKey::ToPem() const {
  Bio b(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_PrivateKey_traditional(b.get(), Key(*this), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return base::Fail(SslError("encode private key"));
  return BioText(b.get());
}

base::Result<std::string> PrivateKey::SignEs256(std::string_view data) const {
  if (type_ != KeyType::kEcdsaP256) return base::Fail("sign: not a P-256 key");
  MdCtx ctx(EVP_MD_CTX_new());
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, Key(*this)) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return base::Fail(SslError("sign"));
  std::string der(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return base::Fail(SslError("sign"));
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, long(len)));
  if (!sig) return base::Fail(SslError("sign: decode signature"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  return BnBytes(r, 32) + BnBytes(s, 32);
}

base::Result<std::pair<std::string, std::string>> PrivateKey::EcPublicXY() const {
  if (type_ != KeyType::kEcdsaP256) return base::Fail("public point: not a P-256 key");
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  if (EVP_PKEY_get_bn_param(Key(*this), OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1 ||
      EVP_PKEY_get_bn_param(Key(*this), OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1) {
    BN_free(x);
    return base::Fail(SslError("public point"));
  }
  BnPtr px(x), py(y);
  return std::pair{BnBytes(x, 32), BnBytes(y, 32)};
}

base::Result<std::string> SelfSignedCertificate(const PrivateKey& key, const CertificateSpec& spec) {
  return IssueCertificate(key, spec, "", key);
}

base::Result<std::string> IssueCertificate(const PrivateKey& key, const CertificateSpec& spec,
                                           std::string_view issuer_pem, const PrivateKey& signer) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return base::Fail(SslError("new certificate"));

  std::string serial_bytes = spec.serial;
  if (serial_bytes.empty()) {
    auto rnd = RandomBytes(16);
    if (!rnd) return base::Fail(rnd.error());
    serial_bytes = *rnd;
  }
  BnPtr serial(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(serial_bytes.data()), int(serial_bytes.size()), nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    return base::Fail(SslError("serial number"));

  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), time_t(spec.not_before)) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), time_t(spec.not_after)))
    return base::Fail(SslError("validity"));

  X509_NAME* name = X509_get_subject_name(cert.get());
  auto add = [&](const char* field, const std::string& v) {
    return v.empty() ||
           X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.data()),
                                      int(v.size()), -1, 0) == 1;
  };
  if (!add("O", spec.organization) || !add("CN", spec.common_name)) return base::Fail(SslError("subject"));
  X509Ptr issuer;
  if (!issuer_pem.empty()) {
    auto parsed = ReadFirstCert(issuer_pem);
    if (!parsed) return base::Fail(parsed.error().Wrap("issuer"));
    issuer = std::move(*parsed);
  }
  if (X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer.get()) : name) != 1 ||
      X509_set_pubkey(cert.get(), Key(key)) != 1)
    return base::Fail(SslError("issuer"));

  if (auto s = AddConfExtension(cert.get(), NID_basic_constraints, spec.is_ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
      !s)
    return base::Fail(s.error());
  if (auto s = AddConfExtension(cert.get(), NID_key_usage, spec.key_usage); !s) return base::Fail(s.error());
  if (auto s = AddConfExtension(cert.get(), NID_ext_key_usage, spec.ext_key_usage); !s) return base::Fail(s.error());
  if (!spec.dns_names.empty() || !spec.ip_addresses.empty()) {
    auto ext = DnsNamesExtension(spec.dns_names, spec.ip_addresses);
    if (!ext) return base::Fail(ext.error());
    if (X509_add_ext(cert.get(), ext->get(), -1) != 1) return base::Fail(SslError("subject alt name"));
  }
  if (X509_sign(cert.get(), Key(signer), EVP_sha256()) <= 0) return base::Fail(SslError("sign certificate"));

  Bio out(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(out.get(), cert.get()) != 1) return base::Fail(SslError("encode certificate"));
  return BioText(out.get());
}

base::Result<std::string> CertificateRequestDer(const PrivateKey& key, const std::vector<std::string>& dns_names) {
  if (dns_names.empty()) return base::Fail("certificate request: no names");
  ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return base::Fail(SslError("new request"));
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  const std::string& cn = dns_names.front();
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                                 int(cn.size()), -1, 0) != 1)
    return base::Fail(SslError("request subject"));
  auto ext = DnsNamesExtension(dns_names);
  if (!ext) return base::Fail(ext.error());
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  sk_X509_EXTENSION_push(exts, ext->get());
  int added = X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_free(exts);  // the extension itself stays owned by ext
  if (added != 1 || X509_REQ_set_pubkey(req.get(), Key(key)) != 1) return base::Fail(SslError("request extensions"));
  if (X509_REQ_sign(req.get(), Key(key), EVP_sha256()) <= 0) return base::Fail(SslError("sign request"));
  int n = i2d_X509_REQ(req.get(), nullptr);
  if (n <= 0) return base::Fail(SslError("encode request"));
  std::string der(size_t(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(req.get(), &p);
  return der;
}

base::Result<CertificateInfo> ParseCertificatePem(std::string_view pem) {
  auto x = ReadFirstCert(pem);
  if (!x) return base::Fail(x.error());
  CertificateInfo info;
  info.not_before = AsnTimeToUnix(X509_get0_notBefore(x->get()));
  info.not_after = AsnTimeToUnix(X509_get0_notAfter(x->get()));
  info.common_name = NameEntry(X509_get_subject_name(x->get()), NID_commonName);
  info.issuer_common_name = NameEntry(X509_get_issuer_name(x->get()), NID_commonName);
  NamesPtr gens(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x->get(), NID_subject_alt_name, nullptr, nullptr)));
  for (int i = 0; gens && i < sk_GENERAL_NAME_num(gens.get()); i++) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens.get(), i);
    if (g->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = g->d.dNSName;
    info.dns_names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), size_t(ASN1_STRING_length(s)));
  }
  return info;
}

std::vector<std::string> PemBlocks(std::string_view pem, std::string_view type) {
  std::vector<std::string> out;
  std::string begin = fmt::format("-----BEGIN {}-----", type);
  std::string end = fmt::format("-----END {}-----", type);
  size_t pos = 0;
  while ((pos = pem.find(begin, pos)) != std::string_view::npos) {
    size_t e = pem.find(end, pos);
    if (e == std::string_view::npos) break;
    e += end.size();
    out.emplace_back(std::string(pem.substr(pos, e - pos)) + "\n");
    pos = e;
  }
  return out;
}

base::Status CheckKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  auto x = ReadFirstCert(cert_pem);
  if (!x) return base::Fail(x.error());
  auto k = PrivateKey::FromPem(key_pem);
  if (!k) return base::Fail(k.error());
  if (X509_check_private_key(x->get(), Key(*k)) != 1) {
    ERR_clear_error();
    return base::Fail("private key does not match certificate");
  }
  return base::Ok();
}

int64_t AddOneYear(int64_t t) { return AddYears(t, 1); }

int64_t AddYears(int64_t t, int years) {
  time_t tt = time_t(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  tm.tm_year += years;
  return int64_t(timegm(&tm));
}

}  // namespace crypto
