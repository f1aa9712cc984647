// Node certificates: the toolkit checked by openssl itself, and the
// certificate job against a fake node, ending with a certificate that a test
// ACME authority issues through the node agent's port-80 forwarder and the
// panel's own port-80 server.
#include "panel/services/node/monitor/certs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "panel/services/node/monitor/node_test.h"
#include "panel/startup/startup.h"
#include "pkg/acme/acmetest/pebble.h"
#include "pkg/base/file.h"
#include "pkg/base/shell.h"
#include "pkg/net/http.h"
#include "pkg/net/server.h"
#include "tests/support/checkout.h"
#include "tests/support/support.h"

namespace servermon {
namespace {

using namespace std::chrono_literals;
using testing::Log;
using testing::OneNode;

// A smaller root than the panel's keeps the suite quick; nothing here
// depends on its size.
[[maybe_unused]] const int kRootBits = (RootCAKeyBits = 2048);

std::string Shell(const std::string& cmd) { return support::RunCommand(cmd + " 2>&1").first; }

TEST(CertToolkit, KeysOfEveryKindAndNoOther) {
  struct Case {
    const char* kind;
    const char* pem_type;
  };
  for (const Case& c : {Case{"P224", "EC PRIVATE KEY"}, Case{"P256", "EC PRIVATE KEY"}, Case{"P384", "EC PRIVATE KEY"},
                        Case{"P521", "EC PRIVATE KEY"}}) {
    auto key = GeneratePrivateKey(c.kind);
    ASSERT_TRUE(key) << c.kind << ": " << key.error().message();
    auto pem = PemEncodeKey(*key);
    ASSERT_TRUE(pem);
    EXPECT_TRUE(pem->starts_with(std::string("-----BEGIN ") + c.pem_type + "-----\n")) << c.kind;
    auto back = crypto::PrivateKey::FromPem(*pem);
    ASSERT_TRUE(back) << c.kind;
    EXPECT_EQ(back->Type(), key->Type()) << c.kind;
  }
  auto rsa = GeneratePrivateKey("RSA", 2048);
  ASSERT_TRUE(rsa);
  EXPECT_TRUE(PemEncodeKey(*rsa)->starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  for (const char* bad : {"", "rsa", "P-256", "Ed25519"}) {
    auto k = GeneratePrivateKey(bad);
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error().message(), "unsupported curve type");
  }

  // PEM armour as openssl reads it: 64 columns, any length.
  std::string bytes(100, '\x7f');
  auto pem = PemEncode("TEST DATA", bytes);
  ASSERT_TRUE(pem);
  support::TempDir dir;
  EXPECT_EQ(Shell("openssl base64 -d -in " + dir.Write("p", pem->substr(pem->find('\n') + 1, 136) + "\n") +
                  " | od -An -tx1 | tr -d ' \\n' | head -c 8"),
            "7f7f7f7f");
  EXPECT_TRUE(pem->ends_with("\n-----END TEST DATA-----\n"));
}

TEST(CertToolkit, TheRootSignsHundredYearServerCertificates) {
  auto tmpl = CreateTemplate("node1.moxel.test", false, {"node1.moxel.test"});
  ASSERT_TRUE(tmpl);
  EXPECT_EQ(tmpl->serial.size(), 16u);
  EXPECT_EQ(tmpl->not_after, crypto::AddYears(tmpl->not_before, 100));
  auto key = GeneratePrivateKey("P256");
  ASSERT_TRUE(key);

  // Threads asking at once share one root.
  std::vector<std::string> roots(4);
  {
    std::vector<std::jthread> askers;
    for (auto& r : roots) askers.emplace_back([&r] { r = GetRootCA().value_or(CertificateInfo{}).CertPem; });
  }
  for (const auto& r : roots) EXPECT_EQ(r, roots[0]);
  ASSERT_TRUE(InitializeRootCA());
  auto root = GetRootCA();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->CertPem, roots[0]);

  auto cert = SignCertificate(*tmpl, *key);
  ASSERT_TRUE(cert) << cert.error().message();
  EXPECT_TRUE(crypto::CheckKeyPair(cert->CertPem, cert->KeyPem));

