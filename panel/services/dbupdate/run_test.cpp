// The schema runner's start-up behaviour: first start, later starts, the
// domain rules and the failures it reports.
#include <argon2.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "panel/config/ini.h"
#include "panel/services/dbupdate/testutil.h"

namespace dbupdate::testing {
namespace {

// Reads the file from disk on every call, so it sees what the runner wrote.
std::string ConfigValue(const Install& in, const std::string& key) {
  config::Document doc;
  EXPECT_TRUE(doc.LoadFile(in.config));
  return doc.Value(key);
}

// Sets DOMAIN to the value or removes it, and removes it again on destruction so later tests do
// not see it.
struct DomainEnv {
  explicit DomainEnv(const char* value) {
    if (value)
      setenv("DOMAIN", value, 1);
    else
      unsetenv("DOMAIN");
  }
  ~DomainEnv() { unsetenv("DOMAIN"); }
};

TEST(RunTest, FirstStartInstallsKeyAdministratorAndSchema) {
  DomainEnv env(nullptr);
  Install in;
  auto o = in.Run();
  ASSERT_TRUE(o.status) << o.status.error().message();

  // The admin banner, then the address banner.
  std::string password;
  // Both banners, admin first, with exactly 16 word characters captured as the password.
  ASSERT_TRUE(RE2::FullMatch(o.out,
                             "\n#{42}\n### Admin Username: admin\n### Admin Password: (\\w{16})\n"
                             "### Admin Password NOT persisted to disk for security.\n#{42}\n\n"
                             "\n#{42}\n### Control Panel URL: https://panel.test:8443\n#{42}\n\n",
                             &password))
      << o.out;
  EXPECT_EQ(std::count_if(password.begin(), password.end(), ::isdigit), 10);

  std::string key = ConfigValue(in, "encryption_key");
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(std::count_if(key.begin(), key.end(), ::isdigit), 10);
  // 32 characters and 32 distinct values, so no character repeats.
  EXPECT_EQ(std::set<char>(key.begin(), key.end()).size(), 32u) << "no character used twice";
  EXPECT_EQ(ConfigValue(in, "db_path"), in.db) << "the rest of the file is kept";

  auto c = in.Open();
  auto admin = c->Query(
      "SELECT username, password, level, registered, login_status, lang, plan_vm_limit, "
      "hide_recent_tasks FROM users");
  ASSERT_TRUE(admin);
  ASSERT_EQ(admin->rows.size(), 1u);
  const auto& row = admin->rows[0];
  EXPECT_EQ(row[0].Text(), "admin");
  EXPECT_EQ(argon2id_verify(row[1].Text().c_str(), password.data(), password.size()), ARGON2_OK);
  // The stored value is an Argon2id encoding that does not begin with the password itself.
  EXPECT_NE(row[1].Text().find(password), 0u);
  EXPECT_EQ(row[2].Text(), "admin");
  // The registration time is the installation's clock value.
  EXPECT_EQ(row[3].Int(), 1700000000);
  EXPECT_EQ(row[4].Text(), "active");
  EXPECT_EQ(row[5].Text(), "en");
  EXPECT_EQ(row[6].Text(), "0");
  EXPECT_EQ(row[7].Int(), 0);
  EXPECT_EQ(*c->Get<int>("SELECT version FROM schema_version"), 12);

  // The numbered steps all ran, in order, with the registries between 10 and 11.
  std::vector<std::string> steps;
  // Keeps only step lines and cuts them before ' (', so '... version 4 (apps.enabled)' compares as
  // '... version 4'.
  for (const auto& line : o.log)
    if (line.starts_with("DBUpdate: Auto-migrated to version ") || line == "DBUpdate: image_registries table ready")
      steps.push_back(line.substr(0, line.find(" (")));
  std::vector<std::string> want;
  // Expected order: versions 2 to 12, with the registries line right before version 11.
  for (int v = 2; v <= 12; ++v) {
    if (v == 11) want.emplace_back("DBUpdate: image_registries table ready");
    want.push_back(fmt::format("DBUpdate: Auto-migrated to version {}", v));
  }
  EXPECT_EQ(steps, want);
  EXPECT_TRUE(Contains(o.log, "DBUpdate: Schema version: current=1 target=12"));
  EXPECT_EQ(o.log.front(), "DBUpdate: Starting database initialization");
  EXPECT_EQ(o.log.back(), "DBUpdate: Database initialization complete");
}

TEST(RunTest, SecondStartOnlyMigrates) {
  DomainEnv env(nullptr);
  Install in;
  ASSERT_TRUE(in.Run().status);
  std::string key = ConfigValue(in, "encryption_key");
  auto o = in.Run();
  ASSERT_TRUE(o.status);
  // A later start prints only the URL banner, and the key, the admin and the default billing
  // profile stay single.
  EXPECT_EQ(o.out, fmt::format("\n{0}\n### Control Panel URL: https://panel.test:8443\n{0}\n\n", std::string(42, '#')));
  EXPECT_EQ(ConfigValue(in, "encryption_key"), key);
  auto c = in.Open();
  EXPECT_EQ(*c->Get<int>("SELECT COUNT(*) FROM users"), 1);
  EXPECT_EQ(*c->Get<int>("SELECT COUNT(*) FROM billing_profiles WHERE name = 'Default'"), 1);
  EXPECT_TRUE(Contains(o.log, "DBUpdate: Schema version: current=12 target=12"));
  for (const auto& line : o.log) EXPECT_FALSE(line.starts_with("DBUpdate: Auto-migrated")) << line;
}

TEST(RunTest, DomainVariableReplacesTheConfiguredDomain) {
  Install in;
  {
    DomainEnv env("panel.test");  // the same: nothing is written
    ASSERT_TRUE(in.Run().status);
  }
  // The file's bytes after a start with a matching DOMAIN, compared after the next such start.
  auto before = base::ReadFile(in.config);
  {
    DomainEnv env("panel.test");
    auto o = in.Run();
    ASSERT_TRUE(o.status);
    EXPECT_EQ(*base::ReadFile(in.config), *before);
  }
  DomainEnv env("cp.example.net");
  auto o = in.Run();
  ASSERT_TRUE(o.status) << o.status.error().message();
  EXPECT_TRUE(Contains(o.log, "DBUpdate: Changing domain from panel.test to cp.example.net"));
  EXPECT_NE(o.out.find("### Control Panel URL: https://cp.example.net:8443\n"), std::string::npos) << o.out;
  EXPECT_EQ(ConfigValue(in, "domain"), "cp.example.net");
}

TEST(RunTest, UnconfiguredDomainIsRefused) {
  DomainEnv env(nullptr);
  // A file naming no domain and one naming panel.example.com are refused with the same message.
  for (const char* config : {"port_https = 443\n", "domain = panel.example.com\n"}) {
    Install in(config);
    auto o = in.Run();
    ASSERT_FALSE(o.status) << config;
    EXPECT_EQ(o.status.error().message(), "domain is not configured - set 'domain' in " + in.config);
  }
  // The variable rescues an unconfigured file.
  DomainEnv set("ok.test");
  Install in("");
  EXPECT_TRUE(in.Run().status);
}

TEST(RunTest, MissingConfigurationNamesThePath) {
  Install in;
  // With the file gone the load still succeeds; the failure reported is the missing db_path.
  std::filesystem::remove(in.config);
  auto o = in.Run();
  ASSERT_FALSE(o.status);
  EXPECT_EQ(o.status.error().message(), "db_path missing from " + in.config);
}

TEST(RunTest, SchemaFailuresAreReported) {
  DomainEnv env(nullptr);
  Install in;
  auto c = in.Open();
  auto missing = InstallSchema(*c, (in.dir / "none.sql").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("failed to read db_postgres.sql: ")) << missing.error().message();

  // Piece 1 is blank and skipped, yet counted.
  std::string bad = (in.dir / "bad.sql").string();
  // Pieces: 0 creates a, 1 is the blank ';', 2 carries the stray NOPE and fails.
  ASSERT_TRUE(base::WriteFileAtomic(bad, "CREATE TABLE a (x INTEGER);\n;\nCREATE TABLE b (y INTEGER) NOPE;\n", 0644));
  auto s = InstallSchema(*c, bad);
  ASSERT_FALSE(s);
  EXPECT_TRUE(
      RE2::FullMatch(s.error().message(), "schema error on statement 2: .*\nSQL: CREATE TABLE b \\(y INTEGER\\) NOPE"))
      << s.error().message();
  EXPECT_TRUE(c->Exec("SELECT * FROM a")) << "statements that ran before stay";
}

TEST(RunTest, FailedFirstStartIsNotRepeated) {
  DomainEnv env(nullptr);
  Install in("");  // no domain: the first start installs, then fails
  ASSERT_FALSE(in.Run().status);
  // The key was saved before the domain check failed.
  std::string key = ConfigValue(in, "encryption_key");
  ASSERT_FALSE(key.empty());
  in.WriteConfig(fmt::format("db_path = {}\ndomain = panel.test\nencryption_key = {}\n", in.db, key));
  auto o = in.Run();
  ASSERT_TRUE(o.status);
  // The second start finds the users table, so there is no admin banner and still one user.
  EXPECT_EQ(o.out.find("Admin Password"), std::string::npos);
  EXPECT_EQ(ConfigValue(in, "encryption_key"), key);
  EXPECT_EQ(*in.Open()->Get<int>("SELECT COUNT(*) FROM users"), 1);
}

}  // namespace
}  // namespace dbupdate::testing
