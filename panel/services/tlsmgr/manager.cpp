/*
 * Chooses the certificate a TLS handshake presents and keeps stored certificates renewed.
 * GetCertificate filters the server name first. It then tries the in-memory cache, then the PEM
 * pair stored under cert_dir, and finally issuance through opts_.obtain under a per-name mutex. A
 * refused name or a failed issuance gets a self-signed fallback pair. Certificates are shared as
 * immutable CertificatePtr values in one map behind a reader/writer lock, with the fallback under
 * its own key. Start creates the directories, refreshes the stored fallback and launches the
 * renewal thread, which runs RenewExpiringCerts until Stop joins it.
 */
#include "panel/services/tlsmgr/manager.h"

#include <sys/stat.h>

#include <filesystem>
#include <random>

#include "panel/utils/validate.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/crypto/x509.h"

namespace tlsmgr {
namespace fs = std::filesystem;
using base::Fail;
using base::Result;
using base::Status;
using namespace std::chrono_literals;

namespace {

// Each margin is compared with the seconds left before not_after. A cached certificate within an
// hour of expiry is ignored. A stored one within a day is reissued during a handshake. The renewal
// pass and the stored fallback act 30 days (720 hours) ahead.
constexpr std::chrono::seconds kCacheMargin = 1h;
constexpr std::chrono::seconds kStoreMargin = 24h;
constexpr std::chrono::seconds kRenewMargin = 24h * 30;
constexpr std::string_view kFallbackFolder = "fallback";

// The text after the last "/", as the store and the domains list name it.
std::string LastElement(const std::string& name) {
  auto i = name.rfind('/');
  return i == std::string::npos ? name : name.substr(i + 1);
}

// cert.pem is read before key.pem, so a missing certificate is the error reported even when the
// key is missing as well.
Result<std::pair<std::string, std::string>> ReadPair(const std::string& dir) {
  auto cert = base::ReadFile(dir + "/cert.pem");
  if (!cert) return Fail(cert.error());
  auto key = base::ReadFile(dir + "/key.pem");
  if (!key) return Fail(key.error());
  return std::pair{std::move(*cert), std::move(*key)};
}

Status MakeDir(const std::string& path) {
  if (auto s = base::MakeDirs(path, 0755); !s) return s;
  return base::Ok();
}

}  // namespace

// The match check runs before parsing, so a certificate paired with a foreign key fails here and
// callers treat the pair as missing. Only the leaf's not_after is kept, for the expiry margins.
Result<CertificatePtr> ParseKeyPair(std::string cert_pem, std::string key_pem) {
  if (auto s = crypto::CheckKeyPair(cert_pem, key_pem); !s) return Fail(s.error());
  auto info = crypto::ParseCertificatePem(cert_pem);
  if (!info) return Fail(info.error());
  return std::make_shared<const Certificate>(Certificate{std::move(cert_pem), std::move(key_pem), info->not_after});
}

// A now of 0 selects the current time. host_name becomes both the common name and the only DNS
// name, valid from now to one calendar year later.
Result<CertificateInfo> GenerateSelfSigned(const std::string& host_name, int key_bits, int64_t now) {
  if (now == 0) now = base::UnixNow();
  auto key = crypto::PrivateKey::Generate({crypto::KeyType::kRsa, key_bits});
  if (!key) return Fail(key.error());
  crypto::SelfSignedSpec spec;
  spec.common_name = host_name;
  spec.organization = "Tavrinx";
  spec.dns_names = {host_name};
  spec.not_before = now;
  spec.not_after = crypto::AddOneYear(now);
  auto cert = crypto::SelfSignedCertificate(*key, spec);
  if (!cert) return Fail(cert.error());
  auto key_pem = key->ToPem();
  if (!key_pem) return Fail(key_pem.error());
  return CertificateInfo{std::move(*cert), std::move(*key_pem)};
}

Manager::Manager(ManagerOptions opts) : opts_(std::move(opts)) {
  if (!opts_.obtain) opts_.obtain = ObtainCertificate;
}

Manager::~Manager() { Stop(); }

int64_t Manager::Now() const { return opts_.now ? opts_.now() : base::UnixNow(); }

// Only the last path element is looked up, and any entry type counts, since lstat does not follow
// symlinks. The mere existence of the entry in domain_dir is the whole authorisation.
bool Manager::IsAuthorizedDomain(const std::string& name) const {
  struct stat st;
  return lstat((opts_.domain_dir + "/" + LastElement(name)).c_str(), &st) == 0;
}

// Entries are made on first use and never removed. The mutex sits behind a unique_ptr, so the
// returned reference stays valid after domain_map_mu_ is released.
std::mutex& Manager::GetDomainMutex(const std::string& name) {
  std::lock_guard lock(domain_map_mu_);
  auto& m = domain_mu_[name];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

// A null pointer or empty chain counts as expiring. Example: with kStoreMargin of 86400 s, a leaf
// with 23 hours (82800 s) left gives 82800 < 86400, so it is expiring. An already expired leaf
// gives a negative difference and is expiring too.
bool Manager::IsCertExpiringSoon(const CertificatePtr& cert, std::chrono::seconds margin) const {
  if (!cert || cert->cert_chain_pem.empty()) return true;
  return cert->not_after - Now() < margin.count();
}

CertificatePtr Manager::GetCachedCert(const std::string& name) {
  std::shared_lock lock(cache_mu_);
  auto it = cert_cache_.find(name);
  // An entry near expiry stays in the map but reads as absent, so the caller falls through to the
  // store and issuance, which overwrite it.
  if (it == cert_cache_.end() || IsCertExpiringSoon(it->second, kCacheMargin)) return nullptr;
  return it->second;
}

void Manager::CacheCert(const std::string& name, CertificatePtr cert) {
  std::unique_lock lock(cache_mu_);
  cert_cache_[name] = std::move(cert);
}

Result<CertificatePtr> Manager::LoadCertificate(const std::string& name) const {
  auto pair = ReadPair(opts_.cert_dir + "/" + LastElement(name));
  if (!pair) return Fail(pair.error());
  return ParseKeyPair(std::move(pair->first), std::move(pair->second));
}

Status Manager::SaveCertificate(const std::string& name, const std::string& cert_pem, const std::string& key_pem) {
  std::string dir = opts_.cert_dir + "/" + LastElement(name);
  if (auto s = MakeDir(dir); !s) return Fail(s.error().Wrap("create domain dir"));
  if (auto s = base::WriteFileAtomic(dir + "/cert.pem", cert_pem, 0644); !s) return Fail(s.error().Wrap("write cert"));
  if (auto s = base::WriteFileAtomic(dir + "/key.pem", key_pem, 0600); !s) return Fail(s.error().Wrap("write key"));
  return base::Ok();
}

Result<CertificatePtr> Manager::ObtainAndStore(const std::string& name) {
  base::Logf("TLS: obtaining certificate for {}", name);
  auto res = opts_.obtain(name, opts_.email, opts_.acme_dir);
  if (!res) return Fail(res.error());
  // A failed save is only logged. The handshake still gets the fresh certificate and it is cached
  // in memory, but a later process finds no stored copy and issues again.
  if (auto s = SaveCertificate(name, res->certificate, res->private_key); !s)
    base::Logf("TLS: failed to save certificate for {}: {}", name, s.error().message());
  auto cert = ParseKeyPair(res->certificate, res->private_key);
  if (!cert) return Fail(cert.error().Wrap("parse certificate"));
  base::Logf("TLS: successfully obtained certificate for {}", name);
  return cert;
}

Result<CertificatePtr> Manager::GetCertificate(const std::string& server_name) {
  // A name that is no host name never becomes a path nor reaches the
  // authority.
  if (server_name.empty() || !utils::ValidHostname(server_name) || !IsAuthorizedDomain(server_name))
    return GetFallbackCert();
  // The fast path takes only the shared cache lock. A stored pair with more than a day left is
  // cached and returned without the name's mutex.
  if (auto c = GetCachedCert(server_name)) return c;
  if (auto c = LoadCertificate(server_name)) {
    if (!IsCertExpiringSoon(*c, kStoreMargin)) {
      CacheCert(server_name, *c);
      return c;
    }
    base::Logf("TLS: certificate for {} expiring soon, will obtain new", server_name);
  }
  // Handshakes for the same name queue here, so only one at a time reaches the authority, while
  // other names proceed.
  std::lock_guard name_lock(GetDomainMutex(server_name));
  if (auto c = GetCachedCert(server_name)) return c;  // another handshake has just issued it
  // The store is read again under the mutex, so a pair saved by the handshake that held it before
  // is used instead of ordering again.
  if (auto c = LoadCertificate(server_name); c && !IsCertExpiringSoon(*c, kStoreMargin)) {
    CacheCert(server_name, *c);
    return c;
  }
  auto c = ObtainAndStore(server_name);
  // A failure caches nothing, so each later handshake for this name tries issuance again and
  // meanwhile gets the fallback.
  if (!c) {
    base::Logf("TLS: failed to obtain certificate for {}: {}", server_name, c.error().message());
    return GetFallbackCert();
  }
  CacheCert(server_name, *c);
  return c;
}

Result<CertificatePtr> Manager::GetFallbackCert() {
  // There is no expiry check here. Once cached, the fallback is served for the life of the
  // process, even after EnsureFallbackCert writes a newer pair.
  auto cached = [this]() -> CertificatePtr {
    std::shared_lock lock(cache_mu_);
    auto it = cert_cache_.find(std::string(kFallbackFolder));
    return it != cert_cache_.end() ? it->second : nullptr;
  };
  if (auto c = cached()) return c;
  // The handshakes that miss it together make one pair between them: a
  // 4096-bit key takes seconds, and a browser opens several connections at
  // once on a panel's first start.
  std::lock_guard making(fallback_mu_);
  // This second look under fallback_mu_ makes threads that waited behind the generator return its
  // pair instead of making another.
  if (auto c = cached()) return c;
  CertificatePtr cert;
  // The stored fallback is used without any expiry margin. Only an unreadable or mismatched pair
  // leads to generation, and a generated pair stays in memory only.
  auto stored = ReadPair(opts_.cert_dir + "/" + std::string(kFallbackFolder));
  Result<CertificatePtr> parsed =
      stored ? ParseKeyPair(stored->first, stored->second) : Result<CertificatePtr>(Fail(stored.error()));
  if (parsed) {
    cert = *parsed;
  } else {
    auto gen = GenerateSelfSigned(std::string(kFallbackHostName), opts_.fallback_key_bits, Now());
    if (!gen) return Fail(base::Errorf("no fallback certificate available: {}", parsed.error().message()));
    auto p = ParseKeyPair(gen->cert_pem, gen->key_pem);
    if (!p) return Fail(p.error());
    cert = *p;
  }
  // cache_mu_ is taken only once the pair is ready, so the slow generation never holds the cache
  // lock.
  std::unique_lock lock(cache_mu_);
  cert_cache_[std::string(kFallbackFolder)] = cert;
  return cert;
}

// Rewrites the stored fallback when it is missing, fails to parse or has fewer than 30 days left.
// A pair with 20 days left is replaced and one with 40 days is kept. The cache is left untouched.
Status Manager::EnsureFallbackCert() {
  std::string dir = opts_.cert_dir + "/" + std::string(kFallbackFolder);
  if (auto pair = ReadPair(dir)) {
    auto c = ParseKeyPair(pair->first, pair->second);
    if (c && !IsCertExpiringSoon(*c, kRenewMargin)) return base::Ok();
  }
  base::Logf("TLS: generating fallback self-signed certificate");
  auto gen = GenerateSelfSigned(std::string(kFallbackHostName), opts_.fallback_key_bits, Now());
  if (!gen) return Fail(gen.error());
  if (auto s = MakeDir(dir); !s) return s;
  if (auto s = base::WriteFileAtomic(dir + "/cert.pem", gen->cert_pem, 0644); !s) return s;
  return base::WriteFileAtomic(dir + "/key.pem", gen->key_pem, 0600);
}

Status Manager::Start() {
  if (auto s = MakeDir(opts_.cert_dir); !s) return Fail(s.error().Wrap("create cert dir"));
  if (auto s = MakeDir(opts_.acme_dir); !s) return Fail(s.error().Wrap("create acme dir"));
  if (auto s = EnsureFallbackCert(); !s)
    base::Logf("Warning: failed to create fallback certificate: {}", s.error().message());
  {
    std::lock_guard lock(stop_mu_);
    // stopped_ stays set after Stop, so the thread is never launched after a Stop. A second Start
    // finds it joinable and launches nothing.
    if (!stopped_ && !renewal_.joinable()) renewal_ = std::jthread([this](std::stop_token st) { RenewalLoop(st); });
  }
  base::Logf("TLS Manager started");
  return base::Ok();
}

void Manager::Stop() {
  {
    std::lock_guard lock(stop_mu_);
    if (stopped_) return;
    stopped_ = true;
    // Setting stopped_ under stop_mu_ makes a racing Start see it and makes a repeated Stop return
    // at once.
    renewal_.request_stop();
  }
  // Outside the lock: a pass in progress finishes first.
  if (renewal_.joinable()) renewal_.join();
  base::Logf("TLS Manager stopped");
}

void Manager::RenewalLoop(std::stop_token stop) {
  std::chrono::milliseconds delay;
  if (opts_.first_pass_delay) {
    delay = opts_.first_pass_delay();
  } else {
    std::mt19937 rng{std::random_device{}()};
    // A random whole number of minutes from 0 to 719 spreads first passes across a 12-hour window.
    delay = std::chrono::minutes(std::uniform_int_distribution<int>(0, 719)(rng));
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate never holds, so wait_for returns false both when the delay elapses and when a
  // stop arrives; stop_requested tells the two apart. The local mutex exists only because the wait
  // needs a lock.
  if (cv.wait_for(lock, stop, delay, [] { return false; }) || stop.stop_requested()) return;
  RenewExpiringCerts();
  while (!cv.wait_for(lock, stop, opts_.renew_interval, [] { return false; }) && !stop.stop_requested())
    RenewExpiringCerts();
}

void Manager::RenewExpiringCerts() {
  base::Logf("TLS: checking certificates for renewal");
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  // All entries are gathered first, so a read error part-way aborts the pass before any renewal.
  for (fs::directory_iterator it(opts_.domain_dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) {
    base::Logf("TLS: failed to read domains directory: {}", ec.message());
    return;
  }
  // Sorting by file name makes each pass visit names alphabetically, in a fixed order.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    std::error_code dec;
    if (e.is_directory(dec)) continue;
    std::string name = e.path().filename().string();
    if (!utils::ValidHostname(name)) {
      base::Logf("TLS: [WARN] skipping domains entry {:?}: not a host name", name);
      continue;
    }
    auto cert = LoadCertificate(name);
    if (!cert) continue;  // its first certificate is issued by a handshake
    // Renewal starts 30 days ahead of not_after, so a certificate with 12 days left is renewed and
    // one with 40 is not.
    if (!IsCertExpiringSoon(*cert, kRenewMargin)) continue;
    base::Logf("TLS: renewing certificate for {}", name);
    auto fresh = ObtainAndStore(name);
    if (!fresh) {
      base::Logf("TLS: failed to renew certificate for {}: {}", name, fresh.error().message());
      continue;
    }
    CacheCert(name, *fresh);
  }
}

Manager& GetManager() {
  // The function-local static is initialised once, even with concurrent first calls. The manager
  // is never deleted, so its destructor and Stop do not run at exit.
  static Manager* m = [] {
    ManagerOptions o;
    o.email = ACMEContactEmail();
    return new Manager(std::move(o));  // lives as long as the process
  }();
  return *m;
}

}  // namespace tlsmgr
