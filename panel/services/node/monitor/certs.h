// The node certificate toolkit: keys, certificate templates, signing by the
// panel's own root certificate authority, PEM, and one ACME issuance for a
// node's host name. The root is made on first need and held in memory for
// the life of the process; a new process makes a new root.
//
// Every function is safe from any thread; concurrent first users of the
// root share one root.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "panel/services/tlsmgr/issuance.h"
#include "pkg/base/error.h"
#include "pkg/crypto/x509.h"

namespace servermon {

// What a certificate is made from.
struct CertTemplate {
  std::string serial;  // 16 random bytes, big-endian
  std::string common_name;
  std::string organization = "Tavrinx";
  int64_t not_before = 0, not_after = 0;  // Unix seconds
  bool is_ca = false;
  std::vector<std::string> dns_names;
};

// The PEM forms of a made certificate and its key.
struct CertificateInfo {
  std::string CertPem;
  std::string KeyPem;
};

struct MadeCertificate {
  CertificateInfo Info;
  crypto::CertificateInfo Parsed;
  crypto::PrivateKey Key;
};

// An ACME issuance: the certificate followed by its issuer chain, its key,
// and the issuer.
using CertificateResult = tlsmgr::CertificateResult;

// The public certificate authority that issues node certificates.
struct NodeAcme {
  std::string directory_url = std::string(tlsmgr::kAcmeDirectoryURL);
  std::string ca_bundle;  // PEM file trusted for the directory; empty: the system's store
  int key_bits = 4096;    // RSA key of each issued certificate
  std::chrono::milliseconds certificate_timeout{30000};
};

// A host name's addresses as text, in the resolver's order.
using Resolver = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;

// How a node monitor looks after its node's certificate.
struct NodeCertOptions {
  NodeAcme acme;
  std::string webroot = "/tmp/acme";  // served by the panel's port-80 server
  int rsa_bits = 4096;                // panel-signed certificates' keys
  Resolver resolve;                   // empty: LookupHost
};

// "RSA" (RSA of rsa_bits), "P224", "P256", "P384", "P521"; anything else
// is "unsupported curve type".
base::Result<crypto::PrivateKey> GeneratePrivateKey(std::string_view kind, int rsa_bits = 4096);
base::Result<std::string> PemEncode(std::string_view type, std::string_view bytes);
// "EC PRIVATE KEY" (SEC 1) or "RSA PRIVATE KEY" (PKCS #1).
base::Result<std::string> PemEncodeKey(const crypto::PrivateKey& key);

// Valid from now for 100 years, a random serial below 2^128.
base::Result<CertTemplate> CreateTemplate(const std::string& common_name, bool is_ca,
                                          const std::vector<std::string>& dns_names);

// Certifies key's public half with the template, issued by the certificate
// parent_pem (empty: self-signed, the template itself the issuer) and signed
// with signer.
base::Result<MadeCertificate> CreateCertificate(const CertTemplate& tmpl, std::string_view parent_pem,
                                                const crypto::PrivateKey& key, const crypto::PrivateKey& signer);
base::Result<CertificateInfo> CreateCertificateInfo(const CertTemplate& tmpl, std::string_view parent_pem,
                                                    const crypto::PrivateKey& key, const crypto::PrivateKey& signer);

// The RSA size of the panel's root; tests lower it before the root is made.
extern int RootCAKeyBits;

// Makes the root unless it exists. A failure leaves no root, and the next
// call tries again.
base::Status InitializeRootCA();
// A copy of the root's PEM pair; none when it cannot be made.
std::optional<CertificateInfo> GetRootCA();
// Certifies key with the template, issued and signed by the root.
base::Result<CertificateInfo> SignCertificate(const CertTemplate& tmpl, const crypto::PrivateKey& key);

// One issuance for domain with a new account (contact e-mail, none when
// empty), proven by HTTP-01 files written under webroot.
base::Result<CertificateResult> ObtainCertificate(const std::string& domain, const std::string& email,
                                                  const std::string& webroot, const NodeAcme& acme = {});

// The host's addresses from the system's resolver, with short time-outs
// (2 s a try, 2 tries) that hold for the calling thread only.
base::Result<std::vector<std::string>> LookupHost(const std::string& host);

}  // namespace servermon
