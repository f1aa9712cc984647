// The node's own HTTPS certificate, checked at every monitor start: a good
// one is kept; a missing, expiring, foreign-host or CA-flagged one gives way
// to one signed by the panel's root; a panel-signed one is traded for a
// public authority's when the host name leads to the node. The VNC proxy
// reads the files only when it starts, so any change restarts it.
#include <fmt/format.h>

#include "panel/services/node/monitor/certs.h"
#include "panel/services/node/monitor/server.h"
#include "panel/services/tlsmgr/issuance.h"
#include "pkg/base/log.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"

namespace servermon {
namespace {

constexpr const char* kCertFile = "/etc/tavrinx/ssl/server-cert.pem";
constexpr const char* kKeyFile = "/etc/tavrinx/ssl/server-key.pem";
constexpr const char* kIssuerFile = "/etc/tavrinx/ssl/ca-cert.pem";

// Nothing when the certificate is missing or ends within two days;
// otherwise the lines of its text that name it, its issuer and its CA flag.
constexpr const char* kCheck =
    "mkdir -p /etc/tavrinx/ssl && openssl x509 -checkend 172800 -noout -in /etc/tavrinx/ssl/server-cert.pem "
    "2>/dev/null && openssl x509 -text -in /etc/tavrinx/ssl/server-cert.pem -noout | grep -e CN -e DNS -e 'CA:'";

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

std::string Server::CertFileSHA() {
  auto r = RunCommand(fmt::format("sha256sum {} 2>/dev/null | awk '{{print $1}}'", kCertFile));
  if (r.StdOut.empty()) return "<missing>";
  return base::Trim(r.StdOut[0]);
}

void Server::InstallCertFiles(const std::string& issuer, const std::string& cert, const std::string& key) {
  // Results are not looked at: a failed write shows at the next monitor
  // start as a certificate to replace.
  (void)RunCommand(WriteFileCommand(kIssuerFile, issuer));
  (void)RunCommand(WriteFileCommand(kCertFile, cert));
  (void)RunCommandWithInput(WriteFromInputCommand(kKeyFile, "0600"), key);
}

bool Server::InstallPanelSignedCert(bool ca_flagged) {
  if (ca_flagged)
    base::Logf("[{}] Server certificate has CA flag, regenerating", Hostname);
  else
    base::Logf("[{}] No valid SSL certificate installed", Hostname);
  base::Logf("[{}] Generating a self-signed certificate", Hostname);
  auto tmpl = CreateTemplate(Hostname, false, {Hostname});
  if (!tmpl) {
    base::Logf("[{}] CreateTemplate error: {}", Hostname, tmpl.error().message());
    return false;
  }
  auto key = GeneratePrivateKey("RSA", certs.rsa_bits);
  if (!key) {
    base::Logf("[{}] GeneratePrivateKey error: {}", Hostname, key.error().message());
    return false;
  }
  auto signed_cert = SignCertificate(*tmpl, *key);
  if (!signed_cert) {
    base::Logf("[{}] SignCertificate error: {}", Hostname, signed_cert.error().message());
    return false;
  }
  auto root = GetRootCA();  // made by the signing above
  if (!root) return false;
  InstallCertFiles(root->CertPem, signed_cert->CertPem, signed_cert->KeyPem);
  base::Logf("[{}] Self-signed cert installed", Hostname);
  return true;
}

void Server::TryACMECert() {
  auto addrs = certs.resolve ? certs.resolve(Hostname) : LookupHost(Hostname);
  if (!addrs || addrs->empty()) {
    base::Logf("[{}] Unable to get SSL cert - DNS not responding", Hostname);
    return;
  }
  if ((*addrs)[0] != IPAddressPublic) {
    base::Logf("[{}] DNS resolves to {} instead of {}", Hostname, (*addrs)[0], IPAddressPublic);
    return;
  }
  base::Logf("[{}] Attempting ACME certificate...", Hostname);
  // The agent answers the authority's challenge on the node's port 80 by
  // passing it to the panel's port-80 server, which serves the webroot.
  (void)RunCommand("bash -c 'vm ssl >/dev/null 2>&1 & sleep 5'");
  auto issued = ObtainCertificate(Hostname, tlsmgr::ACMEContactEmail(), certs.webroot, certs.acme);
  if (!issued) {
    base::Logf("[{}] ACME error: {}", Hostname, issued.error().message());
    return;
  }
  InstallCertFiles(issued->issuer_cert, issued->certificate, issued->private_key);
  base::Logf("[{}] Let's Encrypt cert installed", Hostname);
}

void Server::InitSSL(const std::string& name, std::stop_token) {
  std::string before = CertFileSHA();

  auto r = RunCommand(kCheck);
  WarnOnCommandError(Hostname, "openssl cert check", r.Status, r.StdOut, r.StdErr);
  std::string report = base::Join(r.StdOut, "\n");
  bool usable = !report.empty() && Contains(report, Hostname);
  bool ca_flagged = Contains(report, "CA:TRUE");

  bool own = false;
  if (usable && !ca_flagged) {
    own = Contains(report, "Issuer: CN = " + Hostname) || Contains(report, "Issuer: CN=" + Hostname) ||
          Contains(report, "Issuer: O = Tavrinx") || Contains(report, "Issuer: O=Tavrinx");
  } else {
    own = InstallPanelSignedCert(ca_flagged);
  }
  // A certificate of anyone else (a public authority's) is kept as it is.
  if (own) TryACMECert();

  std::string after = CertFileSHA();
  if (after != before) {
    base::Logf("[{}] cert file changed (was={} now={}), restarting vm-vnc", Hostname, before, after);
    auto restart = RunCommand("systemctl restart vm-vnc; systemctl reset-failed vm-vnc >/dev/null 2>&1 || true");
    WarnOnCommandError(Hostname, "restart vm-vnc after cert change", restart.Status, restart.StdOut, restart.StdErr);
  }
  Ended(name);
}

}  // namespace servermon
