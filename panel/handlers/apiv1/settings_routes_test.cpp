// The settings routes as the web application meets them: the panel's router
// with its real route table on a loopback server, curl as the browser, the
// test installation's configuration file and database, and a real SMTP
// server for the test mail.
#include "panel/handlers/apiv1/settings_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "panel/config/config.h"
#include "panel/db/db.h"
#include "panel/handlers/apiv1/route_fixture_test.h"
#include "panel/services/mail/mailtest/smtpd.h"
#include "panel/services/node/iphealth/iphealth.h"
#include "panel/services/secrets.h"
#include "pkg/base/file.h"
#include "pkg/net/server.h"

namespace apiv1 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const char* const kINIKeys[] = {"smtp_host", "smtp_port", "smtp_user",       "smtp_pass",
                                "smtp_from", "smtp_tls",  "session_ip_lock", "session_ip_lock_force"};

class SettingsRoutesTest : public testing::RouteTest {
 protected:
  void SetUp() override {
    // Every key a save may have put into the file starts out empty again.
    std::map<std::string, std::string> empty;
    for (const char* k : kINIKeys) empty[k] = "";
    ASSERT_NO_FATAL_FAILURE(Env().Configure(empty));
    ASSERT_NO_FATAL_FAILURE(Env().Reset());
    ASSERT_TRUE(db::Exec("DELETE FROM config"));
    ASSERT_TRUE(db::Exec("DELETE FROM mail_sent"));
    ASSERT_TRUE(
        db::Exec("INSERT INTO users (username, level, can_create_resources, login_status, email) VALUES "
                 "('root', 'admin', 0, 'active', 'root@example.test'), ('mute', 'admin', 0, 'active', ''), "
                 "('res', 'reseller', 1, 'active', 'res@example.test'), ('plain', 'user', 0, 'active', 'p@x.test')"));
    StartPanel();
  }

  Reply Call(const std::string& method, const std::string& path, const std::string& user = "",
             const std::string& form = "") {
    std::vector<std::string> args = {"-X", method};
    if (!user.empty())
      for (auto& a : As(user)) args.push_back(a);
    if (!form.empty()) {
      args.push_back("--data-raw");
      args.push_back(form);
    }
    return panel_->Get(path, args);
  }
  // A form save as the administrator.
  Reply Put(const std::string& path, const std::string& value) {
    return Call("PUT", path, "root", "value=" + UrlEncode(value));
  }

  static std::string UrlEncode(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
      if (isalnum(c) || c == '-' || c == '.' || c == '_')
        out += static_cast<char>(c);
      else
        out += fmt::format("%{:02X}", c);
    }
    return out;
  }

  static std::string FileValue(const std::string& key) {
    config::Document d;
    if (!d.LoadFile(config::Path())) return "<unreadable>";
    return d.Has(key) ? d.Raw("", key) : "<absent>";
  }
  static std::string Row(const std::string& name) {
    auto v = db::Get<std::string>("SELECT config_value FROM config WHERE config_name = ?", name);
    return v ? *v : "<none>";
  }
};

TEST_F(SettingsRoutesTest, GuardsAndMethods) {
  const std::string auth = AuthRequired(), admin = AdminOnly(), method = NotAllowed();
  const CallCase cases[] = {
      {"GET", "/api/v1/settings/general", "", auth},
      {"GET", "/api/v1/settings/general", "plain", Error(403, "forbidden", "Admin or reseller only")},
      {"GET", "/api/v1/settings/general", "res", "200 {\"data\":{}}\n"},
      {"PUT", "/api/v1/settings/general/smtp_host", "", auth},
      {"PUT", "/api/v1/settings/general/smtp_host", "res", admin},
      {"PUT", "/api/v1/settings/general/smtp_host", "plain", admin},
      {"GET", "/api/v1/settings/smtp", "", auth},
      {"GET", "/api/v1/settings/smtp", "res", admin},
      {"PUT", "/api/v1/settings/smtp/smtp_host", "", auth},
      {"PUT", "/api/v1/settings/smtp/smtp_host", "res", admin},
      {"POST", "/api/v1/settings/smtp/test", "", auth},
      {"POST", "/api/v1/settings/smtp/test", "plain", admin},
      // The method is checked before the caller.
      {"DELETE", "/api/v1/settings/smtp/smtp_host", "", method},
      {"GET", "/api/v1/settings/smtp/smtp_host", "root", method},
      {"GET", "/api/v1/settings/general/smtp_host", "root", method},
      {"POST", "/api/v1/settings/general", "root", method},
      {"PUT", "/api/v1/settings/smtp", "", method},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Got(Call(c.method, c.path, c.user, "value=mail.evil.test")), c.want) << c.method << " " << c.path
                                                                                   << " as " << c.user;
  EXPECT_EQ(FileValue("smtp_host"), "") << "no refused call saved anything";
  EXPECT_EQ(config::Get()->SMTPHost, "");
}

