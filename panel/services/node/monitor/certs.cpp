#include "panel/services/node/monitor/certs.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <resolv.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>

#include "pkg/acme/client.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"
#include "pkg/crypto/crypto.h"

namespace servermon {
namespace {

crypto::CertificateSpec Spec(const CertTemplate& t) {
  crypto::CertificateSpec s;
  s.common_name = t.common_name;
  s.organization = t.organization;
  s.dns_names = t.dns_names;
  s.not_before = t.not_before;
  s.not_after = t.not_after;
  s.is_ca = t.is_ca;
  s.serial = t.serial;
  if (t.is_ca) {
    s.key_usage = "critical,digitalSignature,keyEncipherment,keyCertSign";
    s.ext_key_usage = "";
  }
  return s;
}

// The root, once made; absent while it could not be.
struct Root {
  std::mutex mu;
  std::unique_ptr<MadeCertificate> made;
};

Root& TheRoot() {
  static Root* r = new Root();  // lives for the whole process
  return *r;
}

// Under the root's lock: makes it unless it exists.
base::Status EnsureRootLocked(Root& r) {
  if (r.made) return base::Ok();
  auto tmpl = CreateTemplate("Tavrinx", true, {});
  if (!tmpl) return base::Fail(tmpl.error());
  auto key = GeneratePrivateKey("RSA", RootCAKeyBits);
  if (!key) return base::Fail(key.error());
  auto made = CreateCertificate(*tmpl, "", *key, *key);
  if (!made) return base::Fail(made.error());
  r.made = std::make_unique<MadeCertificate>(std::move(*made));
  return base::Ok();
}

}  // namespace

int RootCAKeyBits = 4096;

base::Result<crypto::PrivateKey> GeneratePrivateKey(std::string_view kind, int rsa_bits) {
  crypto::KeySpec spec;
  if (kind == "RSA") {
    spec = {crypto::KeyType::kRsa, rsa_bits};
  } else if (kind == "P224") {
    spec.type = crypto::KeyType::kEcdsaP224;
  } else if (kind == "P256") {
    spec.type = crypto::KeyType::kEcdsaP256;
  } else if (kind == "P384") {
    spec.type = crypto::KeyType::kEcdsaP384;
  } else if (kind == "P521") {
    spec.type = crypto::KeyType::kEcdsaP521;
  } else {
    return base::Fail("unsupported curve type");
  }
  return crypto::PrivateKey::Generate(spec);
}

base::Result<std::string> PemEncode(std::string_view type, std::string_view bytes) {
  std::string b64 = base::Base64Encode(bytes);
  std::string out = fmt::format("-----BEGIN {}-----\n", type);
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += fmt::format("-----END {}-----\n", type);
  return out;
}

base::Result<std::string> PemEncodeKey(const crypto::PrivateKey& key) { return key.ToPem(); }

base::Result<CertTemplate> CreateTemplate(const std::string& common_name, bool is_ca,
                                          const std::vector<std::string>& dns_names) {
  auto serial = crypto::RandomBytes(16);
  if (!serial) return base::Fail(serial.error().Wrap("serial number"));
  CertTemplate t;
  t.serial = *serial;
  t.common_name = common_name;
  t.not_before = base::UnixNow();
  t.not_after = crypto::AddYears(t.not_before, 100);
  t.is_ca = is_ca;
  t.dns_names = dns_names;
  return t;
}

base::Result<MadeCertificate> CreateCertificate(const CertTemplate& tmpl, std::string_view parent_pem,
                                                const crypto::PrivateKey& key, const crypto::PrivateKey& signer) {
  auto pem = crypto::IssueCertificate(key, Spec(tmpl), parent_pem, signer);
  if (!pem) return base::Fail(pem.error());
  auto parsed = crypto::ParseCertificatePem(*pem);
  if (!parsed) return base::Fail(parsed.error());
  auto key_pem = PemEncodeKey(key);
  if (!key_pem) return base::Fail(key_pem.error());
  return MadeCertificate{{*pem, *key_pem}, *parsed, key};
}

base::Result<CertificateInfo> CreateCertificateInfo(const CertTemplate& tmpl, std::string_view parent_pem,
                                                    const crypto::PrivateKey& key, const crypto::PrivateKey& signer) {
  auto made = CreateCertificate(tmpl, parent_pem, key, signer);
  if (!made) return base::Fail(made.error());
  return made->Info;
}

base::Status InitializeRootCA() {
  Root& r = TheRoot();
  std::lock_guard lock(r.mu);
  return EnsureRootLocked(r);
}

std::optional<CertificateInfo> GetRootCA() {
  Root& r = TheRoot();
  std::lock_guard lock(r.mu);
  if (!EnsureRootLocked(r)) return std::nullopt;
  return r.made->Info;
}

base::Result<CertificateInfo> SignCertificate(const CertTemplate& tmpl, const crypto::PrivateKey& key) {
  Root& r = TheRoot();
  std::lock_guard lock(r.mu);
  if (auto st = EnsureRootLocked(r); !st) return base::Fail(st.error());
  return CreateCertificateInfo(tmpl, r.made->Info.CertPem, key, r.made->Key);
}

base::Result<CertificateResult> ObtainCertificate(const std::string& domain, const std::string& email,
                                                  const std::string& webroot, const NodeAcme& acme) {
  auto account_key = crypto::PrivateKey::Generate({crypto::KeyType::kEcdsaP256});
  if (!account_key) return base::Fail(account_key.error().Wrap("generate account key"));

  struct stat st {};
  if (stat(webroot.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::Fail("create webroot provider: webroot {} does not exist", webroot);
  acme::Options opts;
  opts.directory_url = acme.directory_url;
  opts.ca_bundle = acme.ca_bundle;
  opts.webroot = webroot;
  opts.key_bits = acme.key_bits;
  opts.certificate_timeout = acme.certificate_timeout;
  auto client = acme::Client::Make(opts, *account_key);
  if (!client) return base::Fail(client.error().Wrap("create ACME client"));

  std::vector<std::string> contacts;
  if (!email.empty()) contacts.push_back(email);
  if (auto reg = (*client)->Register(contacts); !reg) return base::Fail(reg.error().Wrap("register account"));
  auto cert = (*client)->Obtain({domain});
  if (!cert) return base::Fail(cert.error().Wrap("obtain certificate"));
  return CertificateResult{cert->chain_pem, cert->key_pem, cert->issuer_pem};
}

base::Result<std::vector<std::string>> LookupHost(const std::string& host) {
  // The resolver's state is the calling thread's own, so these limits reach
  // no other thread of the panel (a process-wide setting would).
  if (res_init() == 0) {
    _res.retrans = 2;
    _res.retry = 2;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Fail("lookup {}: {}", host, gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(res, freeaddrinfo);
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = a->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    if (!inet_ntop(a->ai_family, src, buf, sizeof buf)) continue;
    std::string text = buf;
    bool seen = false;
    for (const auto& o : out) seen = seen || o == text;
    if (!seen) out.push_back(std::move(text));
  }
  return out;
}

}  // namespace servermon
