#include "panel/services/tlsmgr/issuance.h"

#include <sys/stat.h>

#include <boost/json.hpp>

#include "panel/config/config.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/crypto/x509.h"

namespace tlsmgr {
namespace json = boost::json;
using base::Fail;
using base::Result;
using base::Status;

namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr int64_t kGlobalSpacing = 10 * kSecond;
constexpr int64_t kDomainSpacing = 5 * 60 * kSecond;
constexpr int64_t kFailurePause = 30 * 60 * kSecond;
constexpr int kFailuresBeforePause = 3;

// Two-space indentation, members in the order they were inserted.
void Indent(std::string& out, const json::value& v, int depth) {
  std::string pad(size_t(depth + 1) * 2, ' ');
  std::string close(size_t(depth) * 2, ' ');
  if (v.is_object()) {
    const auto& o = v.as_object();
    if (o.empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    size_t i = 0;
    for (const auto& kv : o) {
      out += pad + json::serialize(json::string(kv.key())) + ": ";
      Indent(out, kv.value(), depth + 1);
      out += ++i < o.size() ? ",\n" : "\n";
    }
    out += close + "}";
  } else if (v.is_array()) {
    const auto& a = v.as_array();
    if (a.empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < a.size(); i++) {
      out += pad;
      Indent(out, a[i], depth + 1);
      out += i + 1 < a.size() ? ",\n" : "\n";
    }
    out += close + "]";
  } else {
    out += json::serialize(v);
  }
}

std::string JoinPath(const std::string& dir, std::string_view name) {
  return dir.empty() || dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
}

}  // namespace

std::string FormatDuration(int64_t nanos) {
  if (nanos == 0) return "0s";
  std::string sign = nanos < 0 ? "-" : "";
  uint64_t u = nanos < 0 ? uint64_t(-nanos) : uint64_t(nanos);
  auto frac = [](uint64_t v, int digits) {
    uint64_t div = 1;
    for (int i = 0; i < digits; i++) div *= 10;
    std::string f = fmt::format("{:0{}}", v % div, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    return fmt::format("{}{}{}", v / div, f.empty() ? "" : ".", f);
  };
  if (u < uint64_t(kSecond)) {
    if (u < 1000) return fmt::format("{}{}ns", sign, u);
    if (u < 1000000) return sign + frac(u, 3) + "µs";
    return sign + frac(u, 6) + "ms";
  }
  uint64_t whole = u / uint64_t(kSecond);
  std::string secs = frac(whole % 60 * uint64_t(kSecond) + u % uint64_t(kSecond), 9) + "s";
  uint64_t mins = whole / 60;
  if (mins == 0) return sign + secs;
  if (mins < 60) return fmt::format("{}{}m{}", sign, mins, secs);
  return fmt::format("{}{}h{}m{}", sign, mins / 60, mins % 60, secs);
}

// The spec's acmeClient: the account, the ACME client proper and the rate
// bookkeeping.
class Issuer::AcmeClient {
 public:
  AcmeClient(const AcmeSettings& settings, std::string email, std::string acme_dir, std::string cert_dir)
      : settings_(settings), email_(std::move(email)), acme_dir_(std::move(acme_dir)), cert_dir_(std::move(cert_dir)) {}

  Status Initialize() {
    std::lock_guard lock(mu_);
    std::string path = JoinPath(cert_dir_, kAccountFileName);
    if (LoadAccount(path)) {
      base::Logf("TLS: loaded existing Let's Encrypt ACME account");
      return CreateClient();
    }
    base::Logf("TLS: creating new Let's Encrypt ACME account");
    auto key = crypto::PrivateKey::Generate({crypto::KeyType::kEcdsaP256});
    if (!key) return Fail(key.error().Wrap("generate account key"));
    user_ = User{email_, {}, std::move(*key)};
    if (auto s = CreateClient(); !s) return s;
    std::vector<std::string> contacts;
    if (!user_->email.empty()) contacts.push_back(user_->email);
    auto reg = client_->Register(contacts);
    if (!reg) return Fail(reg.error().Wrap("register account"));
    user_->registration = *reg;
    base::Logf("TLS: Let's Encrypt ACME account registered successfully");
    return SaveAccount(path);
  }

  Status CheckRateLimit(const std::string& name) {
    std::lock_guard lock(rate_mu_);
    int64_t now = Now();
    if (last_request_ != 0 && now - last_request_ < kGlobalSpacing)
      return Fail("global rate limit: wait {}", FormatDuration(kGlobalSpacing - (now - last_request_)));
    auto last = domain_last_try_.find(name);
    if (last != domain_last_try_.end()) {
      int64_t elapsed = now - last->second;
      auto fails = domain_fail_count_.find(name);
      if (fails != domain_fail_count_.end() && fails->second >= kFailuresBeforePause) {
        if (elapsed < kFailurePause)
          return Fail("domain {} rate limited after {} failures: wait {}", name, fails->second,
                      FormatDuration(kFailurePause - elapsed));
        domain_fail_count_.erase(fails);
      }
      if (elapsed < kDomainSpacing)
        return Fail("per-domain rate limit for {}: wait {}", name, FormatDuration(kDomainSpacing - elapsed));
    }
    return base::Ok();
  }

  void RecordAttempt(const std::string& name, bool success) {
    std::lock_guard lock(rate_mu_);
    int64_t now = Now();
    last_request_ = now;
    domain_last_try_[name] = now;
    if (success)
      domain_fail_count_.erase(name);
    else
      domain_fail_count_[name]++;
  }

  // Steps 4 to 8 of an issuance: one at a time per process.
  Result<CertificateResult> Issue(const std::string& domain) {
    std::lock_guard lock(mu_);
    base::Logf("TLS: requesting certificate for {} from Let's Encrypt", domain);
    auto cert = client_->Obtain({domain});
    if (!cert) {
      RecordAttempt(domain, false);
      return Fail(cert.error().Wrap("obtain certificate"));
    }
    RecordAttempt(domain, true);
    base::Logf("TLS: successfully obtained certificate for {} from Let's Encrypt", domain);
    return CertificateResult{cert->chain_pem, cert->key_pem, cert->issuer_pem};
  }

  std::string Email() {
    std::lock_guard lock(mu_);
    return user_ ? user_->email : "";
  }

 private:
  struct User {
    std::string email;
    acme::Account registration;
    crypto::PrivateKey key;
  };

  int64_t Now() const { return settings_.now_nanos ? settings_.now_nanos() : base::UnixNowNanos(); }

  bool LoadAccount(const std::string& path) {
    auto text = base::ReadFile(path);
    if (!text) return false;
    boost::system::error_code ec;
    json::value v = json::parse(*text, ec);
    if (ec || !v.is_object()) return false;
    const auto& o = v.as_object();
    auto str = [](const json::object& obj, std::string_view k) -> std::string {
      auto* x = obj.if_contains(k);
      return x && x->is_string() ? std::string(x->as_string()) : "";
    };
    auto* reg = o.if_contains("registration");
    if (!reg || !reg->is_object()) return false;
    std::string uri = str(reg->as_object(), "uri");
    if (uri.empty()) return false;  // no account to sign with
    std::string body;
    if (auto* b = reg->as_object().if_contains("body")) body = json::serialize(*b);
    auto blocks = crypto::PemBlocks(str(o, "key_pem"), "EC PRIVATE KEY");
    if (blocks.size() != 1) return false;
    auto key = crypto::PrivateKey::FromPem(blocks[0]);
    if (!key || key->Type() != crypto::KeyType::kEcdsaP256) return false;
    user_ = User{str(o, "email"), acme::Account{body, uri}, std::move(*key)};
    return true;
  }

  Status CreateClient() {
    acme::Options opts;
    opts.directory_url = settings_.directory_url;
    opts.ca_bundle = settings_.ca_bundle;
    opts.webroot = acme_dir_;
    opts.key_bits = settings_.key_bits;
    opts.certificate_timeout = settings_.certificate_timeout;
    opts.validation_timeout = settings_.validation_timeout;
    opts.poll_interval = settings_.poll_interval;
    struct stat st;
    if (stat(acme_dir_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return Fail("create webroot provider: webroot {} does not exist", acme_dir_);
    auto c = acme::Client::Make(opts, user_->key, user_->registration);
    if (!c) return Fail(c.error().Wrap("create ACME client"));
    client_ = std::move(*c);
    return base::Ok();
  }

  Status SaveAccount(const std::string& path) {
    auto pem = user_->key.ToPem();
    if (!pem) return Fail(pem.error());
    json::value body = json::object{};
    if (!user_->registration.body.empty()) {
      boost::system::error_code ec;
      json::value b = json::parse(user_->registration.body, ec);
      if (!ec) body = std::move(b);
    }
    json::object reg;
    reg["body"] = std::move(body);
    reg["uri"] = user_->registration.uri;
    json::object rec;
    rec["email"] = user_->email;
    rec["registration"] = std::move(reg);
    rec["key_pem"] = *pem;
    std::string text;
    Indent(text, rec, 0);
    if (auto s = base::MakeDirs(cert_dir_, 0755); !s) return s;
    return base::WriteFileAtomic(path, text, 0600);
  }

  const AcmeSettings& settings_;
  std::mutex mu_;
  std::unique_ptr<acme::Client> client_;
  std::optional<User> user_;
  std::string email_, acme_dir_, cert_dir_;
  std::mutex rate_mu_;
  int64_t last_request_ = 0;
  std::map<std::string, int64_t> domain_last_try_;
  std::map<std::string, int> domain_fail_count_;
};

Issuer::Issuer(AcmeSettings settings) : settings_(std::move(settings)) {}
Issuer::~Issuer() = default;

Result<Issuer::AcmeClient*> Issuer::GetSharedClient(const std::string& email, const std::string& webroot,
                                                    const std::string& cert_dir) {
  std::lock_guard lock(shared_client_mu_);
  if (shared_client_init_) {
    if (!shared_client_) return Fail("ACME client not initialized");
    return shared_client_.get();
  }
  shared_client_init_ = true;
  shared_client_ = std::make_unique<AcmeClient>(settings_, email, webroot, cert_dir);
  if (auto s = shared_client_->Initialize(); !s) {
    shared_client_.reset();
    shared_client_init_ = false;
    return Fail(s.error());
  }
  return shared_client_.get();
}

std::mutex& Issuer::GetOrCreateDomainMutex(const std::string& name) {
  std::lock_guard lock(domain_mutexes_mu_);
  auto& m = domain_mutexes_[name];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

Result<CertificateResult> Issuer::ObtainCertificate(const std::string& domain, const std::string& email,
                                                    const std::string& webroot) {
  std::lock_guard name_lock(GetOrCreateDomainMutex(domain));
  auto client = GetSharedClient(email, webroot, settings_.cert_dir);
  if (!client) return Fail(client.error());
  if (auto s = (*client)->CheckRateLimit(domain); !s) return Fail(s.error().Wrap("rate limited"));
  return (*client)->Issue(domain);
}

std::string Issuer::AccountEmail() {
  std::lock_guard lock(shared_client_mu_);
  return shared_client_ ? shared_client_->Email() : "";
}

namespace {
std::mutex g_defaults_mu;
AcmeSettings g_default_settings;
ContactSources g_contact{[] { return config::Get()->ACMEEmail; }, nullptr};
}  // namespace

void SetDefaultAcmeSettings(AcmeSettings settings) {
  std::lock_guard lock(g_defaults_mu);
  g_default_settings = std::move(settings);
}

Result<CertificateResult> ObtainCertificate(const std::string& domain, const std::string& email,
                                            const std::string& webroot) {
  static Issuer* issuer = [] {
    std::lock_guard lock(g_defaults_mu);
    return new Issuer(g_default_settings);  // lives as long as the process
  }();
  return issuer->ObtainCertificate(domain, email, webroot);
}

void SetContactSources(ContactSources sources) {
  std::lock_guard lock(g_defaults_mu);
  g_contact = std::move(sources);
}

std::string ACMEContactEmail() {
  ContactSources src;
  {
    std::lock_guard lock(g_defaults_mu);
    src = g_contact;
  }
  if (src.acme_email) {
    std::string e = base::Trim(src.acme_email());
    if (!e.empty()) return e;
  }
  if (src.first_admin_email) {
    auto e = src.first_admin_email();
    if (e && !e->empty()) return *e;
    base::Logf("ACME: primary admin email lookup failed ({}), using default",
               e ? std::string("empty email") : e.error().message());
  }
  return std::string(kDefaultContactEmail);
}

}  // namespace tlsmgr
