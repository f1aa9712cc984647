#include "panel/services/node/incusauth/incusauth.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <filesystem>

#include "panel/config/config.h"
#include "panel/db/db.h"
#include "panel/services/dbupdate/testinstall.h"
#include "panel/services/secrets.h"
#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"
#include "pkg/crypto/x509.h"

namespace incusauth {
namespace {

constexpr int64_t kNow = 1800000000;
constexpr int64_t kDay = 24 * 3600;

// A certificate ending at the given time, signed by a throw-away key.
std::string CertEnding(int64_t not_after) {
  auto key = crypto::PrivateKey::Generate({.type = crypto::KeyType::kEcdsaP256});
  crypto::SelfSignedSpec spec;
  spec.common_name = "n";
  spec.not_before = kNow - kDay;
  spec.not_after = not_after;
  return *crypto::SelfSignedCertificate(*key, spec);
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
std::unique_ptr<X509, X509Free> Parse(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return std::unique_ptr<X509, X509Free>(x);
}

TEST(Generate, MakesTheTwoSelfSignedCertificates) {
  auto pair = Generate("node1.example", kNow);
  ASSERT_TRUE(pair) << pair.error().message();
  EXPECT_TRUE(pair->ClientKeyPEM.starts_with("-----BEGIN EC PRIVATE KEY-----"));
  EXPECT_TRUE(pair->ServerKeyPEM.starts_with("-----BEGIN EC PRIVATE KEY-----"));
  EXPECT_NE(pair->ClientKeyPEM, pair->ServerKeyPEM);

  auto client = crypto::ParseCertificatePem(pair->ClientCertPEM);
  auto server = crypto::ParseCertificatePem(pair->ServerCertPEM);
  ASSERT_TRUE(client && server);
  EXPECT_EQ(client->common_name, "tavrinx-panel-node1.example");
  EXPECT_EQ(client->issuer_common_name, client->common_name);
  EXPECT_TRUE(client->dns_names.empty());
  EXPECT_EQ(server->common_name, "node1.example");
  EXPECT_EQ(server->dns_names, (std::vector<std::string>{"node1.example", "localhost"}));
  for (auto* c : {&*client, &*server}) {
    EXPECT_EQ(c->not_before, kNow - 3600);
    EXPECT_EQ(c->not_after, kNow + 31536000);
  }

  auto cx = Parse(pair->ClientCertPEM), sx = Parse(pair->ServerCertPEM);
  ASSERT_TRUE(cx && sx);
  EXPECT_EQ(X509_check_ip_asc(sx.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(sx.get(), "::1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cx.get(), "127.0.0.1", 0), 0);
  EXPECT_EQ(X509_get_key_usage(sx.get()), unsigned(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(sx.get()), unsigned(XKU_SSL_SERVER));
  EXPECT_EQ(X509_get_extended_key_usage(cx.get()), unsigned(XKU_SSL_CLIENT));
  EXPECT_EQ(X509_check_ca(sx.get()), 0);
  EXPECT_EQ(X509_check_ca(cx.get()), 0);
  // Each certificate verifies under its own key.
  EXPECT_EQ(X509_verify(sx.get(), X509_get0_pubkey(sx.get())), 1);
  EXPECT_EQ(X509_verify(cx.get(), X509_get0_pubkey(cx.get())), 1);
  // Two pairs never share a serial.
  auto again = Generate("node1.example", kNow);
  EXPECT_NE(
      ASN1_INTEGER_cmp(X509_get0_serialNumber(Parse(again->ServerCertPEM).get()), X509_get0_serialNumber(sx.get())), 0);
}

TEST(Fingerprint, IsTheHexDigestOfTheDer) {
  auto pair = Generate("n1", kNow);
  ASSERT_TRUE(pair);
  auto x = Parse(pair->ServerCertPEM);
  unsigned char* der = nullptr;
  int n = i2d_X509(x.get(), &der);
  std::string want = base::HexEncode(crypto::Sha256(std::string(reinterpret_cast<char*>(der), size_t(n))));
  OPENSSL_free(der);
  EXPECT_EQ(FingerprintFromPEM(pair->ServerCertPEM), want);
  EXPECT_EQ(want.size(), 64u);
  EXPECT_EQ(FingerprintFromPEM("no block here"), "");
  EXPECT_EQ(FingerprintFromPEM(""), "");
}

TEST(Rotation, FollowsTheRemainingLifeOfBothCertificates) {
  auto good = Generate("n1", kNow);
  ASSERT_TRUE(good);
  struct Case {
    const char* name;
    int64_t client_end, server_end;
    bool rotate;
  };
  const Case cases[] = {
      {"fresh pair", kNow + 365 * kDay, kNow + 365 * kDay, false},
      {"exactly 14 days on both", kNow + 14 * kDay, kNow + 14 * kDay, false},
      {"server 13 days 23 hours", kNow + 365 * kDay, kNow + 14 * kDay - 3600, true},
      {"client one second short", kNow + 14 * kDay - 1, kNow + 365 * kDay, true},
      {"server ended", kNow + 365 * kDay, kNow - kDay, true},
      {"both ended", kNow - 1, kNow - 1, true},
  };
  for (const auto& c : cases) {
    CertPair p = *good;
    p.ClientCertPEM = CertEnding(c.client_end);
    p.ServerCertPEM = CertEnding(c.server_end);
    EXPECT_EQ(NeedsRotation(p, kNow), c.rotate) << c.name;
  }
  EXPECT_FALSE(NeedsRotation(*good, kNow));
  EXPECT_TRUE(NeedsRotation(std::nullopt, kNow));
  for (auto field :
       {&CertPair::ClientCertPEM, &CertPair::ClientKeyPEM, &CertPair::ServerCertPEM, &CertPair::ServerKeyPEM}) {
    CertPair p = *good;
    p.*field = "";
    EXPECT_TRUE(NeedsRotation(p, kNow));
  }
  CertPair garbage = *good;
  garbage.ServerCertPEM = "not pem";
  EXPECT_TRUE(NeedsRotation(garbage, kNow));
  garbage.ServerCertPEM = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_TRUE(NeedsRotation(garbage, kNow));
  // The keys are not examined.
  CertPair odd_key = *good;
  odd_key.ClientKeyPEM = "anything";
  EXPECT_FALSE(NeedsRotation(odd_key, kNow));

  EXPECT_EQ(CertRemainingLife("text", kNow).error().message(), "not a PEM cert");
  EXPECT_TRUE(CertRemainingLife(garbage.ServerCertPEM, kNow).error().message().starts_with("parse cert: "));
  EXPECT_EQ(*CertRemainingLife(good->ClientCertPEM, kNow), 365 * kDay);
}

// The node rows of a panel installation as its first start leaves them.
class StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    install_ = new dbupdate::testing::Install("domain = panel.test\n");
    install_->Start();
  }
  static void TearDownTestSuite() { delete install_; }
  void SetUp() override {
    ASSERT_TRUE(db::Exec("DELETE FROM nodes"));
    ASSERT_TRUE(db::Exec("INSERT INTO nodes (hostname, ip_address_public) VALUES ('n1', '127.0.0.1')"));
  }
  std::vector<std::string> Row() {
    auto rows = db::Query(
        "SELECT incus_client_cert, incus_client_key, incus_server_cert, incus_server_key, incus_client_fingerprint, "
        "incus_server_fingerprint FROM nodes WHERE hostname = 'n1'");
    EXPECT_TRUE(rows && rows->rows.size() == 1);
    std::vector<std::string> out;
    for (auto& v : rows->rows[0]) out.push_back(v.IsNull() ? "<null>" : v.Text());
    return out;
  }
  static inline dbupdate::testing::Install* install_ = nullptr;
};

TEST_F(StoreTest, SavesSealedKeysAndReadsThemBack) {
  auto pair = Generate("n1");
  ASSERT_TRUE(pair);
  ASSERT_TRUE(SaveForNode("n1", *pair));
  auto row = Row();
  EXPECT_EQ(row[0], pair->ClientCertPEM);
  EXPECT_EQ(row[2], pair->ServerCertPEM);
  // No private key is stored in the clear.
  EXPECT_TRUE(row[1].starts_with("AESGCM$"));
  EXPECT_TRUE(row[3].starts_with("AESGCM$"));
  EXPECT_EQ(row[1].find("PRIVATE"), std::string::npos);
  EXPECT_EQ(row[4], FingerprintFromPEM(pair->ClientCertPEM));
  EXPECT_EQ(row[5], FingerprintFromPEM(pair->ServerCertPEM));

  auto loaded = LoadForNode("n1");
  ASSERT_TRUE(loaded && *loaded) << (loaded ? "" : loaded.error().message());
  EXPECT_EQ((*loaded)->ClientKeyPEM, pair->ClientKeyPEM);
  EXPECT_EQ((*loaded)->ServerKeyPEM, pair->ServerKeyPEM);
  EXPECT_EQ((*loaded)->ServerCertPEM, pair->ServerCertPEM);
}

TEST_F(StoreTest, ReadsPlainKeysAndMissingRows) {
  ASSERT_TRUE(
      db::Exec("UPDATE nodes SET incus_client_cert = 'cc', incus_client_key = 'plain key', "
               "incus_server_cert = 'sc', incus_server_key = '' WHERE hostname = 'n1'"));
  auto loaded = LoadForNode("n1");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->ClientKeyPEM, "plain key");
  EXPECT_EQ((*loaded)->ServerKeyPEM, "");

  auto unknown = LoadForNode("nobody");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);

  ASSERT_TRUE(db::Exec("UPDATE nodes SET incus_client_key = 'AESGCM$broken' WHERE hostname = 'n1'"));
  auto broken = LoadForNode("n1");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("load certs: ")) << broken.error().message();
}

TEST_F(StoreTest, SaveForAnUnknownNodeFails) {
  auto pair = Generate("ghost");
  ASSERT_TRUE(pair);
  auto s = SaveForNode("ghost", *pair);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "no node found with hostname \"ghost\"");
}

TEST_F(StoreTest, EnsureMakesKeepsAndReplaces) {
  auto first = EnsureForNode("n1", kNow);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->rotated);
  auto client_fp = Row()[4], fp = Row()[5];
  EXPECT_EQ(fp.size(), 64u);

  // Within its life the stored pair is kept, down to 14 days left.
  auto kept = EnsureForNode("n1", kNow + 351 * kDay);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->rotated);
  EXPECT_EQ(kept->pair.ServerCertPEM, first->pair.ServerCertPEM);
  EXPECT_EQ(Row()[5], fp);

  // One second later it is replaced, all six columns at once.
  auto replaced = EnsureForNode("n1", kNow + 351 * kDay + 1);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->rotated);
  EXPECT_NE(replaced->pair.ServerCertPEM, first->pair.ServerCertPEM);
  auto row = Row();
  EXPECT_NE(row[4], client_fp);
  EXPECT_EQ(row[4], FingerprintFromPEM(replaced->pair.ClientCertPEM));
  EXPECT_EQ(row[5], FingerprintFromPEM(replaced->pair.ServerCertPEM));

  auto ghost = EnsureForNode("ghost", kNow);
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().message(), "no node found with hostname \"ghost\"");
}

}  // namespace
}  // namespace incusauth