TEST_F(SettingsRoutesTest, BadKeysAndValuesAreRefused) {
  const std::string name = Error(400, "invalid_name", "Setting name is required");
  struct Case {
    const char* path;
    std::string form;
    std::string want;
  };
  const Case cases[] = {
      {"/api/v1/settings/general/%20%20", "value=x", name},
      {"/api/v1/settings/general/smtp_host/x", "value=x", name},
      {"/api/v1/settings/smtp/%20", "value=x", name},
      {"/api/v1/settings/smtp/smtp_host/", "value=x", name},
      // The SMTP page takes its six keys exactly as written.
      {"/api/v1/settings/smtp/SMTP_HOST", "value=x", Error(400, "invalid_name", "Unknown SMTP setting: SMTP_HOST")},
      {"/api/v1/settings/smtp/domain", "value=x", Error(400, "invalid_name", "Unknown SMTP setting: domain")},
      {"/api/v1/settings/smtp/smtp_host", "value=%zz", Error(400, "invalid_form", "Could not parse form body")},
      // A line break would start a key of its own in the file (or a header
      // of the mail): refused before anything is stored.
      {"/api/v1/settings/smtp/smtp_host", "value=mail.test%0Aencryption_key%20%3D%20x",
       Error(400, "save_failed", "Failed to save setting")},
      {"/api/v1/settings/general/smtp_from", "value=a%40b.test%0D%0ABcc%3A%20c%40d.test",
       Error(400, "save_failed", "Failed to save setting")},
      {"/api/v1/settings/general/default_iso_quota_gb", "value=5%0A6",
       Error(400, "save_failed", "Failed to save setting")},
  };
  std::string before = base::ReadFile(config::Path()).value_or("<unreadable>");
  for (const auto& c : cases) EXPECT_EQ(Got(Call("PUT", c.path, "root", c.form)), c.want) << c.path << " " << c.form;
  EXPECT_EQ(base::ReadFile(config::Path()).value_or(""), before) << "the file is untouched";
  EXPECT_EQ(*db::Get<int64_t>("SELECT COUNT(*) FROM config"), 0);
  EXPECT_EQ(config::Get()->SMTPHost, "");
}

TEST_F(SettingsRoutesTest, GeneralKeysGoToTheFileOrTheTable) {
  // Any case of an INI key reaches the file lower-cased, and the next reader
  // of the configuration sees it without a reload of its own.
  EXPECT_EQ(Got(Put("/api/v1/settings/general/SESSION_IP_LOCK", "1")), "204 ");
  EXPECT_EQ(FileValue("session_ip_lock"), "1");
  EXPECT_TRUE(config::Get()->SessionIPLock);
  EXPECT_EQ(Row("session_ip_lock"), "<none>");

  EXPECT_EQ(Got(Put("/api/v1/settings/general/default_iso_quota_gb", "20")), "204 ");
  EXPECT_EQ(Got(Put("/api/v1/settings/general/default_iso_quota_gb", "30")), "204 ");
  EXPECT_EQ(Row("default_iso_quota_gb"), "30");
  EXPECT_EQ(Got(Put("/api/v1/settings/general/domains", " a.test , ,b.test,a.test ")), "204 ");
  EXPECT_EQ(Row("domains"), "a.test,b.test");
  // An absent form value saves the empty text.
  EXPECT_EQ(Got(Call("PUT", "/api/v1/settings/general/motd", "root")), "204 ");
  EXPECT_EQ(Row("motd"), "");

  auto r = Call("GET", "/api/v1/settings/general", "root");
  EXPECT_EQ(Got(r),
            "200 {\"data\":{\"allow_cloudflare\":\"false\",\"default_iso_quota_gb\":\"30\",\"domain\":\"panel.test\","
            "\"session_ip_lock\":\"true\",\"session_ip_lock_force\":\"false\",\"smtp_from\":\"\",\"smtp_host\":\"\","
            "\"smtp_port\":\"587\",\"smtp_tls\":\"true\",\"smtp_user\":\"\"}}\n");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");

  ASSERT_TRUE(db::Exec("DELETE FROM config WHERE config_name = 'default_iso_quota_gb'"));
  r = Call("GET", "/api/v1/settings/general", "root");
  EXPECT_THAT(r.body, HasSubstr("\"default_iso_quota_gb\":\"5\""));
}

