#include "panel/services/tlsmgr/issuance.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "panel/config/config.h"
#include "pkg/acme/acmetest/pebble.h"
#include "pkg/base/file.h"
#include "pkg/base/log.h"
#include "pkg/crypto/x509.h"

namespace tlsmgr {
namespace {
namespace fs = std::filesystem;
using acmetest::Pebble;
using acmetest::PebbleOptions;
constexpr int64_t kSec = 1'000'000'000;

struct FakeClock {
  std::atomic<int64_t> now{1'800'000'000 * kSec};
  void Advance(int64_t seconds) { now += seconds * kSec; }
  std::function<int64_t()> Fn() {
    return [this] { return now.load(); };
  }
};

AcmeSettings SettingsFor(const Pebble& p, const std::string& cert_dir, FakeClock* clock) {
  AcmeSettings s;
  s.directory_url = p.DirectoryUrl();
  s.ca_bundle = p.CaBundle();
  s.cert_dir = cert_dir;
  s.key_bits = 2048;
  s.poll_interval = std::chrono::milliseconds(100);
  s.validation_timeout = std::chrono::seconds(20);
  if (clock) s.now_nanos = clock->Fn();
  return s;
}

int Mode(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

class IssuanceTest : public ::testing::Test {
 protected:
  void Start(PebbleOptions o = {}) {
    pebble = std::make_unique<Pebble>(o);
    ASSERT_TRUE(pebble->Ok()) << pebble->Error();
    cert_dir = pebble->Dir() + "/ssl";
  }
  std::string AccountFile() const { return cert_dir + "/acme-account-letsencrypt.json"; }
  std::unique_ptr<Pebble> pebble;
  std::string cert_dir;
  FakeClock clock;
};

TEST_F(IssuanceTest, AccountIsRegisteredOnceStoredAndReused) {
  Start();
  {
    Issuer issuer(SettingsFor(*pebble, cert_dir, &clock));
    auto r = issuer.ObtainCertificate("one.moxel.test", "ops@example.org", pebble->Webroot());
    ASSERT_TRUE(r) << r.error().message();
    auto leaf = crypto::ParseCertificatePem(r->certificate);
    ASSERT_TRUE(leaf);
    EXPECT_EQ(leaf->dns_names, std::vector<std::string>{"one.moxel.test"});
    EXPECT_TRUE(crypto::CheckKeyPair(r->certificate, r->private_key));
    EXPECT_FALSE(r->issuer_cert.empty());
  }
  EXPECT_EQ(pebble->CountLog("POST /sign-me-up"), 1);
  EXPECT_EQ(Mode(AccountFile()), 0600);
  EXPECT_EQ(Mode(cert_dir), 0755);

  auto text = base::ReadFile(AccountFile());
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("{\n  \"email\": \"ops@example.org\",\n  \"registration\": {\n    \"body\": {"))
      << *text;
  auto doc = boost::json::parse(*text).as_object();
  EXPECT_TRUE(doc.at("key_pem").as_string().starts_with("-----BEGIN EC PRIVATE KEY-----"));
  EXPECT_FALSE(doc.at("registration").at("uri").as_string().empty());
  EXPECT_EQ(doc.at("registration").at("body").at("status").as_string(), "valid");

  // The next process loads the account: no registration, and the file's
  // contact address wins over the one it is given now.
  base::CaptureLog(true);
  Issuer again(SettingsFor(*pebble, cert_dir, &clock));
  auto r = again.ObtainCertificate("two.moxel.test", "someone-else@example.org", pebble->Webroot());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(pebble->CountLog("POST /sign-me-up"), 1);
  EXPECT_EQ(again.AccountEmail(), "ops@example.org");
  auto log = base::CapturedLog();
  base::CaptureLog(false);
  auto has = [&](std::string_view t) {
    return std::any_of(log.begin(), log.end(), [&](auto& l) { return l.find(t) != std::string::npos; });
  };
  EXPECT_TRUE(has("TLS: loaded existing Let's Encrypt ACME account"));
  EXPECT_TRUE(has("TLS: requesting certificate for two.moxel.test from Let's Encrypt"));
  EXPECT_TRUE(has("TLS: successfully obtained certificate for two.moxel.test from Let's Encrypt"));
}

TEST_F(IssuanceTest, CorruptAccountFileLeadsToANewAccount) {
  Start();
  std::string bad_key_file = R"({"email":"a@example.org","registration":{"body":{},"uri":"https://x/acct/1"},)"
                             R"("key_pem":"-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n"})";
  int registrations = 0;
  for (const std::string& content : {std::string("{not json"), bad_key_file}) {
    SCOPED_TRACE(content);
    fs::create_directories(cert_dir);
    std::ofstream(AccountFile()) << content;
    Issuer issuer(SettingsFor(*pebble, cert_dir, &clock));
    clock.Advance(3600);
    auto r = issuer.ObtainCertificate("corrupt.moxel.test", "ops@example.org", pebble->Webroot());
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(pebble->CountLog("POST /sign-me-up"), ++registrations);
    auto text = base::ReadFile(AccountFile());
    ASSERT_TRUE(text);
    EXPECT_NE(*text, content);
    EXPECT_NE(text->find("\"key_pem\""), std::string::npos);
  }
}

TEST_F(IssuanceTest, RateRules) {
  Start();
  Issuer issuer(SettingsFor(*pebble, cert_dir, &clock));
  auto obtain = [&](const std::string& name) {
    return issuer.ObtainCertificate(name, "ops@example.org", pebble->Webroot());
  };
  ASSERT_TRUE(obtain("a.moxel.test"));

  // Any second attempt within 10 s of the last one.
  auto r = obtain("b.moxel.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rate limited: global rate limit: wait 10s");
  clock.Advance(1);
  clock.now += kSec / 2;
  EXPECT_EQ(obtain("b.moxel.test").error().message(), "rate limited: global rate limit: wait 8.5s");

  // The same name within 5 minutes of its success.
  clock.now += 8 * kSec + kSec / 2;
  r = obtain("a.moxel.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rate limited: per-domain rate limit for a.moxel.test: wait 4m50s");
  // Refusals are no attempts: another name may go now.
  EXPECT_TRUE(obtain("b.moxel.test"));
  clock.Advance(5 * 60);
  EXPECT_TRUE(obtain("a.moxel.test"));
  EXPECT_EQ(pebble->CountLog("Added order"), 3);
}

TEST_F(IssuanceTest, ThreeFailuresPauseTheNameForHalfAnHour) {
  Start({.serve_challenges = false});
  Issuer issuer(SettingsFor(*pebble, cert_dir, &clock));
  auto obtain = [&] { return issuer.ObtainCertificate("down.moxel.test", "", pebble->Webroot()); };
  for (int i = 0; i < 3; i++) {
    auto r = obtain();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("obtain certificate: ")) << r.error().message();
    clock.Advance(5 * 60);
  }
  // Five minutes after the third failure: 25 minutes still to go.
  auto r = obtain();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "rate limited: domain down.moxel.test rate limited after 3 failures: wait 25m0s");
  clock.Advance(25 * 60);
  r = obtain();  // allowed again, and fails as the authority still cannot validate
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("obtain certificate: ")) << r.error().message();
  // The count started afresh: one failure means only the 5-minute rule.
  clock.Advance(5 * 60);
  r = obtain();
  EXPECT_TRUE(r.error().message().starts_with("obtain certificate: ")) << r.error().message();
  EXPECT_EQ(pebble->CountLog("Added order"), 5);
}