  support::TempDir dir;
  std::string root_text = Shell("openssl x509 -noout -text -in " + dir.Write("root.pem", root->CertPem));
  EXPECT_NE(root_text.find("Issuer: O = Tavrinx, CN = Tavrinx"), std::string::npos) << root_text;
  EXPECT_NE(root_text.find("CA:TRUE"), std::string::npos) << root_text;
  EXPECT_NE(root_text.find("Public-Key: (2048 bit)"), std::string::npos);
  std::string text = Shell("openssl x509 -noout -text -in " + dir.Write("cert.pem", cert->CertPem));
  EXPECT_NE(text.find("Issuer: O = Tavrinx, CN = Tavrinx"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: O = Tavrinx, CN = node1.moxel.test"), std::string::npos) << text;
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << text;
  EXPECT_NE(text.find("TLS Web Server Authentication, TLS Web Client Authentication"), std::string::npos);
  EXPECT_EQ(Shell("openssl verify -CAfile " + dir.File("root.pem") + " " + dir.File("cert.pem")),
            dir.File("cert.pem") + ": OK\n");
}

TEST(CertToolkit, IssuanceFailuresSayWhichStep) {
  support::TempDir dir;
  auto missing = ObtainCertificate("node1.moxel.test", "", dir.File("nowhere"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("create webroot provider: ")) << missing.error().message();

  NodeAcme unreachable;
  unreachable.directory_url = "https://127.0.0.1:1/dir";
  auto down = ObtainCertificate("node1.moxel.test", "", dir.Path(), unreachable);
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().message().starts_with("create ACME client: ")) << down.error().message();
}

TEST(CertToolkit, TheSystemResolverAnswersAddressesAsText) {
  auto local = LookupHost("localhost");
  ASSERT_TRUE(local) << local.error().message();
  ASSERT_FALSE(local->empty());
  EXPECT_TRUE((*local)[0] == "127.0.0.1" || (*local)[0] == "::1") << (*local)[0];
  auto literal = LookupHost("192.0.2.7");
  ASSERT_TRUE(literal);
  EXPECT_EQ(*literal, std::vector<std::string>{"192.0.2.7"});
}

// The certificate job on a fake node, whose host name resolves to another
// address, so no public authority is reached.
class NodeCert : public ::testing::Test {
 protected:
  void SetUp() override {
    n.host = "node1.moxel.test";
    ASSERT_NO_FATAL_FAILURE(n.Start());
    auto& s = *n.server;
    s.IPAddressPublic = n.node.Address();
    s.certs.rsa_bits = 2048;
    s.certs.resolve = [](const std::string&) -> base::Result<std::vector<std::string>> {
      return std::vector<std::string>{"10.9.9.9"};
    };
  }
  void InitSSL() {
    n.server->InitSSL("InitSSL", {});
    EXPECT_EQ(n.server->GetShutdownNotify().TryReceive(), "InitSSL");
  }
  size_t Restarts() { return n.CallsOf("systemctl", "restart vm-vnc"); }
  std::string Text(const std::string& file) {
    return n.Run("openssl x509 -noout -text -in /etc/tavrinx/ssl/" + file + " 2>&1 || true");
  }

  OneNode n;
};

TEST_F(NodeCert, ANodeWithoutACertificateGetsOneSignedByThePanel) {
  Log log;
  InitSSL();
  std::string text = Text("server-cert.pem");
  EXPECT_NE(text.find("Issuer: O = Tavrinx, CN = Tavrinx"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: O = Tavrinx, CN = node1.moxel.test"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:node1.moxel.test\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("DNS:", text.find("DNS:") + 1), std::string::npos) << "one name only";
  EXPECT_EQ(n.File("/etc/tavrinx/ssl/ca-cert.pem") + "\n", GetRootCA()->CertPem);
  EXPECT_EQ(n.Mode("/etc/tavrinx/ssl/server-key.pem"), "600");
  EXPECT_EQ(n.fleet.CommandsHolding(n.File("/etc/tavrinx/ssl/server-key.pem")), std::vector<std::string>{})
      << "no key on a command line";
  EXPECT_EQ(n.Run("openssl verify -CAfile /etc/tavrinx/ssl/ca-cert.pem /etc/tavrinx/ssl/server-cert.pem"),
            "/etc/tavrinx/ssl/server-cert.pem: OK");
  EXPECT_TRUE(
      crypto::CheckKeyPair(n.File("/etc/tavrinx/ssl/server-cert.pem"), n.File("/etc/tavrinx/ssl/server-key.pem")));
  EXPECT_EQ(log.Count("[node1.moxel.test] No valid SSL certificate installed"), 1u) << log.All();
  EXPECT_EQ(log.Count("[node1.moxel.test] Self-signed cert installed"), 1u);
  // ACME is tried right after, and stops at the name's address.
  EXPECT_EQ(log.Count("[node1.moxel.test] DNS resolves to 10.9.9.9 instead of " + n.node.Address()), 1u);
  EXPECT_EQ(log.Count("cert file changed (was=<missing> now="), 1u);
  EXPECT_EQ(Restarts(), 1u);
  EXPECT_EQ(n.CallsOf("systemctl", "reset-failed vm-vnc"), 1u);

  // The next monitor start keeps it, tries ACME again and restarts nothing.
  std::string sum = n.Sum("/etc/tavrinx/ssl/server-cert.pem");
  InitSSL();
  EXPECT_EQ(n.Sum("/etc/tavrinx/ssl/server-cert.pem"), sum);
  EXPECT_EQ(log.Count("DNS resolves to 10.9.9.9"), 2u);
  EXPECT_EQ(log.Count("Generating a self-signed certificate"), 1u);
  EXPECT_EQ(Restarts(), 1u);

  // A name that does not resolve at all.
  n.server->certs.resolve = [](const std::string&) -> base::Result<std::vector<std::string>> {
    return base::Fail("no such host");
  };
  InitSSL();
  EXPECT_EQ(log.Count("[node1.moxel.test] Unable to get SSL cert - DNS not responding"), 1u);
}

TEST_F(NodeCert, ACertificateIsReplacedWhenCAFlaggedExpiringOrForAnotherHost) {
  // A certificate authority of someone else's, on the node.
  n.Run(
      "mkdir -p /root/other && cd /root/other && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
      "-nodes -subj '/CN=Other Root' -days 30 -keyout ca.key -out ca.pem 2>/dev/null");
  auto issued_by_other = [](const std::string& cn, int days) {
    return fmt::format(
        "cd /root/other && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN={0} "
        "-keyout /etc/tavrinx/ssl/server-key.pem -out leaf.csr 2>/dev/null && openssl x509 -req -in leaf.csr "
        "-CA ca.pem -CAkey ca.key -CAcreateserial -days {1} -extfile <(printf "
        "'basicConstraints=critical,CA:FALSE\\nsubjectAltName=DNS:{0}\\n') "
        "-out /etc/tavrinx/ssl/server-cert.pem 2>/dev/null",
        cn, days);
  };
  struct Case {
    const char* name;
    std::string setup;
    bool replaced;
    const char* reason;  // the log line naming why, when replaced
  };
  const Case cases[] = {
      {"a valid certificate for the host flagged as a CA",
       "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=node1.moxel.test -days 30 "
       "-keyout /etc/tavrinx/ssl/server-key.pem "
       "-out /etc/tavrinx/ssl/server-cert.pem 2>/dev/null",
       true, "Server certificate has CA flag, regenerating"},
      {"one that ends within two days", issued_by_other("node1.moxel.test", 1), true,
       "No valid SSL certificate installed"},
      {"one for another host", issued_by_other("node2.moxel.test", 30), true, "No valid SSL certificate installed"},
      {"a valid one of another authority", issued_by_other("node1.moxel.test", 30), false, nullptr},
  };
  for (const auto& c : cases) {
    n.Run("rm -rf /etc/tavrinx/ssl && mkdir -p /etc/tavrinx/ssl && bash -c " + base::ShellQuote(c.setup));
    std::string made = Text("server-cert.pem");
    ASSERT_NE(made.find("Issuer: CN = "), std::string::npos) << c.name << ": no certificate made";
    ASSERT_EQ(made.find("CA:TRUE") != std::string::npos,
              c.reason && std::string(c.reason).find("CA flag") != std::string::npos)
        << c.name;
    std::string sum = n.Sum("/etc/tavrinx/ssl/server-cert.pem");
    size_t restarts = Restarts();
    Log log;
    InitSSL();
    if (c.replaced) {
      EXPECT_NE(n.Sum("/etc/tavrinx/ssl/server-cert.pem"), sum) << c.name;
      EXPECT_NE(Text("server-cert.pem").find("Issuer: O = Tavrinx, CN = Tavrinx"), std::string::npos) << c.name;
      EXPECT_EQ(log.Count(c.reason), 1u) << c.name << "\n" << log.All();
      EXPECT_EQ(log.Count("DNS resolves to"), 1u) << c.name;
      EXPECT_EQ(Restarts(), restarts + 1) << c.name;
    } else {
      EXPECT_EQ(n.Sum("/etc/tavrinx/ssl/server-cert.pem"), sum) << c.name;
      EXPECT_EQ(log.Count("DNS resolves to"), 0u) << c.name << ": no ACME attempt for a certificate not the panel's";
      EXPECT_EQ(Restarts(), restarts) << c.name;
    }
  }
}

// The whole road of a node certificate from a public authority: the
// authority's validation reaches the node's port 80, where the real agent
// passes it to the panel's port-80 server, which answers from the webroot
// the issuance wrote its challenge into.
TEST(NodeACME, AnAuthorityIssuesThroughTheAgentsForwarderAndTheCertificateStays) {
  OneNode n;
  n.host = "node1.moxel.test";
  ASSERT_NO_FATAL_FAILURE(n.Start());
  acmetest::Pebble pebble({.validation_address = n.node.Address(), .validation_http_port = 80});
  ASSERT_TRUE(pebble.Ok()) << pebble.Error();

  support::TempDir webroot("moxel-webroot");
  std::mutex mu;
  std::set<std::string> peers;
  net::ServerOptions so;
  so.on_connection = [&](const std::string& peer) {
    std::lock_guard l(mu);
    peers.insert(peer.substr(0, peer.rfind(':')));
    return true;
  };
  net::Server port80(startup::Port80Handler([](net::Request&, net::ResponseWriter& w) { net::Error(w, 404, "no"); },
                                            webroot.Path() + "/.well-known/acme-challenge"),
                     so);
  ASSERT_TRUE(port80.Listen(n.node.HostAddress() + ":0"));
  ASSERT_TRUE(port80.Start());

  // The node as its setup leaves it: the agent and its configuration.
  ASSERT_TRUE(std::filesystem::copy_file(support::BuildPath("agent/vm"), n.node.Dir() + "/vm"));
  n.Run(
      fmt::format("install -m 0755 {}/vm /usr/bin/vm && mkdir -p /etc/tavrinx && printf "
                  "'domain={}\\nport_http={}\\n' > /etc/tavrinx/config.ini",
                  n.node.Dir(), n.node.HostAddress(), port80.Port()));

  auto& s = *n.server;
  s.IPAddressPublic = n.node.Address();
  s.certs.rsa_bits = 2048;
  s.certs.webroot = webroot.Path();
  s.certs.acme.directory_url = pebble.DirectoryUrl();
  s.certs.acme.ca_bundle = pebble.CaBundle();
  s.certs.acme.key_bits = 2048;
  const std::string address = n.node.Address();
  s.certs.resolve = [address](const std::string&) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{address};
  };

  Log log;
  s.InitSSL("InitSSL", {});
  ASSERT_EQ(log.Count("[node1.moxel.test] Let's Encrypt cert installed"), 1u) << log.All();
  EXPECT_EQ(log.Count("[node1.moxel.test] Self-signed cert installed"), 1u);
  EXPECT_EQ(log.Count("[node1.moxel.test] Attempting ACME certificate..."), 1u);
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(peers.contains(address)) << "the validation came through the node's agent";
  }

  std::string chain = n.File("/etc/tavrinx/ssl/server-cert.pem") + "\n";
  std::string issuer = n.File("/etc/tavrinx/ssl/ca-cert.pem") + "\n";
  auto leaf = crypto::ParseCertificatePem(chain);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->dns_names, std::vector<std::string>{"node1.moxel.test"});
  EXPECT_NE(leaf->issuer_common_name.find("Pebble"), std::string::npos) << leaf->issuer_common_name;
  EXPECT_NE(chain.find(issuer), std::string::npos) << "the chain carries the issuer";
  EXPECT_TRUE(crypto::CheckKeyPair(chain, n.File("/etc/tavrinx/ssl/server-key.pem")));
  EXPECT_EQ(n.Mode("/etc/tavrinx/ssl/server-key.pem"), "600");
  // One restart for the whole change, panel-signed and then issued.
  EXPECT_EQ(n.CallsOf("systemctl", "restart vm-vnc"), 1u);

  // Valid for more than two days: kept, and no authority is asked again.
  int orders = pebble.CountLog("POST /order-plz");
  s.InitSSL("InitSSL", {});
  EXPECT_EQ(n.File("/etc/tavrinx/ssl/server-cert.pem") + "\n", chain);
  EXPECT_EQ(log.Count("Attempting ACME certificate..."), 1u);
  EXPECT_EQ(pebble.CountLog("POST /order-plz"), orders);
  EXPECT_EQ(n.CallsOf("systemctl", "restart vm-vnc"), 1u);
}

}  // namespace
}  // namespace servermon
