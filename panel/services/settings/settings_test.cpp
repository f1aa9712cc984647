#include "panel/services/settings/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "panel/config/config.h"
#include "panel/services/mail/mailtest/smtpd.h"
#include "panel/services/secrets.h"
#include "pkg/base/file.h"
#include "tests/support/support.h"

namespace settings {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kKey = "settings-test-key";

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("config.ini");
    std::ofstream(path_) << "domain = panel.example.test\nencryption_key = " << kKey << "\nallow_cloudflare = 1\n";
    config::SetPath(path_);
    config::Shared().Clear();
    ASSERT_TRUE(config::Reload());
    ASSERT_TRUE(db::Connect("sqlite", dir_.File("panel.db")));
    ASSERT_TRUE(
        db::Exec("CREATE TABLE config (config_name TEXT NOT NULL UNIQUE, config_value TEXT NOT NULL DEFAULT '')"));
    ASSERT_TRUE(db::Exec("CREATE TABLE mail_sent (id INTEGER PRIMARY KEY AUTOINCREMENT, sent_at INTEGER NOT NULL)"));
  }
  void TearDown() override {
    config::Shared().Clear();
  }

  base::Status Save(std::string_view key, std::string_view value) { return SaveGeneral(db::Shared(), key, value); }
  std::string File() { return base::ReadFile(path_).value_or(""); }
  // The value of a key as the file holds it; "<absent>" when it has none.
  std::string FileValue(const std::string& key) {
    config::Document d;
    if (!d.LoadFile(path_)) return "<unreadable>";
    return d.Has(key) ? d.Raw("", key) : "<absent>";
  }
  std::string Row(const std::string& name) {
    auto v = db::Get<std::string>("SELECT config_value FROM config WHERE config_name = ?", name);
    return v ? *v : "<none>";
  }

  support::TempDir dir_{"moxel-settings"};
  std::string path_;
};

TEST_F(SettingsTest, INIKeyIsLowerCasedWrittenPrivatelyAndReloaded) {
  ASSERT_TRUE(Save("SMTP_HOST", "mail.example.test"));
  EXPECT_EQ(FileValue("smtp_host"), "mail.example.test");
  EXPECT_EQ(config::Get()->SMTPHost, "mail.example.test") << "the next reader sees the new value";
  // Keys set by hand survive the rewrite.
  EXPECT_EQ(FileValue("domain"), "panel.example.test");
  EXPECT_EQ(FileValue("encryption_key"), kKey);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the master key";
  EXPECT_EQ(Row("smtp_host"), "<none>");
}

TEST_F(SettingsTest, StoredValuesReadAsTheConfigurationReadsThem) {
  struct Case {
    const char* key;
    const char* value;
    const char* list_key;
    const char* listed;
  };
  const Case cases[] = {
      {"smtp_tls", "0", "smtp_tls", "false"},
      {"smtp_tls", "false", "smtp_tls", "true"},
      {"smtp_tls", "", "smtp_tls", "true"},
      {"session_ip_lock", "1", "session_ip_lock", "true"},
      {"session_ip_lock", "true", "session_ip_lock", "false"},
      {"session_ip_lock_force", "1", "session_ip_lock_force", "true"},
      {"smtp_port", "2525", "smtp_port", "2525"},
      {"smtp_port", "abc", "smtp_port", "587"},
      {"smtp_port", "0", "smtp_port", "587"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Save(c.key, c.value)) << c.key << "=" << c.value;
    EXPECT_EQ(FileValue(c.key), c.value) << "stored as sent";
    auto list = ListGeneral(db::Shared(), true);
    ASSERT_TRUE(list);
    EXPECT_EQ((*list)[c.list_key], c.listed) << c.key << "=" << c.value;
  }
}

TEST_F(SettingsTest, GeneralListHasEveryKeyForAdminsOnly) {
  auto list = ListGeneral(db::Shared(), true);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(*list, (Map{{"domain", "panel.example.test"},
                        {"session_ip_lock", "false"},
                        {"session_ip_lock_force", "false"},
                        {"allow_cloudflare", "true"},
                        {"smtp_host", ""},
                        {"smtp_port", "587"},
                        {"smtp_user", ""},
                        {"smtp_from", ""},
                        {"smtp_tls", "true"},
                        {"default_iso_quota_gb", "5"}}));
  auto reseller = ListGeneral(db::Shared(), false);
  ASSERT_TRUE(reseller);
  EXPECT_THAT(*reseller, IsEmpty());
}