TEST_F(SettingsRoutesTest, UnreadableTableIsADatabaseError) {
  ASSERT_TRUE(db::Exec("ALTER TABLE config RENAME TO config_away"));
  auto r = Call("GET", "/api/v1/settings/general", "root");
  ASSERT_TRUE(db::Exec("ALTER TABLE config_away RENAME TO config"));
  EXPECT_EQ(Got(r), Error(500, "database_unavailable", "Failed to load settings"));
  // A reseller's list reads nothing, so it cannot fail.
  ASSERT_TRUE(db::Exec("ALTER TABLE config RENAME TO config_away"));
  r = Call("GET", "/api/v1/settings/general", "res");
  ASSERT_TRUE(db::Exec("ALTER TABLE config_away RENAME TO config"));
  EXPECT_EQ(Got(r), "200 {\"data\":{}}\n");
}

// The route probe service's token: sealed at rest and never answered, while
// the prober still sends the token as typed, and one an older panel stored
// in the clear too.
TEST_F(SettingsRoutesTest, ProbeTokenIsSealedAndStillReachesTheProbeService) {
  std::mutex mu;
  std::vector<std::string> seen;  // the Authorization header of each probe
  net::Server probe([&](net::Request& r, net::ResponseWriter& w) {
    {
      std::lock_guard l(mu);
      seen.push_back(r.Header("Authorization"));
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)w.Write(R"({"status":"healthy","target_ip":"5.6.7.8"})");
  });
  ASSERT_TRUE(probe.Listen("127.0.0.1:0"));
  ASSERT_TRUE(probe.Start());
  EXPECT_EQ(Got(Put("/api/v1/settings/general/ip_probe_url", fmt::format("http://127.0.0.1:{}", probe.Port()))),
            "204 ");
  EXPECT_EQ(Got(Put("/api/v1/settings/general/IP_PROBE_TOKEN", "tok&en=1")), "204 ");

  std::string stored = Row("ip_probe_token");
  EXPECT_THAT(stored, StartsWith("AESGCM$"));
  EXPECT_THAT(stored, Not(HasSubstr("tok&en")));
  EXPECT_THAT(Call("GET", "/api/v1/settings/general", "root").body, Not(HasSubstr("ip_probe")));

  auto sent = [&]() -> std::string {
    auto client = iphealth::ClientFromSettings(db::Shared());
    if (!client) return client.error().message();
    auto answer = client->Probe({"5.6.7.8", "challenge", "nonce"}, std::chrono::seconds(30));
    if (!answer) return answer.error().message();
    std::lock_guard l(mu);
    return seen.empty() ? "<nothing seen>" : seen.back();
  };
  EXPECT_EQ(sent(), "Bearer tok&en=1");
  ASSERT_TRUE(db::Exec("UPDATE config SET config_value = 'older-token' WHERE config_name = 'ip_probe_token'"));
  EXPECT_EQ(sent(), "Bearer older-token");
}

