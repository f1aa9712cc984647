// The certificate manager: answers the TLS handshake's question of which
// certificate to present for a server name. An authorised name (an entry in
// "/etc/tavrinx/domains") gets its ACME certificate from memory, from the
// store under "/etc/tavrinx/ssl", or issued during the handshake; every other
// name, a handshake without one, and every failure get the self-signed
// fallback. A renewal thread renews stored certificates 30 days ahead.
//
// GetCertificate is safe from any number of threads. Lock order: a name's
// mutex first, then the fallback's, then the cache lock or the issuer's
// locks, each released before the next is taken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "panel/services/tlsmgr/issuance.h"
#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace tlsmgr {

// The placeholder name of the self-signed fallback certificate.
inline constexpr std::string_view kFallbackHostName = "tavrinx.local";

// What a handshake presents. The TLS layer's callback wants
// net::TlsIdentity; its adapter is a one-line conversion of this.
struct Certificate {
  std::string cert_chain_pem;
  std::string key_pem;
  int64_t not_after = 0;  // the leaf's, Unix seconds
};
using CertificatePtr = std::shared_ptr<const Certificate>;

// The PEM texts of a generated certificate and its key.
struct CertificateInfo {
  std::string cert_pem;
  std::string key_pem;
};

using ObtainFunc = std::function<base::Result<CertificateResult>(const std::string& domain, const std::string& email,
                                                                 const std::string& webroot)>;

struct ManagerOptions {
  std::string cert_dir = "/etc/tavrinx/ssl";
  std::string domain_dir = "/etc/tavrinx/domains";
  std::string acme_dir = "/tmp/acme";
  std::string email;  // the ACME contact address
  ObtainFunc obtain;  // empty: the process-wide ObtainCertificate
  base::Clock now;    // empty: the system clock
  int fallback_key_bits = 4096;
  std::chrono::milliseconds renew_interval = std::chrono::hours(12);
  // Delay before the first renewal pass; empty: a random whole number of
  // minutes from 0 to 719.
  std::function<std::chrono::milliseconds()> first_pass_delay;
};

class Manager {
 public:
  explicit Manager(ManagerOptions opts);
  ~Manager();  // stops the renewal thread
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  base::Status Start();
  void Stop();  // returns once the renewal thread has ended; safe to repeat

  // An empty name means the client sent none.
  base::Result<CertificatePtr> GetCertificate(const std::string& server_name);

  // One renewal pass; the renewal thread runs it every 12 hours.
  void RenewExpiringCerts();

 private:
  bool IsAuthorizedDomain(const std::string& name) const;
  std::mutex& GetDomainMutex(const std::string& name);
  CertificatePtr GetCachedCert(const std::string& name);
  void CacheCert(const std::string& name, CertificatePtr cert);
  base::Result<CertificatePtr> LoadCertificate(const std::string& name) const;
  base::Status SaveCertificate(const std::string& name, const std::string& cert_pem, const std::string& key_pem);
  base::Result<CertificatePtr> ObtainAndStore(const std::string& name);
  bool IsCertExpiringSoon(const CertificatePtr& cert, std::chrono::seconds margin) const;
  void RenewalLoop(std::stop_token stop);
  base::Status EnsureFallbackCert();
  base::Result<CertificatePtr> GetFallbackCert();
  int64_t Now() const;

  ManagerOptions opts_;
  std::map<std::string, CertificatePtr> cert_cache_;
  std::shared_mutex cache_mu_;
  std::mutex fallback_mu_;  // held while the fallback pair is read or made
  std::mutex domain_map_mu_;
  std::map<std::string, std::unique_ptr<std::mutex>> domain_mu_;
  std::mutex stop_mu_;
  bool stopped_ = false;
  std::jthread renewal_;
};

// The process-wide manager, made on first use with the default directories
// and ACMEContactEmail() as it answers then.
Manager& GetManager();

// A self-signed RSA certificate for host_name valid one calendar year:
// PEM "CERTIFICATE" and the PKCS #1 key "RSA PRIVATE KEY".
base::Result<CertificateInfo> GenerateSelfSigned(const std::string& host_name, int key_bits = 4096, int64_t now = 0);

// Parses a certificate chain and its key into what a handshake presents;
// fails when either does not parse or they do not belong together.
base::Result<CertificatePtr> ParseKeyPair(std::string cert_pem, std::string key_pem);

}  // namespace tlsmgr