TEST_F(SettingsTest, TableKeysUpsertAndISOQuotaDefault) {
  ASSERT_TRUE(Save("default_iso_quota_gb", "10"));
  ASSERT_TRUE(Save("Default_ISO_Quota_GB", "20"));
  EXPECT_EQ(Row("default_iso_quota_gb"), "20");
  EXPECT_EQ((*ListGeneral(db::Shared(), true))["default_iso_quota_gb"], "20");
  ASSERT_TRUE(Save("default_iso_quota_gb", ""));
  EXPECT_EQ((*ListGeneral(db::Shared(), true))["default_iso_quota_gb"], "5");
  ASSERT_TRUE(db::Exec("DELETE FROM config"));
  EXPECT_EQ((*ListGeneral(db::Shared(), true))["default_iso_quota_gb"], "5");
  // Keys the configuration reads but this page does not write stay out of the file.
  ASSERT_TRUE(Save("encryption_key", "stolen"));
  EXPECT_EQ(FileValue("encryption_key"), kKey);
  EXPECT_EQ(Row("encryption_key"), "stolen");
}

TEST_F(SettingsTest, DomainsAreTidied) {
  ASSERT_TRUE(Save("domains", "  a.example.test , b.example.test,, a.example.test ,"));
  EXPECT_EQ(Row("domains"), "a.example.test,b.example.test");
}

TEST_F(SettingsTest, ListFailsWhenTheTableCannotBeRead) {
  ASSERT_TRUE(db::Exec("DROP TABLE config"));
  auto list = ListGeneral(db::Shared(), true);
  ASSERT_FALSE(list);
  EXPECT_THAT(list.error().message(), StartsWith("settings: read default_iso_quota_gb: "));
  auto st = Save("default_iso_quota_gb", "3");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("settings: upsert config: "));
}

TEST_F(SettingsTest, LineBreaksAreRefusedEverywhere) {
  std::string before = File();
  for (const char* key : {"smtp_host", "smtp_from", "session_ip_lock", "domains", "default_iso_quota_gb"}) {
    for (const char* value : {"x\nencryption_key = mine", "x\rBcc: victim@example.test", "\n"}) {
      auto st = Save(key, value);
      ASSERT_FALSE(st) << key;
      EXPECT_TRUE(base::Is(st.error(), ErrLineBreak)) << key;
    }
  }
  EXPECT_EQ(File(), before);
  EXPECT_EQ(*db::Get<int64_t>("SELECT COUNT(*) FROM config"), 0);
  EXPECT_EQ(config::Get()->EncryptionKey, kKey);
}

TEST_F(SettingsTest, FailedWriteKeepsTheConfigurationAndIsNotSavedLater) {
  ASSERT_TRUE(Save("smtp_host", "old.example.test"));
  config::SetPath(dir_.File("missing/config.ini"));
  auto st = Save("smtp_host", "new.example.test");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("settings: save INI: "));
  EXPECT_EQ(config::Get()->SMTPHost, "old.example.test") << "no reload";
  config::SetPath(path_);
  ASSERT_TRUE(Save("smtp_from", "panel@example.test"));
  EXPECT_EQ(FileValue("smtp_host"), "old.example.test");
  EXPECT_EQ(config::Get()->SMTPHost, "old.example.test");
}

TEST_F(SettingsTest, ConcurrentSavesAllReachTheFile) {
  constexpr int kThreads = 8, kRounds = 15;
  const std::vector<std::string> keys(kIniSettingKeys.begin(), kIniSettingKeys.end());
  ASSERT_EQ(keys.size(), size_t(kThreads));
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) EXPECT_TRUE(Save(keys[t], fmt::format("v{}", r)));
    });
  threads.clear();
  std::string last = fmt::format("v{}", kRounds - 1);
  for (const auto& k : keys) {
    if (k == "smtp_pass") {
      EXPECT_EQ(services::Decrypt(FileValue(k), kKey), last);
    } else {
      EXPECT_EQ(FileValue(k), last) << k;
      EXPECT_EQ(config::Shared().Raw("", k), last) << k;
    }
  }
  EXPECT_EQ(FileValue("encryption_key"), kKey);
}