// What an administrator does on the SMTP page: save every field, read the
// page back, send the test mail with the values just saved.
TEST_F(SettingsRoutesTest, SMTPPageRoundTripSendsTheTestMail) {
  mailtest::ServerOptions so;
  so.auth = "mailer:pass word&=%";
  mailtest::SMTPServer srv(so);
  ASSERT_TRUE(srv.Ok()) << srv.Error();

  EXPECT_EQ(Got(Call("POST", "/api/v1/settings/smtp/test", "root")),
            Error(400, "smtp_test_failed", "SMTP is not configured. Please save SMTP settings first."));

  const std::pair<std::string, std::string> fields[] = {
      {"smtp_host", srv.Addr()},
      {"smtp_port", std::to_string(srv.Port())},
      {"smtp_tls", "0"},
      {"smtp_user", "mailer"},
      {"smtp_pass", "pass word&=%"},
      {"smtp_from", "panel@example.test"},
  };
  for (const auto& [k, v] : fields) EXPECT_EQ(Got(Put("/api/v1/settings/smtp/" + k, v)), "204 ") << k;

  // Stored as sent, the password sealed; the running configuration has them.
  EXPECT_EQ(FileValue("smtp_host"), srv.Addr());
  EXPECT_EQ(FileValue("smtp_tls"), "0");
  std::string sealed = FileValue("smtp_pass");
  EXPECT_THAT(sealed, StartsWith("AESGCM$"));
  EXPECT_EQ(services::Decrypt(sealed), "pass word&=%");
  EXPECT_THAT(base::ReadFile(config::Path()).value_or(""), Not(HasSubstr("pass word")));
  auto cfg = config::Get();
  EXPECT_EQ(cfg->SMTPHost, srv.Addr());
  EXPECT_EQ(cfg->SMTPPort, srv.Port());
  EXPECT_FALSE(cfg->SMTPTLS);
  EXPECT_EQ(cfg->SMTPPass, sealed);

  // Neither page ever answers the password.
  std::string smtp = fmt::format(
      "{{\"smtp_from\":\"panel@example.test\",\"smtp_host\":\"{}\",\"smtp_port\":\"{}\",\"smtp_tls\":\"false\","
      "\"smtp_user\":\"mailer\"}}",
      srv.Addr(), srv.Port());
  EXPECT_EQ(Got(Call("GET", "/api/v1/settings/smtp", "root")), "200 {\"data\":" + smtp + "}\n");
  auto general = Call("GET", "/api/v1/settings/general", "root");
  EXPECT_THAT(general.body, HasSubstr(fmt::format("\"smtp_host\":\"{}\"", srv.Addr())));
  EXPECT_THAT(general.body, Not(HasSubstr("smtp_pass")));

  // The rest of the path is not looked at for the test mail.
  EXPECT_EQ(Got(Call("POST", "/api/v1/settings/smtp/anything/at/all", "root")),
            "200 {\"data\":{\"message\":\"Test email sent to root@example.test\"}}\n");
  ASSERT_TRUE(srv.WaitMessages(1));
  auto got = srv.Messages();
  EXPECT_TRUE(got[0].authenticated) << "the password as entered";
  EXPECT_EQ(got[0].mail_from, "panel@example.test");
  EXPECT_THAT(got[0].rcpt_tos, ElementsAre("root@example.test"));
  // The text itself is the settings service's (tested there).
  EXPECT_THAT(got[0].content,
              StartsWith("From: panel@example.test\r\nTo: root@example.test\r\nSubject: [Tavrinx] SMTP Test Email\r\n"));
  EXPECT_EQ(*db::Get<int64_t>("SELECT COUNT(*) FROM mail_sent"), 0) << "a test mail is not counted";

  EXPECT_EQ(Got(Call("POST", "/api/v1/settings/smtp/test", "mute")),
            Error(400, "smtp_test_failed", "Your account does not have an email address configured"));

  // A wrong password saved on the page: the server's refusal comes back.
  EXPECT_EQ(Got(Put("/api/v1/settings/smtp/smtp_pass", "wrong")), "204 ");
  auto r = Call("POST", "/api/v1/settings/smtp/test", "root");
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, StartsWith("{\"error\":{\"code\":\"smtp_test_failed\",\"message\":\"Failed to send test email: "
                                 "SMTP auth failed: 535"));
  EXPECT_EQ(srv.Messages().size(), 1u);
}

}  // namespace
}  // namespace apiv1
