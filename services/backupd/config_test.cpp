/*
 * Tests the INI reader's value rules, LoadConfig's defaults and overrides, ParseDuration, and
 * LoadServerSecrets. The secrets test checks which secret is in force by computing an HMAC-SHA256
 * token with the openssl tool and validating it against a fixed clock.
 */
#include "services/backupd/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "services/backupd/ini.h"
#include "services/backupd/test_util.h"

namespace backupd {
namespace {

using ::testing::ElementsAre;
using testutil::TempDir;

TEST(Ini, ValueRules) {
  // Lines before any section go to "DEFAULT". Both '#' and ';' start comments, and an inline "#"
  // or " ;" cuts the value. Backticks keep a value whole, triple quotes span lines, plain quotes
  // are stripped, and a trailing backslash joins lines with single spaces. Keys are
  // case-sensitive, the last duplicate wins, blanks inside a section header are trimmed, and CRLF
  // line ends are accepted.
  auto ini = IniFile::Parse(
      "\xEF\xBB\xBFtop = level\n"
      "[servers]\n"
      "# a comment\n"
      "; another\n"
      "  plain   =   value with blanks  \n"
      "colon: yes\n"
      "cut = before#after\n"
      "cut2 = before ; after\n"
      "back = `whole#secret;kept`\n"
      "triple = \"\"\"first\n"
      "second # kept\"\"\"\n"
      "dq = \"quoted\"\n"
      "sq = 'single'\n"
      "cont = one \\\n"
      "  two \\\n"
      "  three\n"
      "empty =\n"
      "Case = upper\n"
      "case = lower\n"
      "dup = 1\n"
      "dup = 2\n"
      "[ other ]\r\n"
      "k = v\r\n");
  ASSERT_TRUE(ini) << ini.error().message();
  EXPECT_EQ(ini->Get("DEFAULT", "top"), "level");
  struct Case {
    std::string key, want;
  };
  for (auto [key, want] : std::vector<Case>{{"plain", "value with blanks"},
                                             {"colon", "yes"},
                                             {"cut", "before"},
                                             {"cut2", "before"},
                                             {"back", "whole#secret;kept"},
                                             {"triple", "first\nsecond # kept"},
                                             {"dq", "quoted"},
                                             {"sq", "single"},
                                             {"cont", "one two three"},
                                             {"empty", ""},
                                             {"Case", "upper"},
                                             {"case", "lower"},
                                             {"dup", "2"}})
    EXPECT_EQ(ini->Get("servers", key), want) << key;
  EXPECT_EQ(ini->Get("other", "k"), "v");
  // Section names are case-sensitive: "Servers" does not find the "servers" section.
  EXPECT_EQ(ini->Get("Servers", "plain"), "");

  // These fail: an unclosed section header, a line without a separator, an empty key, and an
  // unclosed backtick.
  for (std::string bad : {"[open\n", "just words\n", " = v\n", "k = `never closed\n"})
    EXPECT_FALSE(IniFile::Parse(bad)) << bad;
}

TEST(Config, MissingFileGivesDefaults) {
  TempDir dir;
  auto c = LoadConfig(dir.Path() + "/none.ini");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->server.listen, ":8443");
  EXPECT_FALSE(c->server.TLS());
  EXPECT_EQ(c->storage.path, "/var/lib/tavrinx/backup-storage");
  EXPECT_EQ(c->storage.max_size, "10TB");
  EXPECT_EQ(c->retention.daily_days, 7);
  EXPECT_EQ(c->retention.weekly_days, 30);
  EXPECT_EQ(c->retention.merge_schedule, "0 2 * * *");
  EXPECT_EQ(c->gc.schedule, "0 3 * * *");
  EXPECT_EQ(c->gc.grace_seconds, 86400);
  EXPECT_EQ(c->s3_replication.replicate_after, "24h");
  EXPECT_FALSE(c->s3_replication.enabled);
}

TEST(Config, FileRules) {
  TempDir dir;
  std::string path = dir.Path() + "/backupd.ini";
  testutil::WriteFile(path,
                      "[server]\nlisten =\ntls_cert = /c.pem\n"
                      "[storage]\npath = /srv/backups\n"
                      "[retention]\ndaily_days = seven\nweekly_days = 14\n"
                      "[gc]\ngrace_period = 1h30m\n");
  auto c = LoadConfig(path);
  ASSERT_TRUE(c) << c.error().message();
  // The empty "listen =" keeps the default.
  EXPECT_EQ(c->server.listen, ":8443");
  EXPECT_EQ(c->server.tls_cert, "/c.pem");
  EXPECT_FALSE(c->server.TLS());  // one file alone is plain HTTP
  EXPECT_EQ(c->storage.path, "/srv/backups");
  // "seven" does not parse as a number and becomes 0.
  EXPECT_EQ(c->retention.daily_days, 0);
  EXPECT_EQ(c->retention.weekly_days, 14);
  EXPECT_EQ(c->gc.grace_seconds, 5400);
  // Without the replication section, replicate_after is empty rather than its "24h" default.
  EXPECT_EQ(c->s3_replication.replicate_after, "");  // no section: no defaults

  // "On" is accepted as true.
  testutil::WriteFile(path, "[s3_replication]\nenabled = On\nreplicate_after = 2h\n");
  c = LoadConfig(path);
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->s3_replication.enabled);
  EXPECT_EQ(c->s3_replication.replicate_after, "2h");

