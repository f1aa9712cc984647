/*
 * Runs the ACME client end to end against a Pebble test authority that each test starts for
 * itself. The tests cover issuance while nonces are refused, reuse of a stored key and account, a
 * failed validation, the ways Make can fail, and the Retry-After and token helpers. OptionsFor
 * points a client at one Pebble instance, and NewClient pairs those options with a fresh P-256
 * account key. Tests then call Register before Obtain, or pass a stored Account to Make instead.
 */
#include "pkg/acme/client.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/acme/acmetest/pebble.h"
#include "pkg/crypto/x509.h"

namespace acme {
namespace {
namespace fs = std::filesystem;
using acmetest::Pebble;
using acmetest::PebbleOptions;

// Takes the instance's directory, CA bundle and web root, and shortens the run with a 2048-bit
// certificate key instead of the 4096 default, 100 ms polling and a 20 s validation limit.
Options OptionsFor(const Pebble& p) {
  Options o;
  o.directory_url = p.DirectoryUrl();
  o.ca_bundle = p.CaBundle();
  o.webroot = p.Webroot();
  o.key_bits = 2048;
  o.poll_interval = std::chrono::milliseconds(100);
  o.validation_timeout = std::chrono::seconds(20);
  return o;
}

// The expectations here are non-fatal, so a failure is recorded and nullptr is returned; callers
// ASSERT on the pointer before they use it.
std::unique_ptr<Client> NewClient(Options o) {
  auto key = crypto::PrivateKey::Generate({crypto::KeyType::kEcdsaP256});
  EXPECT_TRUE(key);
  auto c = Client::Make(std::move(o), std::move(*key));
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

// The challenge files live here under the web root; a directory that was never created counts as
// empty too.
bool ChallengeDirEmpty(const Pebble& p) {
  fs::path d = fs::path(p.Webroot()) / ".well-known/acme-challenge";
  return !fs::exists(d) || fs::is_empty(d);
}

TEST(AcmeClient, IssuesThroughTheWebRootDespiteRejectedNonces) {
  // A third of all good nonces are refused: every request must survive
  // badNonce (without retries the flow fails nearly every time).
  Pebble p({.nonce_reject_percent = 30});
  ASSERT_TRUE(p.Ok()) << p.Error();
  Options o = OptionsFor(p);
  // Twelve retries instead of the default five, against 30% of nonces refused.
  o.bad_nonce_retries = 12;
  auto c = NewClient(o);
  ASSERT_TRUE(c);
  auto acct = c->Register({"ops@example.org"});
  ASSERT_TRUE(acct) << acct.error().message();
  EXPECT_FALSE(acct->uri.empty());
  // The account object must carry the status "valid".
  EXPECT_NE(acct->body.find("\"valid\""), std::string::npos) << acct->body;

  auto cert = c->Obtain({"panel.moxel.test"});
  ASSERT_TRUE(cert) << cert.error().message();
  auto leaf = crypto::ParseCertificatePem(cert->chain_pem);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->dns_names, std::vector<std::string>{"panel.moxel.test"});
  EXPECT_TRUE(crypto::CheckKeyPair(cert->chain_pem, cert->key_pem));
  EXPECT_NE(cert->key_pem.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  ASSERT_FALSE(cert->issuer_pem.empty());
  auto issuer = crypto::ParseCertificatePem(cert->issuer_pem);
  ASSERT_TRUE(issuer);
  EXPECT_EQ(issuer->common_name, leaf->issuer_common_name);
  // issuer_pem must be exactly the tail of chain_pem: its first match starts at the chain's length
  // minus its own.
  EXPECT_EQ(cert->chain_pem.find(cert->issuer_pem), cert->chain_pem.size() - cert->issuer_pem.size());

  EXPECT_GE(p.ChallengeRequests(), 1);   // validated over HTTP, not assumed
  EXPECT_TRUE(ChallengeDirEmpty(p));     // challenge files are removed afterwards
}

TEST(AcmeClient, SameKeyRegistersToTheSameAccountAndLoadedAccountSigns) {
  Pebble p;
  ASSERT_TRUE(p.Ok()) << p.Error();
  auto key = crypto::PrivateKey::Generate({crypto::KeyType::kEcdsaP256});
  // The key goes through PEM text, so the second client signs with a key read back the way a
  // caller would store it.
  auto pem = *key->ToPem();
  auto c1 = Client::Make(OptionsFor(p), *key);
  ASSERT_TRUE(c1);
  auto a1 = (*c1)->Register({"ops@example.org"});
  ASSERT_TRUE(a1) << a1.error().message();

  // A client made later from the stored key and account URL issues without
  // registering again.
  int accounts = p.CountLog("POST /sign-me-up");
  // Passing a1 to Make lets the client sign with that account's URL as kid; the count of
  // new-account posts must not change across Obtain.
  auto c2 = Client::Make(OptionsFor(p), *crypto::PrivateKey::FromPem(pem), *a1);
  ASSERT_TRUE(c2);
  auto cert = (*c2)->Obtain({"again.moxel.test"});
  ASSERT_TRUE(cert) << cert.error().message();
  EXPECT_EQ(p.CountLog("POST /sign-me-up"), accounts);
  // The same key gives the same RFC 7638 thumbprint.
  EXPECT_EQ((*c2)->Thumbprint(), (*c1)->Thumbprint());
}

TEST(AcmeClient, FailedValidationIsAnErrorAndLeavesNoFile) {
  // Pebble does not fetch the challenge files, so the authorization turns invalid.
  Pebble p({.serve_challenges = false});
  ASSERT_TRUE(p.Ok()) << p.Error();
  auto c = NewClient(OptionsFor(p));
  ASSERT_TRUE(c);
  // An empty contact list is accepted.
  ASSERT_TRUE(c->Register({}));
  auto cert = c->Obtain({"nope.moxel.test"});
  ASSERT_FALSE(cert);
  EXPECT_NE(cert.error().message().find("authorization for nope.moxel.test is invalid"), std::string::npos)
      << cert.error().message();
  EXPECT_TRUE(ChallengeDirEmpty(p));
}

TEST(AcmeClient, MakeFailsWithoutWebRootOrDirectory) {
  Pebble p;
  ASSERT_TRUE(p.Ok()) << p.Error();
  auto key = crypto::PrivateKey::Generate({crypto::KeyType::kEcdsaP256});
  Options o = OptionsFor(p);
  // Make rejects a web root that does not exist and says so in its message.
  o.webroot = p.Dir() + "/missing";
  auto c = Client::Make(o, *key);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().message().find("does not exist"), std::string::npos);

  // The authority's own root is not in the system store.
  o = OptionsFor(p);
  o.ca_bundle = "";
  // Without the bundle, Make must fail when it fetches the directory.
  EXPECT_FALSE(Client::Make(o, *key));

  // An RSA account key cannot sign ES256.
  EXPECT_FALSE(Client::Make(OptionsFor(p), *crypto::PrivateKey::Generate({crypto::KeyType::kRsa, 2048})));
}

TEST(AcmeClient, RetryAfterAndTokens) {
  using std::chrono::seconds;
  EXPECT_EQ(ParseRetryAfter("3", 0), seconds(3));
  EXPECT_EQ(ParseRetryAfter(" 0 ", 0), seconds(0));
  // now_unix is 10 s before the date's instant, so the wait is 10 s.
  EXPECT_EQ(ParseRetryAfter("Wed, 21 Oct 2015 07:28:10 GMT", 1445412480), seconds(10));
  // Here now is 20 s after the date, and a past date waits zero rather than a negative time.
  EXPECT_EQ(ParseRetryAfter("Wed, 21 Oct 2015 07:28:10 GMT", 1445412500), seconds(0));  // past
  EXPECT_FALSE(ParseRetryAfter("", 0));
  // Only non-negative delta seconds are read; -5 and a word give nothing.
  EXPECT_FALSE(ParseRetryAfter("-5", 0));
  EXPECT_FALSE(ParseRetryAfter("soon", 0));

  EXPECT_TRUE(ValidToken("LoqXcYV8q5ONbJQxbmR7SCTNo3tiAXDfowyjxAjEuX0"));
  // Empty text, dots, slashes, spaces and percent escapes all fall outside base64url.
  for (const char* bad : {"", "..", "a/b", "../../etc/passwd", "a.b", "a b", "a%2fb"})
    EXPECT_FALSE(ValidToken(bad)) << bad;
}

}  // namespace
}  // namespace acme
