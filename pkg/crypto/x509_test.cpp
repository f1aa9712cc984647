#include "pkg/crypto/x509.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "pkg/crypto/crypto.h"
#include "tests/support/support.h"

namespace crypto {
namespace {

namespace fs = std::filesystem;

using support::TempDir;

// A shell command's output, standard error included (fixed text built by the test).
std::string Shell(const std::string& cmd) { return support::RunCommand(cmd + " 2>&1").first; }

TEST(X509, SelfSignedCertificateForBothKeyTypes) {
  for (KeySpec spec : {KeySpec{KeyType::kRsa, 2048}, KeySpec{KeyType::kEcdsaP256}}) {
    auto key = PrivateKey::Generate(spec);
    ASSERT_TRUE(key) << key.error().message();
    auto key_pem = key->ToPem();
    ASSERT_TRUE(key_pem);
    EXPECT_NE(key_pem->find(spec.type == KeyType::kRsa ? "BEGIN RSA PRIVATE KEY" : "BEGIN EC PRIVATE KEY"),
              std::string::npos);

    SelfSignedSpec s{.common_name = "panel.example.test", .organization = "Tavrinx",
                     .dns_names = {"panel.example.test"}, .ip_addresses = {}, .not_before = 1700000000,
                     .not_after = AddOneYear(1700000000)};
    auto cert = SelfSignedCertificate(*key, s);
    ASSERT_TRUE(cert) << cert.error().message();
    auto info = ParseCertificatePem(*cert);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->common_name, "panel.example.test");
    EXPECT_EQ(info->dns_names, std::vector<std::string>{"panel.example.test"});
    EXPECT_EQ(info->not_before, 1700000000);
    EXPECT_EQ(info->not_after, AddOneYear(1700000000));
    EXPECT_TRUE(CheckKeyPair(*cert, *key_pem));

    // The extensions as an independent reader sees them.
    TempDir dir;
    std::string text = Shell("openssl x509 -noout -text -in " + dir.Write("c.pem", *cert));
    EXPECT_NE(text.find("CA:FALSE"), std::string::npos) << text;
    EXPECT_NE(text.find("Digital Signature, Key Encipherment"), std::string::npos) << text;
    EXPECT_NE(text.find("TLS Web Server Authentication, TLS Web Client Authentication"), std::string::npos);
    EXPECT_NE(text.find("O = Tavrinx, CN = panel.example.test"), std::string::npos) << text;
    EXPECT_TRUE(text.find("sha256WithRSAEncryption") != std::string::npos || text.find("ecdsa-with-SHA256") != std::string::npos);
  }
}

TEST(X509, ARootIssuesACertificateThatVerifiesAgainstIt) {
  auto root_key = PrivateKey::Generate({KeyType::kEcdsaP384});
  ASSERT_TRUE(root_key) << root_key.error().message();
  CertificateSpec root_spec{.common_name = "Test Root", .organization = "Tavrinx", .dns_names = {},
                            .ip_addresses = {}, .not_before = 1700000000,
                            .not_after = AddYears(1700000000, 100),
                            .key_usage = "critical,digitalSignature,keyEncipherment,keyCertSign",
                            .ext_key_usage = "", .is_ca = true, .serial = std::string("\x01\x02", 2)};
  auto root = SelfSignedCertificate(*root_key, root_spec);
  ASSERT_TRUE(root) << root.error().message();

  auto leaf_key = PrivateKey::Generate({KeyType::kEcdsaP521});
  ASSERT_TRUE(leaf_key);
  CertificateSpec leaf_spec{.common_name = "node1.example.test", .organization = "",
                            .dns_names = {"node1.example.test"}, .ip_addresses = {}, .not_before = 1700000000, .not_after = AddYears(1700000000, 100)};
  auto leaf = IssueCertificate(*leaf_key, leaf_spec, *root, *root_key);
  ASSERT_TRUE(leaf) << leaf.error().message();
  auto info = ParseCertificatePem(*leaf);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->issuer_common_name, "Test Root");
  EXPECT_EQ(info->not_after, 4855673600);  // 2123-11-14 22:13:20 UTC, the same date a century on

  TempDir dir;
  std::string root_text = Shell("openssl x509 -noout -text -in " + dir.Write("root.pem", *root));
  EXPECT_NE(root_text.find("CA:TRUE"), std::string::npos) << root_text;
  EXPECT_NE(root_text.find("Certificate Sign"), std::string::npos) << root_text;
  EXPECT_NE(root_text.find("Serial Number: 258 (0x102)"), std::string::npos) << root_text;
  EXPECT_EQ(root_text.find("Extended Key Usage"), std::string::npos) << root_text;
  EXPECT_EQ(Shell("openssl verify -attime 1700000100 -CAfile " + dir.File("root.pem") + " " +
                  dir.Write("leaf.pem", *leaf)),
            dir.File("leaf.pem") + ": OK\n");

