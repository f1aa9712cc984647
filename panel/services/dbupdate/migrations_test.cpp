// The every-start and numbered migrations on hand-made databases.
#include <algorithm>

#include "panel/services/dbupdate/testutil.h"

namespace dbupdate::testing {
namespace {

// A database with the base schema installed and nothing else.
class MigrationsTest : public ::testing::Test {
 protected:
  // Each test starts from the base schema alone; an assertion failure here skips the test body, so
  // no test runs on a half-installed database.
  void SetUp() override {
    c = in.Open();
    ASSERT_TRUE(InstallSchema(*c, kSchemaFile));
  }
  // Collects the log lines of one pass of the every-start migrations. The clock is fixed at
  // 1700000000 so timestamps the migrations write can be compared exactly, as
  // BillingDefaultsAreSeededOnce does with updated_at.
  std::vector<std::string> Migrate() {
    base::CaptureLog(true);
    RunMigrations(*c, [] { return int64_t{1700000000}; });
    auto log = base::CapturedLog();
    // Capture is switched off before returning, so lines the test logs afterwards are not mixed
    // into the next call's result.
    base::CaptureLog(false);
    return log;
  }
  // Runs the numbered migrations and returns their log. With a status pointer the caller inspects
  // the result itself; without one, a failure is reported here together with its message.
  std::vector<std::string> AutoMigrate(base::Status* status = nullptr) {
    base::CaptureLog(true);
    auto s = RunAutoMigrations(*c);
    auto log = base::CapturedLog();
    base::CaptureLog(false);
    if (status)
      *status = s;
    else
      EXPECT_TRUE(s) << s.error().message();
    return log;
  }
  Install in;
  // Declared after `in`, so the connection is destroyed before the installation it was opened
  // from.
  std::unique_ptr<db::Conn> c;
};

// Node ids in a pool's server list are replaced by host names. Tracing pool 1: '1, 7,beta' splits
// into 1, 7 and beta; 1 becomes alpha, 7 matches no node and is dropped, beta is already a name,
// giving 'alpha,beta'. Pool 2 needs no change and pool 3 is empty, so neither is logged; the log
// keeps the old text as found, spaces included.
TEST_F(MigrationsTest, PoolServerIdsBecomeHostNames) {
  ASSERT_TRUE(c->Exec("INSERT INTO nodes (id, hostname) VALUES (1, 'alpha'), (2, 'beta')"));
  ASSERT_TRUE(c->Exec("INSERT INTO ippools (id, servers) VALUES (1, '1, 7,beta'), (2, 'alpha,beta'), (3, '')"));
  // Pieces are trimmed before lookup, so ' 2 ' is node 2, beta, and the order of the list is kept.
  ASSERT_TRUE(c->Exec("INSERT INTO ipv6_pools (id, servers) VALUES (4, ' 2 ,alpha')"));
  base::CaptureLog(true);
  MigrateIPPoolServersToHostnames(*c);
  auto log = base::CapturedLog();
  base::CaptureLog(false);
  EXPECT_EQ(*c->Select<std::string>("SELECT servers FROM ippools ORDER BY id"),
            (std::vector<std::string>{"alpha,beta", "alpha,beta", ""}));
  EXPECT_EQ(*c->Get<std::string>("SELECT servers FROM ipv6_pools"), "beta,alpha");
  EXPECT_EQ(log, (std::vector<std::string>{"DBUpdate: Migrated ippool 1 servers: 1, 7,beta -> alpha,beta",
                                           "DBUpdate: Migrated ipv6_pool 4 servers:  2 ,alpha -> beta,alpha"}));
}

// The table is recreated with a servers column that accepts NULL, so one pool can hold NULL while
// another still lists node 1.
TEST_F(MigrationsTest, PoolWithNullServersDoesNotHoldUpTheOthers) {
  ASSERT_TRUE(c->Exec("CREATE TABLE old_pools AS SELECT * FROM ippools"));
  ASSERT_TRUE(c->Exec("DROP TABLE ippools"));
  ASSERT_TRUE(c->Exec("CREATE TABLE ippools (id INTEGER PRIMARY KEY, servers TEXT)"));
  ASSERT_TRUE(c->Exec("INSERT INTO nodes (id, hostname) VALUES (1, 'alpha')"));
  ASSERT_TRUE(c->Exec("INSERT INTO ippools (id, servers) VALUES (1, NULL), (2, '1')"));
  MigrateIPPoolServersToHostnames(*c);
  EXPECT_EQ(*c->Get<std::string>("SELECT servers FROM ippools WHERE id = 2"), "alpha");
  // The NULL pool stays NULL rather than becoming an empty string.
  EXPECT_TRUE(c->Query("SELECT servers FROM ippools WHERE id = 1")->rows[0][0].IsNull());
}

// Two passes: the default profile and the eight default prices each exist once afterwards, not
// twice.
TEST_F(MigrationsTest, BillingDefaultsAreSeededOnce) {
  Migrate();
  ASSERT_TRUE(
      c->Exec("UPDATE billing_default_prices SET unit_price = 99, included_units = 4, "
              "unit_overage_price = 98, updated_at = 5 WHERE resource_type = 'vm_monthly'"));
  Migrate();
  EXPECT_EQ(*c->Get<int>("SELECT COUNT(*) FROM billing_profiles WHERE user_id IS NULL"), 1);
  EXPECT_EQ(*c->Get<std::string>("SELECT name || billing_cycle || currency || status FROM billing_profiles"),
            "DefaultmonthlyUSDactive");
  EXPECT_EQ(*c->Get<int>("SELECT COUNT(*) FROM billing_default_prices"), 8);
  auto row = c->Query(
      "SELECT unit_price, included_units, unit_overage_price, updated_at FROM "
      "billing_default_prices WHERE resource_type = 'vm_monthly'");
  // After the second pass the vm_monthly unit and overage prices read 5.0 again and updated_at
  // holds the fixed clock value, while included_units reads 4.
  EXPECT_EQ(row->rows[0], (std::vector<db::Value>{5.0, 4.0, 5.0, 1700000000}));
  EXPECT_EQ(*c->Get<double>("SELECT unit_price FROM billing_default_prices WHERE resource_type = "
                            "'container_hourly'"),
            0.002);
}

// Resellers become plain users. can_create_resources ends at 1 for r1 and u1, whose permissions
// include create_vm, and at 0 for r2 and for the admin, although the admin's permissions also list
// create_vm.
TEST_F(MigrationsTest, ResellersBecomeUsersWithTheCreateFlag) {
  ASSERT_TRUE(
      c->Exec("INSERT INTO users (username, level, permissions) VALUES ('r1', 'reseller', 'view,create_vm'), "
              "('r2', 'reseller', 'view'), ('u1', 'user', 'create_vm'), ('a', 'admin', 'create_vm')"));
  auto log = Migrate();
  EXPECT_TRUE(Contains(log, "DBUpdate: Migrated reseller \u2192 user, added can_create_resources"));
  auto rows = c->Query("SELECT username, level, can_create_resources FROM users ORDER BY username");
  std::vector<std::vector<db::Value>> want = {
      {"a", "admin", 0}, {"r1", "user", 1}, {"r2", "user", 0}, {"u1", "user", 1}};
  EXPECT_EQ(rows->rows, want);
  // A second start leaves a reseller made later alone.
  ASSERT_TRUE(c->Exec("INSERT INTO users (username, level) VALUES ('r3', 'reseller')"));
  Migrate();
  EXPECT_EQ(*c->Get<std::string>("SELECT level FROM users WHERE username = 'r3'"), "reseller");
}

// The columns and tables added here are the retired ones the pass must remove.
TEST_F(MigrationsTest, RetiredSchemaIsRemoved) {
  ASSERT_TRUE(c->Exec("ALTER TABLE vm ADD COLUMN sev_measurement TEXT"));
  for (const char* col : {"firecracker_available", "sev_capable", "sev_es_enabled"})
    ASSERT_TRUE(c->Exec(fmt::format("ALTER TABLE nodes ADD COLUMN {} INTEGER", col)));
  ASSERT_TRUE(c->Exec("CREATE TABLE vm_encryption (id INTEGER)"));
  ASSERT_TRUE(c->Exec("CREATE TABLE paas_apps (id INTEGER)"));
  Migrate();
  for (auto [table, col] : {std::pair{"vm", "sev_measurement"},
                            {"nodes", "firecracker_available"},
                            {"nodes", "sev_capable"},
                            {"nodes", "sev_es_enabled"}})
    EXPECT_FALSE(ColumnExists(*c, table, col)) << col;
  EXPECT_EQ(*c->Get<int>("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('vm_encryption', 'paas_apps')"), 0);
}

// A containers table without container_id is renamed to containers_legacy with its rows, and an
// empty table of the current shape takes its name; foreign_keys reads 1 afterwards.
TEST_F(MigrationsTest, LegacyContainersMoveAside) {
  ASSERT_TRUE(c->Exec("CREATE TABLE containers (id INTEGER PRIMARY KEY, owner TEXT, name TEXT)"));
  ASSERT_TRUE(c->Exec("INSERT INTO containers (owner, name) VALUES ('bob', 'box')"));
  Migrate();
  EXPECT_EQ(*c->Get<std::string>("SELECT owner FROM containers_legacy"), "bob");
  EXPECT_TRUE(ColumnExists(*c, "containers", "container_id"));
  EXPECT_EQ(*c->Get<int>("SELECT COUNT(*) FROM containers"), 0);
  EXPECT_EQ(*c->Get<int>("PRAGMA foreign_keys"), 1);
}

// The first pass brings containers to its current shape. The vm rows with ids 1 and 2 match the
// container ids, since containers at this stage still refer to vm (see
// ChildRowsSurviveTheContainersRebuild).
TEST_F(MigrationsTest, IncusNameIsBackfilled) {
  Migrate();
  ASSERT_TRUE(c->Exec("INSERT INTO users (id, username) VALUES (1, 'u')"));
  ASSERT_TRUE(c->Exec("INSERT INTO nodes (id, hostname) VALUES (1, 'n')"));
  ASSERT_TRUE(c->Exec("INSERT INTO vm (id, username) VALUES (1, 'a'), (2, 'b')"));
  ASSERT_TRUE(
      c->Exec("INSERT INTO containers (container_id, node_id, user_id, name, incus_name) VALUES "
              "(1, 1, 1, 'a', ''), (2, 1, 1, 'b', 'kept')"));
  auto log = Migrate();
  // Only container 1 had an empty incus_name; it takes its name 'a', and container 2 keeps 'kept'.
  EXPECT_TRUE(Contains(log, "DBUpdate: Backfilled incus_name for 1 existing containers"));
  EXPECT_EQ(*c->Select<std::string>("SELECT incus_name FROM containers ORDER BY 1"),
            (std::vector<std::string>{"a", "kept"}));
}

// Finished tasks whose cmd writes password.txt or calls set_password lose their script. Task 3 is
// unfinished (finished = 0), task 4 holds no password and task 5 already holds NULL, so the logged
// count is 2.
TEST_F(MigrationsTest, FinishedTaskScriptsWithPasswordsAreDropped) {
  Migrate();
  // Doubled single quotes are SQL escapes, so the stored commands contain single quotes, as the
  // expected values show.
  ASSERT_TRUE(
      c->Exec("INSERT INTO tasks (id, description, finished, cmd) VALUES "
              "(1, 'Reset Password', 5, 'cd mnt; echo ''s3cret'' > password.txt;'), "
              "(2, 'Starting VM', 5, 'echo ''{ \"execute\": \"set_password\" }'' | vm qmp'), "
              "(3, 'Starting VM', 0, 'echo ''s3cret'' > password.txt;'), "
              "(4, 'Backup', 5, 'vm backup create'), "
              "(5, 'Backup', 5, NULL)"));
  auto log = Migrate();
  EXPECT_TRUE(Contains(log, "DBUpdate: Dropped the scripts of 2 finished VM tasks"));
  EXPECT_EQ(*c->Select<std::string>("SELECT COALESCE(cmd, '-') FROM tasks ORDER BY id"),
            (std::vector<std::string>{"-", "-", "echo 's3cret' > password.txt;", "vm backup create", "-"}));
  // A third pass finds nothing left to drop and logs no count line.
  EXPECT_FALSE(Contains(Migrate(), "DBUpdate: Dropped the scripts of"));
}

// AddColumnIfMissing succeeds when the column is already there, adds it when it is not, and fails
// when the table is absent; ColumnExists answers false for an absent table instead of failing.
TEST_F(MigrationsTest, ColumnHelpers) {
  EXPECT_TRUE(ColumnExists(*c, "users", "USERNAME")) << "names compare without regard to case";
  EXPECT_FALSE(ColumnExists(*c, "users", "nope"));
  EXPECT_FALSE(ColumnExists(*c, "no_such_table", "id"));
  EXPECT_TRUE(AddColumnIfMissing(*c, "users", "username", "TEXT"));
  EXPECT_TRUE(AddColumnIfMissing(*c, "users", "extra", "TEXT NOT NULL DEFAULT 'x'"));
  EXPECT_TRUE(ColumnExists(*c, "users", "extra"));
  EXPECT_FALSE(AddColumnIfMissing(*c, "no_such_table", "x", "TEXT"));
}

// Without a schema_version table an existing database is taken to be at version 3, so step 3 is
// not logged and steps 4 to 12 run.
TEST_F(MigrationsTest, DatabaseWithoutVersionTableStartsAtThree) {
  Migrate();
  auto log = AutoMigrate();
  EXPECT_TRUE(Contains(log, "DBUpdate: Initializing schema_version table (existing DB detected)"));
  EXPECT_TRUE(Contains(log, "DBUpdate: Schema version: current=3 target=12"));
  EXPECT_FALSE(Contains(log, "DBUpdate: Auto-migrated to version 3 (containers.user_id)"));
  EXPECT_TRUE(Contains(log, "DBUpdate: Auto-migrated to version 4 (apps.enabled)"));
  EXPECT_TRUE(Contains(log, "DBUpdate: Schema version updated to 12"));
  EXPECT_EQ(*c->Get<int>("SELECT version FROM schema_version"), 12);
}

// A recorded version at or above the target of 12 logs only the status line and is not lowered;
// image_registries, made only during numbered migration, stays absent.
TEST_F(MigrationsTest, CurrentOrNewerVersionsChangeNothing) {
  Migrate();
  for (int version : {12, 15}) {
    ASSERT_TRUE(c->Exec("DROP TABLE IF EXISTS schema_version"));
    ASSERT_TRUE(c->Exec("CREATE TABLE schema_version (version INTEGER NOT NULL DEFAULT 1)"));
    ASSERT_TRUE(c->Exec("INSERT INTO schema_version (version) VALUES (?)", version));
    auto log = AutoMigrate();
    EXPECT_EQ(log, std::vector<std::string>{fmt::format("DBUpdate: Schema version: current={} target=12", version)});
    EXPECT_EQ(*c->Get<int>("SELECT version FROM schema_version"), version);
    EXPECT_EQ(*c->Get<int>("SELECT COUNT(*) FROM sqlite_master WHERE name = 'image_registries'"), 0);
  }
}

// The table exists but has no version column, so reading it fails and the error says what was
// being read.
TEST_F(MigrationsTest, UnreadableVersionFailsTheMigration) {
  ASSERT_TRUE(c->Exec("CREATE TABLE schema_version (v INTEGER)"));
  base::Status s;
  AutoMigrate(&s);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("failed to read schema_version: ")) << s.error().message();
}

// Starting at 11, the registries step still runs before step 12, so it does not depend on step 10
// having run in the same start.
TEST_F(MigrationsTest, RegistriesTableComesAfterStepTenFromAnyVersion) {
  Migrate();
  ASSERT_TRUE(c->Exec("CREATE TABLE schema_version (version INTEGER NOT NULL DEFAULT 1)"));
  ASSERT_TRUE(c->Exec("INSERT INTO schema_version (version) VALUES (11)"));
  auto log = AutoMigrate();
  EXPECT_EQ(log, (std::vector<std::string>{
                     "DBUpdate: Schema version: current=11 target=12", "DBUpdate: image_registries table ready",
                     "DBUpdate: Auto-migrated to version 12 (nodes.arch)", "DBUpdate: Schema version updated to 12"}));
}

// The every-start pass leaves containers referring to vm, and the first call rebuilds it. The
// second call finds no vm reference and leaves the stored CREATE statement unchanged.
TEST_F(MigrationsTest, RebuildWithoutVmReferenceDoesNothing) {
  Migrate();
  ASSERT_TRUE(MigrateContainersDropVMFK(*c));  // rebuilds the first form
  auto sql = c->Get<std::string>("SELECT sql FROM sqlite_master WHERE name = 'containers'");
  ASSERT_TRUE(MigrateContainersDropVMFK(*c));
  EXPECT_EQ(*c->Get<std::string>("SELECT sql FROM sqlite_master WHERE name = 'containers'"), *sql);
  EXPECT_EQ(*c->Get<int>("PRAGMA foreign_keys"), 1);
}

// A table named containers_new makes the rebuild's first statement fail. The error quotes only
// that statement's first line (see FirstLine), the version stays at 6 and foreign keys are on
// again; once the obstacle is dropped, the next run reaches 12.
TEST_F(MigrationsTest, FailedRebuildStepIsNamedAndRetriedNextStart) {
  Migrate();
  ASSERT_TRUE(c->Exec("CREATE TABLE containers_new (x INTEGER)"));  // in the way of the rebuild
  ASSERT_TRUE(c->Exec("CREATE TABLE schema_version (version INTEGER NOT NULL DEFAULT 1)"));
  ASSERT_TRUE(c->Exec("INSERT INTO schema_version (version) VALUES (6)"));
  base::Status s;
  AutoMigrate(&s);
  ASSERT_FALSE(s);
  EXPECT_EQ(
      s.error().message(),
      "migrate containers drop vm FK: step \"CREATE TABLE containers_new (\": table containers_new already exists");
  EXPECT_EQ(*c->Get<int>("SELECT version FROM schema_version"), 6);
  EXPECT_EQ(*c->Get<int>("PRAGMA foreign_keys"), 1);
  ASSERT_TRUE(c->Exec("DROP TABLE containers_new"));
  AutoMigrate();
  EXPECT_EQ(*c->Get<int>("SELECT version FROM schema_version"), 12);
}

// Text before the first line feed; the whole string when there is none, and an empty string when
// the text starts with one.
TEST(FirstLineTest, UpToTheFirstLineFeed) {
  EXPECT_EQ(FirstLine("a\nb\nc"), "a");
  EXPECT_EQ(FirstLine("whole"), "whole");
  EXPECT_EQ(FirstLine("\nx"), "");
}

}  // namespace
}  // namespace dbupdate::testing
