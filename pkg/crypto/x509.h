// Private keys, certificates and signing requests over OpenSSL 3's EVP and
// X.509 interfaces. Keys are RSA or ECDSA on a NIST curve (P-256 is the one
// that signs JWS); PEM is the exchange format
// everywhere, so no OpenSSL type reaches a caller. All functions are
// stateless; a PrivateKey may be used from several threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace crypto {

enum class KeyType { kRsa, kEcdsaP256, kEcdsaP224, kEcdsaP384, kEcdsaP521 };

struct KeySpec {
  KeyType type = KeyType::kRsa;
  int rsa_bits = 4096;  // ignored for ECDSA
};

class PrivateKey {
 public:
  static base::Result<PrivateKey> Generate(KeySpec spec);
  // Any PEM private key OpenSSL reads: PKCS #1, SEC 1 or PKCS #8.
  static base::Result<PrivateKey> FromPem(std::string_view pem);

  KeyType Type() const { return type_; }
  // The key's own traditional form: "RSA PRIVATE KEY" (PKCS #1) for RSA,
  // "EC PRIVATE KEY" (SEC 1) for ECDSA.
  base::Result<std::string> ToPem() const;
  // ECDSA P-256 over SHA-256 as the 64-byte r||s pair (JWS ES256).
  base::Result<std::string> SignEs256(std::string_view data) const;
  // The P-256 public point's 32-byte big-endian coordinates.
  base::Result<std::pair<std::string, std::string>> EcPublicXY() const;

  void* Raw() const { return key_.get(); }  // EVP_PKEY, for this folder's code

 private:
  PrivateKey(std::shared_ptr<void> key, KeyType type) : key_(std::move(key)), type_(type) {}
  std::shared_ptr<void> key_;
  KeyType type_;
};

struct CertificateSpec {
  std::string common_name;
  std::string organization;
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;  // IPv4 or IPv6 text, subjectAltName IP entries
  int64_t not_before = 0;  // Unix seconds
  int64_t not_after = 0;
  // OpenSSL's extension value texts.
  std::string key_usage = "critical,digitalSignature,keyEncipherment";
  std::string ext_key_usage = "serverAuth,clientAuth";  // "": none
  bool is_ca = false;  // basic constraints, always present and critical
  std::string serial = {};  // big-endian bytes; empty: uniformly random below 2^128
};
using SelfSignedSpec = CertificateSpec;

// A certificate signed by its own key with SHA-256. PEM "CERTIFICATE".
base::Result<std::string> SelfSignedCertificate(const PrivateKey& key, const CertificateSpec& spec);

// A certificate for subject's public half issued by the certificate in
// issuer_pem (its subject becomes the issuer name) and signed with signer,
// SHA-256. PEM "CERTIFICATE".
base::Result<std::string> IssueCertificate(const PrivateKey& subject, const CertificateSpec& spec,
                                           std::string_view issuer_pem, const PrivateKey& signer);

// A PKCS #10 request in DER with the names as subjectAltName DNS entries and
// the first as common name, signed with SHA-256.
base::Result<std::string> CertificateRequestDer(const PrivateKey& key, const std::vector<std::string>& dns_names);

struct CertificateInfo {
  int64_t not_before = 0;
  int64_t not_after = 0;
  std::string common_name;
  std::vector<std::string> dns_names;
  std::string issuer_common_name;
};

// The first certificate of a PEM text (a leaf followed by its chain).
base::Result<CertificateInfo> ParseCertificatePem(std::string_view pem);

// The PEM blocks of one type in order, each a complete block with its
// trailing newline.
std::vector<std::string> PemBlocks(std::string_view pem, std::string_view type);

// Succeeds when the first certificate of cert_pem carries the public half of
// key_pem.
base::Status CheckKeyPair(std::string_view cert_pem, std::string_view key_pem);

// Unix seconds one calendar year after t (UTC), as the certificate validity
// rules count it: 29 February becomes 1 March.
int64_t AddOneYear(int64_t t);
// The same for any number of years.
int64_t AddYears(int64_t t, int years);

}  // namespace crypto