  testutil::WriteFile(path, "[server\nlisten = :1\n");
  EXPECT_FALSE(LoadConfig(path));
  // A grace period that does not parse fails the whole load.
  testutil::WriteFile(path, "[gc]\ngrace_period = a day\n");
  auto bad = LoadConfig(path);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), ::testing::HasSubstr("grace_period"));
}

TEST(Config, Durations) {
  struct Case {
    std::string text;
    int64_t secs;
  };
  // 1.5h and 90m are both 5400. 1h0m30s is 3630. 2500ms is 2.5 seconds, floored to 2.
  for (auto [text, secs] : std::vector<Case>{{"24h", 86400}, {"0", 0}, {"90m", 5400}, {"1.5h", 5400},
                                             {"1h0m30s", 3630}, {"2500ms", 2}})
    EXPECT_EQ(ParseDuration(text).value_or(-1), secs) << text;
  // These fail: "24" has no unit, "h" has no number, "d" is not a unit, "1..5h" has two dots, and
  // "one hour" does not start with a number.
  for (std::string bad : {"", "24", "h", "1d", "1..5h", "one hour"}) EXPECT_FALSE(ParseDuration(bad)) << bad;
}

// Secrets from the file first, then the environment, which wins.
TEST(Config, ServerSecrets) {
  TempDir dir;
  std::string path = dir.Path() + "/secrets.ini";
  testutil::WriteFile(path,
                      "[servers]\n"
                      "node.1 = from-file\n"
                      "cut = abc#def\n"
                      "whole = `abc#def`\n"
                      "[other]\nignored = x\n");
  // The value keeps everything after the first '=', so the secret is "from=env". The mixed-case id
  // becomes "backup.host".
  std::string v1 = "BACKUPD_SERVER_NODE_1=from=env";
  std::string v2 = "BACKUPD_SERVER_Backup_Host=bh";
  std::string v3 = "UNRELATED=1";
  std::vector<char*> env = {v1.data(), v2.data(), v3.data(), nullptr};

  // A fixed clock whose value matches the timestamp written into each test message.
  std::atomic<int64_t> now{1'700'000'000'000'000'000};
  Authenticator auth(AuthOptions{[&] { return now.load(); }, std::chrono::hours(1)});
  base::CaptureLog(true);
  LoadServerSecrets(auth, path, env.data());
  auto log = base::CapturedLog();
  base::CaptureLog(false);
  EXPECT_THAT(log, ElementsAre("Registered server: node.1", "Registered server: cut", "Registered server: whole",
                               "Registered server from env: node.1", "Registered server from env: backup.host"));

  // Which secret is in force shows in which signature passes.
  auto passes = [&](const std::string& id, const std::string& secret) {
    static int n = 0;
    std::string nonce = std::to_string(++n);
    std::string msg = "1700000000:" + id + ":" + nonce;
    auto [sig, rc] = testutil::RunCommand("printf '%s' '" + msg + "' | openssl dgst -sha256 -hmac '" + secret +
                                          "' -binary | base64 -w0");
    return bool(auth.ValidateToken(id, base::Base64Encode(msg + ":" + sig)));
  };
  EXPECT_TRUE(passes("node.1", "from=env"));
  EXPECT_FALSE(passes("node.1", "from-file"));
  // The file's "abc#def" was cut at '#', so the secret in force is "abc". The backticked value
  // keeps the whole string.
  EXPECT_TRUE(passes("cut", "abc"));
  EXPECT_TRUE(passes("whole", "abc#def"));
  EXPECT_TRUE(passes("backup.host", "bh"));

  // A missing secrets file is passed over without a word.
  Authenticator none;
  base::CaptureLog(true);
  // Starting at the third entry leaves only UNRELATED=1, so nothing registers from the environment
  // either.
  LoadServerSecrets(none, dir.Path() + "/missing.ini", env.data() + 2);
  EXPECT_TRUE(base::CapturedLog().empty());
  base::CaptureLog(false);
}

}  // namespace
}  // namespace backupd