TEST_F(IssuanceTest, MissingWebRootDiscardsTheClientUntilItExists) {
  Start();
  Issuer issuer(SettingsFor(*pebble, cert_dir, &clock));
  std::string webroot = pebble->Dir() + "/late-webroot";
  auto r = issuer.ObtainCertificate("late.moxel.test", "", webroot);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("create webroot provider: "), std::string::npos) << r.error().message();
  EXPECT_EQ(issuer.AccountEmail(), "");
  // The failed set-up made no attempt, so no rate rule applies now.
  fs::create_directories(webroot);
  fs::remove_all(pebble->Webroot());
  fs::create_directory_symlink(webroot, pebble->Webroot());
  r = issuer.ObtainCertificate("late.moxel.test", "", webroot);
  EXPECT_TRUE(r) << r.error().message();
}

TEST(Issuance, DurationText) {
  struct Case {
    int64_t nanos;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {9'870'000'000, "9.87s"},
      {299'500'000'000, "4m59.5s"},
      {1500 * kSec, "25m0s"},
      {3600 * kSec, "1h0m0s"},
      {250'000'000, "250ms"},
      {1'500, "1.5µs"},
      {10 * kSec, "10s"},
  };
  for (auto& c : cases) EXPECT_EQ(FormatDuration(c.nanos), c.text) << c.nanos;
}

// The contact address: configuration first, then the first administrator as
// the query picks them, then the default.
TEST(Issuance, ContactEmail) {
  // Unless told otherwise the address comes from the configuration file.
  char tmpl[] = "/tmp/tlsmgr-config-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::ofstream(dir + "/config.ini") << "encryption_key = 0123456789abcdef\nacme_email =  cfg@example.org \n";
  config::SetPath(dir + "/config.ini");
  ASSERT_TRUE(config::Reload());
  EXPECT_EQ(ACMEContactEmail(), "cfg@example.org");
  fs::remove_all(dir);

  SQLite::Database db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("CREATE TABLE users (id INTEGER PRIMARY KEY, email TEXT, level TEXT)");
  auto first_admin = [&]() -> base::Result<std::string> {
    SQLite::Statement q(db, std::string(kFirstAdminEmailQuery));
    if (!q.executeStep()) return base::Fail("sql: no rows in result set");
    return q.getColumn(0).getString();
  };
  std::string configured = "   ";
  SetContactSources({[&] { return configured; }, first_admin});

  base::CaptureLog(true);
  EXPECT_EQ(ACMEContactEmail(), kDefaultContactEmail);
  auto log = base::CapturedLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("ACME: primary admin email lookup failed (sql: no rows in result set), using default"),
            std::string::npos);

  db.exec(
      "INSERT INTO users (id, email, level) VALUES (1, 'root@LOCAL', 'admin'), (2, 'System@example.org', 'admin'),"
      "(3, 'user@example.org', 'user'), (4, '', 'admin'), (6, 'second@example.org', 'admin'),"
      "(5, 'first@example.org', 'admin')");
  EXPECT_EQ(ACMEContactEmail(), "first@example.org");
  configured = "  acme@example.org ";
  EXPECT_EQ(ACMEContactEmail(), "acme@example.org");

  SetContactSources({});
  EXPECT_EQ(ACMEContactEmail(), kDefaultContactEmail);
  base::CaptureLog(false);
}

}  // namespace
}  // namespace tlsmgr