TEST_F(SettingsTest, PasswordIsSealedAndNeverListed) {
  ASSERT_TRUE(Save("smtp_pass", "hunter2 with spaces"));
  std::string stored = FileValue("smtp_pass");
  EXPECT_THAT(stored, StartsWith("AESGCM$"));
  EXPECT_THAT(File(), Not(HasSubstr("hunter2")));
  EXPECT_EQ(services::Decrypt(stored, kKey), "hunter2 with spaces");
  EXPECT_FALSE(ListSMTP().contains("smtp_pass"));
  EXPECT_FALSE(ListGeneral(db::Shared(), true)->contains("smtp_pass"));
}

TEST_F(SettingsTest, ProbeTokenIsSealedAndNeverListed) {
  ASSERT_TRUE(Save("IP_PROBE_TOKEN", "probe secret"));
  std::string stored = Row("ip_probe_token");
  EXPECT_THAT(stored, StartsWith("AESGCM$"));
  EXPECT_EQ(services::Decrypt(stored, kKey), "probe secret");
  EXPECT_THAT(File(), Not(HasSubstr("probe"))) << "a row, not a key of the file";
  EXPECT_FALSE(ListGeneral(db::Shared(), true)->contains("ip_probe_token"));
  // Its neighbour stays as typed; clearing the token stores nothing sealed.
  ASSERT_TRUE(Save("ip_probe_url", "https://probe.example.test"));
  EXPECT_EQ(Row("ip_probe_url"), "https://probe.example.test");
  ASSERT_TRUE(Save("ip_probe_token", ""));
  EXPECT_EQ(Row("ip_probe_token"), "");
}

TEST_F(SettingsTest, SMTPListHasItsFiveKeys) {
  ASSERT_TRUE(Save("smtp_host", "mail.example.test"));
  ASSERT_TRUE(Save("smtp_user", "mailer"));
  ASSERT_TRUE(Save("smtp_pass", "pw"));
  ASSERT_TRUE(Save("smtp_from", "panel@example.test"));
  EXPECT_EQ(ListSMTP(), (Map{{"smtp_host", "mail.example.test"},
                             {"smtp_port", "587"},
                             {"smtp_user", "mailer"},
                             {"smtp_from", "panel@example.test"},
                             {"smtp_tls", "true"}}));
}

// What an administrator does on the SMTP page: save each field, then send
// the test mail, which must use the values just saved.
TEST_F(SettingsTest, SavedSMTPSettingsSendTheTestMail) {
  mailtest::ServerOptions o;
  o.auth = "mailer:pass word";
  mailtest::SMTPServer srv(o);
  ASSERT_TRUE(srv.Ok()) << srv.Error();

  auto st = TestSMTP("admin@example.test");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "SMTP is not configured. Please save SMTP settings first.");

  ASSERT_TRUE(Save("smtp_host", srv.Addr()));
  ASSERT_TRUE(Save("smtp_port", std::to_string(srv.Port())));
  ASSERT_TRUE(Save("smtp_tls", "0"));
  ASSERT_TRUE(Save("smtp_user", "mailer"));
  ASSERT_TRUE(Save("smtp_pass", "pass word"));
  st = TestSMTP("admin@example.test");
  ASSERT_FALSE(st) << "no sender yet";
  EXPECT_TRUE(base::Is(st.error(), ErrSMTPNotConfigured));
  ASSERT_TRUE(Save("smtp_from", "panel@example.test"));

  st = TestSMTP("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Your account does not have an email address configured");

  st = TestSMTP("admin@example.test");
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(srv.WaitMessages(1));
  auto got = srv.Messages();
  EXPECT_TRUE(got[0].authenticated) << "the password as entered";
  EXPECT_THAT(got[0].rcpt_tos, ElementsAre("admin@example.test"));
  EXPECT_EQ(got[0].content,
            "From: panel@example.test\r\nTo: admin@example.test\r\nSubject: [Tavrinx] SMTP Test Email\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
            "This is a test email from Tavrinx to verify your SMTP configuration is working correctly.\r\n\r\n"
            "If you received this email, your SMTP settings are configured properly.\r\n");
  EXPECT_EQ(*db::Get<int64_t>("SELECT COUNT(*) FROM mail_sent"), 0) << "a test mail is not counted";

  st = TestSMTP("refuse@example.test");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Failed to send test email: SMTP RCPT failed for refuse@example.test: 550 5.1.1 mailbox unavailable");
}

}  // namespace
}  // namespace settings