  // Keys of every curve read back as what they are.
  for (KeyType t : {KeyType::kEcdsaP224, KeyType::kEcdsaP384, KeyType::kEcdsaP521}) {
    auto k = PrivateKey::Generate({t});
    ASSERT_TRUE(k);
    auto back = PrivateKey::FromPem(*k->ToPem());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->Type(), t);
  }
}

TEST(X509, KeyPairMismatchAndGarbageAreRefused) {
  auto a = PrivateKey::Generate({KeyType::kEcdsaP256});
  auto b = PrivateKey::Generate({KeyType::kEcdsaP256});
  ASSERT_TRUE(a && b);
  auto cert = SelfSignedCertificate(
      *a, {.common_name = "a", .organization = "", .dns_names = {"a"}, .ip_addresses = {}, .not_before = 0, .not_after = 1});
  ASSERT_TRUE(cert);
  EXPECT_FALSE(CheckKeyPair(*cert, *b->ToPem()));
  EXPECT_FALSE(CheckKeyPair("not a certificate", *a->ToPem()));
  EXPECT_FALSE(CheckKeyPair(*cert, "not a key"));
  EXPECT_FALSE(ParseCertificatePem("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
}

TEST(X509, KeyRoundTripsThroughPem) {
  auto k = PrivateKey::Generate({KeyType::kEcdsaP256});
  ASSERT_TRUE(k);
  auto back = PrivateKey::FromPem(*k->ToPem());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Type(), KeyType::kEcdsaP256);
  EXPECT_EQ(*back->EcPublicXY(), *k->EcPublicXY());
  // A P-384 key reads as what it is, and is no ES256 key.
  auto p384 = PrivateKey::FromPem(Shell("openssl ecparam -name secp384r1 -genkey -noout"));
  ASSERT_TRUE(p384) << p384.error().message();
  EXPECT_EQ(p384->Type(), KeyType::kEcdsaP384);
  EXPECT_FALSE(p384->SignEs256("x"));
  EXPECT_FALSE(p384->EcPublicXY());
}

TEST(X509, Es256SignaturesAreRawAndVerify) {
  auto k = PrivateKey::Generate({KeyType::kEcdsaP256});
  ASSERT_TRUE(k);
  // Enough signatures that some r or s has leading zero bytes.
  for (int i = 0; i < 300; i++) {
    std::string msg = fmt::format("message {}", i);
    auto sig = k->SignEs256(msg);
    ASSERT_TRUE(sig);
    ASSERT_EQ(sig->size(), 64u);
    ECDSA_SIG* es = ECDSA_SIG_new();
    ECDSA_SIG_set0(es, BN_bin2bn(reinterpret_cast<const unsigned char*>(sig->data()), 32, nullptr),
                   BN_bin2bn(reinterpret_cast<const unsigned char*>(sig->data()) + 32, 32, nullptr));
    unsigned char* der = nullptr;
    int n = i2d_ECDSA_SIG(es, &der);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(k->Raw()));
    EXPECT_EQ(EVP_DigestVerify(ctx, der, size_t(n), reinterpret_cast<const unsigned char*>(msg.data()), msg.size()), 1);
    EVP_MD_CTX_free(ctx);
    OPENSSL_free(der);
    ECDSA_SIG_free(es);
  }
  auto rsa = PrivateKey::Generate({KeyType::kRsa, 2048});
  EXPECT_FALSE(rsa->SignEs256("x"));
}

TEST(X509, CertificateRequestCarriesNamesAndVerifies) {
  auto k = PrivateKey::Generate({KeyType::kRsa, 2048});
  ASSERT_TRUE(k);
  auto der = CertificateRequestDer(*k, {"a.example.test", "b.example.test"});
  ASSERT_TRUE(der) << der.error().message();
  TempDir dir;
  std::string text = Shell("openssl req -inform DER -noout -verify -text -in " + dir.Write("r.der", *der));
  EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
  EXPECT_NE(text.find("CN = a.example.test"), std::string::npos) << text;
  EXPECT_NE(text.find("DNS:a.example.test, DNS:b.example.test"), std::string::npos) << text;
  EXPECT_FALSE(CertificateRequestDer(*k, {}));
}

TEST(X509, PemBlocksSplitsAChain) {
  std::string chain = "-----BEGIN CERTIFICATE-----\nAA\n-----END CERTIFICATE-----\n\n"
                      "-----BEGIN CERTIFICATE-----\nBB\n-----END CERTIFICATE-----\n";
  auto blocks = PemBlocks(chain, "CERTIFICATE");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1], "-----BEGIN CERTIFICATE-----\nBB\n-----END CERTIFICATE-----\n");
  EXPECT_TRUE(PemBlocks(chain, "PRIVATE KEY").empty());
}

TEST(X509, AddOneYearIsCalendarYear) {
  EXPECT_EQ(AddOneYear(1709164800), 1740787200);  // 2024-02-29 -> 2025-03-01
  EXPECT_EQ(AddOneYear(1704067200), 1735689600);  // 2024-01-01 -> 2025-01-01
}

}  // namespace
}  // namespace crypto
