// Certificate issuance from the ACME authority: one account per installation
// kept in "acme-account-letsencrypt.json" beside the certificates and
// registered on first use, one shared client through which every issuance
// passes one at a time, and the in-memory rate rules that space attempts
// (10 s between any two, 5 min per name, 30 min after three failures).
//
// ObtainCertificate is safe from any thread and blocks for the whole ACME
// exchange. Lock order: the name's mutex, the shared-client mutex (released),
// the rate mutex (released), the client mutex, the rate mutex again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/acme/client.h"
#include "pkg/base/error.h"

namespace tlsmgr {

// The production directory of Let's Encrypt.
inline constexpr std::string_view kAcmeDirectoryURL = "https://acme-v02.api.letsencrypt.org/directory";
// No contact address: the account is registered without one.
inline constexpr std::string_view kDefaultContactEmail = "";
inline constexpr std::string_view kAccountFileName = "acme-account-letsencrypt.json";

struct AcmeSettings {
  std::string directory_url = std::string(kAcmeDirectoryURL);
  std::string ca_bundle;  // PEM file trusted for the directory; empty: the system's store
  std::string cert_dir = "/etc/tavrinx/ssl";
  int key_bits = 4096;
  std::chrono::milliseconds certificate_timeout{30000};
  std::chrono::milliseconds validation_timeout{60000};
  std::chrono::milliseconds poll_interval{1000};
  // The rate rules' clock, Unix nanoseconds.
  std::function<int64_t()> now_nanos;
};

struct CertificateResult {
  std::string certificate;  // leaf followed by its issuer chain, PEM
  std::string private_key;  // RSA, PEM
  std::string issuer_cert;  // PEM
};

// The issuing side as one object, so tests can run several side by side;
// the panel uses the process-wide one behind ObtainCertificate.
class Issuer {
 public:
  explicit Issuer(AcmeSettings settings = {});
  ~Issuer();
  Issuer(const Issuer&) = delete;
  Issuer& operator=(const Issuer&) = delete;

  base::Result<CertificateResult> ObtainCertificate(const std::string& domain, const std::string& email,
                                                    const std::string& webroot);

  // The contact address of the account in use; empty before the shared
  // client exists.
  std::string AccountEmail();

 private:
  class AcmeClient;
  base::Result<AcmeClient*> GetSharedClient(const std::string& email, const std::string& webroot,
                                            const std::string& cert_dir);
  std::mutex& GetOrCreateDomainMutex(const std::string& name);

  AcmeSettings settings_;
  std::mutex shared_client_mu_;
  std::unique_ptr<AcmeClient> shared_client_;
  bool shared_client_init_ = false;
  std::mutex domain_mutexes_mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> domain_mutexes_;
};

// Settings of the process-wide issuer; only effective before its first use.
void SetDefaultAcmeSettings(AcmeSettings settings);

// Issues one certificate for one name through the process-wide issuer.
base::Result<CertificateResult> ObtainCertificate(const std::string& domain, const std::string& email,
                                                  const std::string& webroot);

// Where the contact address comes from: the configuration's acme_email (the
// default source) and, while the database pool is open, the first
// administrator's address (the query below), which start-up installs once
// the pool is open.
struct ContactSources {
  std::function<std::string()> acme_email;
  std::function<base::Result<std::string>()> first_admin_email;  // empty while no pool is open
};
inline constexpr std::string_view kFirstAdminEmailQuery =
    "SELECT email FROM users WHERE level = 'admin' AND email <> '' AND email NOT LIKE '%@local' "
    "AND email NOT LIKE 'system%' ORDER BY id ASC LIMIT 1";
void SetContactSources(ContactSources sources);
std::string ACMEContactEmail();

// A duration as "4m59.5s" / "9.87s" / "250ms": the form the rate refusals use.
std::string FormatDuration(int64_t nanos);

}  // namespace tlsmgr
