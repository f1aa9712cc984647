// The schema a first start installs, the schemas older databases are brought
// to, and the row types read against them.
#include <cstdlib>
#include <functional>
#include <map>

#include "panel/db/db.h"
#include "panel/models/json.h"
#include "panel/models/models.h"
#include "panel/services/dbupdate/testutil.h"
#include "tests/support/checkout.h"

namespace dbupdate::testing {
namespace {

// Reference dump of a fresh installation, kept beside the sources.
const std::string kGolden = support::SourcePath("panel/services/dbupdate/testdata/schema.golden");

// One first start shared by the tests: each takes a copy of its database.
const Install& Fresh() {
  static Install fresh;  // removed with its folder at exit
  // The lambda runs once, on the first call, because it initialises a function-local static; later
  // callers reuse the same installed database.
  static bool ran = [] {
    auto o = fresh.Run();
    EXPECT_TRUE(o.status) << o.status.error().message();
    return true;
  }();
  (void)ran;
  return fresh;
}

// Dump of the shared fresh database; the upgrade test compares every upgraded shape against it.
std::string FreshDump() { return Dump(*Fresh().Open()); }

// The shared fresh database copied into `in`, as a later start finds it.
void StartFromFresh(const Install& in) {
  // Overwrites whatever database `in` already has, so the copy starts exactly where a finished
  // first start left off.
  std::filesystem::copy_file(Fresh().db, in.db, std::filesystem::copy_options::overwrite_existing);
}

// The golden file pins the exact schema a first start produces.
TEST(SchemaTest, FreshInstallationMatchesTheGoldenDump) {
  std::string dump = FreshDump();
  // With the environment variable set, the golden file is rewritten from this dump before the
  // comparison, which then passes by construction.
  if (std::getenv("MOXEL_UPDATE_GOLDEN")) {
    ASSERT_TRUE(base::WriteFileAtomic(kGolden, dump, 0644));
  }
  auto golden = base::ReadFile(kGolden);
  // Without the file the test fails and says how to create it.
  ASSERT_TRUE(golden) << "missing " << kGolden << " (run once with MOXEL_UPDATE_GOLDEN=1)";
  EXPECT_EQ(dump, *golden);
}

// Every older shape, brought up to date, ends with the fresh schema.
TEST(SchemaTest, UpgradedDatabasesEqualAFreshOne) {
  // Each shape builds an older database in its own installation, a full start brings it up to
  // date, and its dump must then equal the fresh one; check adds what the dump cannot show.
  const std::string fresh = FreshDump();
  // build prepares the older database; check, when not null, runs on the upgraded database after
  // the start.
  struct Shape {
    const char* name;
    std::function<void(Install&)> build;
    std::function<void(db::Conn&)> check;
  } shapes[] = {
      {"version 1: installed, never migrated",
       [](Install& in) {
         auto c = in.Open();
         // Schema installed and version 1 recorded, as FirstStart leaves it, with no migration
         // run.
         ASSERT_TRUE(InstallSchema(*c, kSchemaFile));
         ASSERT_TRUE(c->Exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL DEFAULT 1)"));
         ASSERT_TRUE(c->Exec("INSERT INTO schema_version (version) VALUES (1)"));
       },
       nullptr},
      {"no version table: an older program's shorter every-start list",
       [](Install& in) {
         auto c = in.Open();
         ASSERT_TRUE(InstallSchema(*c, kSchemaFile));
         // Only the first 20 every-start steps, with no version table: the start must make the
         // later steps' changes and end with schema_version at kSchemaVersion.
         for (const auto& step : MigrationSteps().first(20)) step.run(*c, base::SystemClock());
       },
       [](db::Conn& c) { EXPECT_EQ(*c.Get<int>("SELECT version FROM schema_version"), kSchemaVersion); }},
      {"version 12 missing later every-start additions",
       [](Install& in) {
         StartFromFresh(in);
         auto c = in.Open();
         // Later every-start additions are undone on a database already at 12, so the start must
         // restore them although no numbered step runs.
         for (const char* sql : {"DROP TABLE vm_tags", "DROP INDEX idx_logs_vmaction_task_id",
                                 "ALTER TABLE logs_vmaction DROP COLUMN task_id", "DROP INDEX backups_filename_idx",
                                 "DROP TABLE mail_sent", "ALTER TABLE vm DROP COLUMN cmdline"})
           ASSERT_TRUE(c->Exec(sql)) << sql;
       },
       nullptr},
      {"version 15",
       [](Install& in) {
         StartFromFresh(in);
         // A version above the target stays at 15, yet the every-start pass still yields the fresh
         // schema.
         ASSERT_TRUE(in.Open()->Exec("UPDATE schema_version SET version = 15"));
       },
       [](db::Conn& c) { EXPECT_EQ(*c.Get<int>("SELECT version FROM schema_version"), 15); }},
      {"containers with an owner column",
       [](Install& in) {
         auto c = in.Open();
         ASSERT_TRUE(InstallSchema(*c, kSchemaFile));
         // An old containers table with an owner column, which the start moves to
         // containers_legacy.
         ASSERT_TRUE(c->Exec("CREATE TABLE containers (id INTEGER PRIMARY KEY AUTOINCREMENT, owner TEXT, name TEXT)"));
         ASSERT_TRUE(c->Exec("INSERT INTO containers (owner, name) VALUES ('bob', 'old')"));
         // A table that refers to containers must keep referring to the new one.
         ASSERT_TRUE(c->Exec(
             "CREATE TABLE IF NOT EXISTS apps (\n    id INTEGER PRIMARY KEY AUTOINCREMENT,\n    container_id INTEGER "
             "NOT NULL REFERENCES containers(container_id) ON DELETE CASCADE,\n    name TEXT NOT NULL,\n    runtime "
             "TEXT NOT NULL DEFAULT 'container',\n    status TEXT NOT NULL DEFAULT 'inactive',\n    service_name "
             "TEXT NOT NULL,\n    port INTEGER NOT NULL,\n    proxy_port INTEGER NOT NULL,\n    template_id INTEGER "
             "NOT NULL DEFAULT 0,\n    unit_content TEXT NOT NULL DEFAULT '',\n    settings TEXT NOT NULL DEFAULT "
             "'{}',\n    created_at INTEGER NOT NULL DEFAULT (CAST(strftime('%s','now') AS INTEGER)),\n    "
             "UNIQUE(container_id, name)\n)"));
       },
       [](db::Conn& c) {
         EXPECT_EQ(*c.Get<std::string>("SELECT owner FROM containers_legacy"), "bob");
         EXPECT_EQ(*c.Get<int>("SELECT COUNT(*) FROM containers"), 0);
       }},
      {"pools listing node ids",
       [](Install& in) {
         StartFromFresh(in);
         auto c = in.Open();
         ASSERT_TRUE(c->Exec("INSERT INTO nodes (id, hostname) VALUES (1, 'n1'), (2, 'n2')"));
         // '1, 9,n2' becomes 'n1,n2': node 1 maps to n1, 9 matches no node and is dropped, n2 is
         // already a name.
         ASSERT_TRUE(c->Exec("INSERT INTO ippools (servers) VALUES ('1, 9,n2')"));
         ASSERT_TRUE(c->Exec("INSERT INTO ipv6_pools (servers) VALUES ('2')"));
       },
       [](db::Conn& c) {
         EXPECT_EQ(*c.Get<std::string>("SELECT servers FROM ippools"), "n1,n2");
         EXPECT_EQ(*c.Get<std::string>("SELECT servers FROM ipv6_pools"), "n2");
       }},
  };
  for (const auto& shape : shapes) {
    // Failures name the shape they came from.
    SCOPED_TRACE(shape.name);
    Install in;
    shape.build(in);
    // An ASSERT inside build returns only from the lambda, so a fatal failure there is checked
    // here to stop the loop.
    if (::testing::Test::HasFatalFailure()) return;
    // Every shape already has a users table, so this start only migrates.
    auto o = in.Run();
    ASSERT_TRUE(o.status) << o.status.error().message();
    auto c = in.Open();
    // containers_legacy is left out of the comparison because only the owner shape makes it.
    EXPECT_EQ(Dump(*c, {"containers_legacy"}), fresh);
    if (shape.check) shape.check(*c);
  }
}

// Column names a row type maps, leaving out fields flagged kNoColumn.
template <db::Record T>
std::set<std::string> ColumnsOf() {
  std::set<std::string> cols;
  db::ForEachField<T>([&](const auto& f) {
    if (!(f.flags & db::kNoColumn)) cols.emplace(f.column);
  });
  return cols;
}

// Turns a list of names into a set for comparison.
std::set<std::string> Set(std::initializer_list<const char*> names) { return {names.begin(), names.end()}; }

// The tables and columns every other part of the panel names.
TEST(SchemaTest, FreshInstallationHoldsEveryTableAndColumn) {
  // Expected columns per table, taken from the row types where the panel has one and listed by
  // hand elsewhere. The fresh database must have exactly these tables and columns, no more and no
  // fewer.
  std::map<std::string, std::set<std::string>> want = {
      {"users", ColumnsOf<models::User>()},
      {"session", ColumnsOf<models::Session>()},
      {"vm", ColumnsOf<models::VM>()},
      {"nodes", ColumnsOf<models::Node>()},
      {"tasks", ColumnsOf<models::Task>()},
      {"vm_disks", ColumnsOf<models::VMDisk>()},
      {"isos", ColumnsOf<models::ISO>()},
      {"image_registries", ColumnsOf<models::ImageRegistry>()},
      {"logs_login", Set({"id", "date", "username", "level", "ip_address", "hostname"})},
      {"logs_admin", Set({"object", "action", "date"})},
      {"reset_pw", Set({"username", "table"})},
      {"api", Set({"id", "ip_address", "api_key", "owner", "permissions"})},
      {"config", Set({"config_name", "config_value"})},
      {"mail_sent", Set({"id", "sent_at"})},
      {"billing_profiles",
       Set({"id", "name", "user_id", "billing_cycle", "currency", "status", "created_at", "updated_at"})},
      {"billing_default_prices",
       Set({"id", "resource_type", "unit_price", "included_units", "unit_overage_price", "updated_at"})},
      {"billing_resource_prices",
       Set({"id", "profile_id", "resource_type", "unit_price", "included_units", "unit_overage_price", "created_at"})},
      {"billing_usage", Set({"id", "user_id", "billing_profile_id", "billing_period", "resource_type", "units_used",
                             "units_included", "overage_units", "total_cost", "calculated_at"})},
      {"billing_line_items", Set({"id", "user_id", "billing_profile_id", "billing_period", "resource_id",
                                  "resource_type", "description", "units", "unit_price", "total_cost", "created_at"})},
      {"server_pools", Set({"name", "owner"})},
      {"alerts", Set({"id", "node", "created_at", "updated", "message"})},
      {"ssh_host_keys", Set({"id", "hostname", "port", "host_key", "fingerprint", "first_seen", "last_seen"})},
      {"syslog",
       Set({"time", "server_id", "hostname", "facility", "severity", "app_name", "proc_id", "message", "subsystem"})},
      {"pci_devices", Set({"id", "node", "pci_address", "vendor_id", "device_id", "description", "iommu_group",
                           "driver", "last_seen"})},
      {"vm_cpupin", Set({"id", "owner", "node", "vcpu", "core"})},
      {"incus_cluster_members", Set({"id", "cluster_name", "node_id", "member_name", "member_address", "status",
                                     "is_initial_member", "joined_at"})},
      {"postgres_nodes",
       Set({"id", "node_id", "name", "host", "port", "admin_user", "admin_password", "status", "created_at"})},
      {"vm_pci", Set({"id", "vm", "pci_device_id", "created"})},
      {"vm_tags", Set({"username", "tag", "created_at"})},
      {"ports", Set({"id", "owner", "node", "proto", "port", "dst"})},
      {"plans", Set({"id", "name", "plan_type", "description", "cpu_num", "cpu_clock", "memory", "disk_quota",
                     "disk_iops", "disk_speed", "bandwidth", "port_speed", "bw_throttle_enabled",
                     "bw_throttle_speed_mbps", "bw_limit_mbps", "bw_limit_bytes"})},
      {"ippools", Set({"id", "name", "dns_resolvers", "gateway_ip", "netmask", "servers"})},
      {"ip_addresses", Set({"id", "pool", "vm", "ip", "internal_ip", "hostname", "exclude_reason", "route_status",
                            "route_node", "route_checked_at", "route_error"})},
      {"ipv6_pools", Set({"id", "name", "base", "cidr", "assignments", "dns", "servers"})},
      {"ipv6", Set({"id", "pool", "vm", "ip", "cidr", "multiplier", "interface"})},
      {"iso_quotas", Set({"id", "username", "node", "quota_bytes"})},
      {"backups", Set({"id", "owner", "filename", "backup_type", "node", "created_at", "deletable", "compressed",
                       "comment", "delete_after_time", "task_id", "size", "expired_at"})},
      {"backup_metrics",
       Set({"time", "server", "owner", "backup_id", "backup_type", "duration_ms", "source_bytes", "compressed_bytes",
            "disk_read_bps", "s3_upload_bps", "disk_read_iops", "lv_name", "s3_key"})},
      {"backup_manifests", Set({"id", "owner", "vm", "manifest_name", "manifest_type", "parent_manifest", "created",
                                "source_size", "unique_blocks", "dedup_blocks", "storage_backend"})},
      {"migration_disks", Set({"id", "owner", "src", "dst"})},
      {"logs_vmaction", Set({"id", "date", "username", "object", "action", "error", "task_id"})},
      {"app_databases",
       Set({"id", "vm_id", "postgres_node_id", "name", "username", "kind", "size_bytes", "created_at"})},
      {"app_schema_migrations", Set({"id", "vm_id", "db_name", "name", "applied_at"})},
      {"templates", Set({"name", "arch", "icon", "restricted_to_users", "settings"})},
      {"template_status",
       Set({"name", "node", "arch", "status", "created_at", "verified_at", "verified_by", "verified_ok"})},
      {"template_groups", Set({"name", "templates"})},
      {"containers", Set({"container_id", "node_id", "user_id", "name", "status", "ip_address", "proxy_port",
                          "storage_pool", "incus_name", "socket_dir", "created_at", "image", "auto_update",
                          "last_image_pull_at", "last_image_pull_failed_at", "image_fingerprint"})},
      {"container_volumes",
       Set({"container_id", "name", "container_path", "incus_volume", "size_bytes", "source", "created_at"})},
      {"apps", Set({"id", "container_id", "name", "runtime", "status", "service_name", "port", "proxy_port",
                    "template_id", "unit_content", "settings", "created_at", "enabled"})},
      {"app_hosts", Set({"id", "container_id", "app_name", "hostname", "socket_path", "cert_path", "ssl_cert",
                         "ssl_key", "created_at"})},
      {"app_templates",
       Set({"id", "name", "description", "unit_template", "default_port", "created_at", "type", "build_command"})},
      {"app_sources",
       Set({"id", "app_id", "type", "git_url", "git_ref", "commit_sha", "artifact_path", "uploaded_at"})},
      {"images", Set({"image_id", "fingerprint", "remote", "alias", "description", "suggested_volumes", "inspected_at",
                      "created_at"})},
      {"schema_version", Set({"version"})},
  };
  Install in;
  StartFromFresh(in);
  auto c = in.Open();
  // sqlite_sequence is SQLite's own table for AUTOINCREMENT counters, not part of the schema.
  auto tables = c->Select<std::string>(
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence' ORDER BY name");
  ASSERT_TRUE(tables);
  std::set<std::string> want_tables;
  for (const auto& [t, _] : want) want_tables.insert(t);
  EXPECT_EQ(std::set<std::string>(tables->begin(), tables->end()), want_tables);
  for (const auto& [table, cols] : want) {
    auto got = c->Select<std::string>("SELECT name FROM pragma_table_info(?)", table);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::set<std::string>(got->begin(), got->end()), cols) << table;
  }
  // Indexes SQLite makes for UNIQUE and PRIMARY KEY constraints are named sqlite_autoindex_ and
  // left out; the rest must match the named list exactly.
  auto indexes = c->Select<std::string>(
      "SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_autoindex_%'");
  ASSERT_TRUE(indexes);
  EXPECT_EQ(std::set<std::string>(indexes->begin(), indexes->end()), Set({"mail_sent_sent_at_idx",
                                                                          "syslog_server_id_idx",
                                                                          "syslog_severity_idx",
                                                                          "syslog_subsystem_idx",
                                                                          "syslog_time_idx",
                                                                          "pci_devices_server_idx",
                                                                          "vm_pci_vm_idx",
                                                                          "vm_tags_username_idx",
                                                                          "isos_server_idx",
                                                                          "isos_owner_idx",
                                                                          "isos_task_id_idx",
                                                                          "iso_quotas_username_idx",
                                                                          "backup_metrics_server_idx",
                                                                          "backup_metrics_server_time_idx",
                                                                          "backup_metrics_time_idx",
                                                                          "backup_metrics_owner_idx",
                                                                          "backup_manifests_owner_idx",
                                                                          "backup_manifests_vm_idx",
                                                                          "backup_manifests_created_idx",
                                                                          "idx_logs_vmaction_task_id",
                                                                          "tasks_vm_status_idx",
                                                                          "container_volumes_container_idx",
                                                                          "container_volumes_incus_volume_idx",
                                                                          "backups_filename_idx",
                                                                          "logs_vmaction_object_date_idx"}));
  EXPECT_EQ(*c->Get<int>("SELECT version FROM schema_version"), 12);
  // Exactly one version row, holding 12.
  EXPECT_EQ(*c->Get<int>("SELECT COUNT(*) FROM schema_version"), 1);
}

// A row with a value in every column, written by plain SQL: integers where
// the declared type is numeric, text elsewhere.
void InsertFullRow(db::Conn& c, const std::string& table, std::map<std::string, db::Value> fixed = {}) {
  // Column names and declared types, in table order, drive both the column list and the value
  // chosen for each column.
  auto cols = c.Query("SELECT name, type FROM pragma_table_info(?)", table);
  ASSERT_TRUE(cols);
  std::vector<std::string> names, marks;
  db::Args args;
  for (const auto& row : cols->rows) {
    std::string name = row[0].Text(), type = row[1].Text();
    // Names are double-quoted so a column named by an SQL keyword, such as reset_pw's table, can
    // be listed.
    names.push_back("\"" + name + "\"");
    marks.emplace_back("?");
    // A fixed value wins; otherwise a declared type containing INT (INTEGER, BIGINT) or equal to
    // BOOLEAN gets 7, REAL gets 2.5, and any other type gets 'v_' plus the column name, such as
    // v_username.
    if (auto it = fixed.find(name); it != fixed.end())
      args.push_back(it->second);
    else if (type.find("INT") != std::string::npos || type == "BOOLEAN")
      args.emplace_back(7);
    else if (type == "REAL")
      args.emplace_back(2.5);
    else
      args.emplace_back("v_" + name);
  }
  // One INSERT with a placeholder per column, for example INSERT INTO vm ("id", ...) VALUES (?,
  // ...).
  auto r = c.ExecArgs(
      fmt::format("INSERT INTO {} ({}) VALUES ({})", table, fmt::join(names, ", "), fmt::join(marks, ", ")), args);
  ASSERT_TRUE(r) << table << ": " << r.error().message();
}

// Every field that has a column came from the row.
template <db::Record T>
void ExpectFilled(const T& record, std::set<std::string> unfilled = {}) {
  db::ForEachField<T>([&](const auto& f) {
    if (f.flags & db::kNoColumn || unfilled.contains(std::string(f.column))) return;
    EXPECT_FALSE(models::detail::Empty(record.*(f.member))) << f.column;
  });
}

template <db::Record T>
void ExpectWholeRowRead(db::Conn& c, const std::string& table, std::set<std::string> unfilled = {}) {
  SCOPED_TRACE(table);
  // SELECT * reads the row through T, so a column value T cannot take fails the read.
  auto r = c.Get<T>(fmt::format("SELECT * FROM {}", table));
  ASSERT_TRUE(r) << r.error().message();
  ExpectFilled(*r, unfilled);
}

// Each row type must read every column of a row written by plain SQL, leaving no field empty.
TEST(SchemaTest, EveryRowTypeReadsAFullRowWrittenByRawSQL) {
  Install in;
  StartFromFresh(in);
  auto c = in.Open();
  // users is emptied first so the read below meets only the row written here, not the admin of the
  // first start.
  ASSERT_TRUE(c->Exec("DELETE FROM users"));
  InsertFullRow(*c, "users", {{"billing_profile_id", 1}});  // the default profile
  for (const char* t : {"session", "vm", "nodes", "tasks", "vm_disks", "isos", "plans", "pci_devices"})
    InsertFullRow(*c, t);
  // Every integer column gets 7, so pci_devices has id 7 and vm_pci's pci_device_id of 7 points at
  // it; reseller_id 7 likewise points at the user whose id is 7.
  InsertFullRow(*c, "vm_pci", {{"pci_device_id", 7}});
  InsertFullRow(*c, "image_registries", {{"reseller_id", 7}});
  // BIGINT and friends are INTEGER in SQLite; a nullable plan limit holds a value here.
  ExpectWholeRowRead<models::User>(*c, "users");
  ExpectWholeRowRead<models::Session>(*c, "session");
  ExpectWholeRowRead<models::VM>(*c, "vm");
  ExpectWholeRowRead<models::Node>(*c, "nodes");
  ExpectWholeRowRead<models::Task>(*c, "tasks");
  ExpectWholeRowRead<models::VMDisk>(*c, "vm_disks");
  ExpectWholeRowRead<models::ISO>(*c, "isos");
  ExpectWholeRowRead<models::Plan>(*c, "plans");
  // allocated_vm is filled only by the listing that joins vm_pci.
  ExpectWholeRowRead<models::PCIDevice>(*c, "pci_devices", {"allocated_vm"});
  ExpectWholeRowRead<models::ImageRegistry>(*c, "image_registries");

  // The allocation row type reads a join, so it is filled from vm_pci and pci_devices together.
  auto alloc = c->Get<models::VMPCIAllocation>(
      "SELECT vp.id, vp.vm, vp.pci_device_id, vp.created, pd.pci_address, pd.vendor_id, pd.device_id, "
      "pd.description, pd.iommu_group FROM vm_pci vp JOIN pci_devices pd ON pd.id = vp.pci_device_id");
  ASSERT_TRUE(alloc) << alloc.error().message();
  ExpectFilled(*alloc);

  // A column the row type lacks never fails a whole-row read.
  ASSERT_TRUE(c->Exec("ALTER TABLE vm ADD COLUMN added_later TEXT NOT NULL DEFAULT 'x'"));
  ExpectWholeRowRead<models::VM>(*c, "vm");
}

// Which deletions cascade, which leave other rows alone and which set a reference to NULL.
TEST(SchemaTest, ForeignKeysAndCascades) {
  Install in;
  StartFromFresh(in);
  auto c = in.Open();
  for (const char* sql : {
           "INSERT INTO users (id, username) VALUES (10, 'carol')",
           "INSERT INTO nodes (id, hostname) VALUES (20, 'n1')",
           "INSERT INTO vm (id, username) VALUES (30, 'vm1')",
           // No vm row has id 99: containers are independent of vm.
           "INSERT INTO containers (container_id, node_id, user_id, name) VALUES (99, 20, 10, 'c1')",
           "INSERT INTO container_volumes (container_id, name, container_path, incus_volume) VALUES (99, 'data', "
           "'/data', 'vol1')",
           "INSERT INTO apps (container_id, name, service_name, port, proxy_port) VALUES (99, 'web', 'web', 80, 8080)",
           "INSERT INTO app_hosts (container_id, app_name, hostname) VALUES (99, 'web', 'web.test')",
           "INSERT INTO pci_devices (id, node, pci_address, vendor_id, device_id, description) VALUES (5, 'n1', "
           "'0000:01:00.0', '10de', '1eb8', 'gpu')",
           "INSERT INTO vm_pci (vm, pci_device_id) VALUES ('vm1', 5)",
           "INSERT INTO image_registries (reseller_id, name, url) VALUES (10, 'hub', 'https://r.test')",
           "INSERT INTO billing_profiles (id, name, user_id) VALUES (40, 'carol', 10)",
           "INSERT INTO billing_usage (user_id, billing_period, resource_type) VALUES (10, '2026-12', 'vm_hourly')",
           "INSERT INTO billing_line_items (user_id, billing_period, resource_id, resource_type, description) VALUES "
           "(10, '2026-12', 1, 'vm_hourly', 'x')",
       })
    ASSERT_TRUE(c->Exec(sql)) << sql;

  // Deleting vm 30 leaves container 99 in place.
  ASSERT_TRUE(c->Exec("DELETE FROM vm WHERE id = 30"));
  EXPECT_EQ(*c->Get<int>("SELECT COUNT(*) FROM containers"), 1) << "deleting a vm leaves containers alone";

  // vm_pci rows go with their PCI device.
  ASSERT_TRUE(c->Exec("DELETE FROM pci_devices WHERE id = 5"));
  EXPECT_EQ(*c->Get<int>("SELECT COUNT(*) FROM vm_pci"), 0);

  // A container's volumes, apps and app hosts go with it.
  ASSERT_TRUE(c->Exec("DELETE FROM containers WHERE container_id = 99"));
  for (const char* t : {"container_volumes", "apps", "app_hosts"})
    EXPECT_EQ(*c->Get<int>(fmt::format("SELECT COUNT(*) FROM {}", t)), 0) << t;

  ASSERT_TRUE(c->Exec("INSERT INTO containers (container_id, node_id, user_id, name) VALUES (100, 20, 10, 'c2')"));
  // Deleting user 10 removes container 100, the registry and the billing rows, while billing
  // profile 40 stays with user_id set to NULL.
  ASSERT_TRUE(c->Exec("DELETE FROM users WHERE id = 10"));
  for (const char* t : {"containers", "image_registries", "billing_usage", "billing_line_items"})
    EXPECT_EQ(*c->Get<int>(fmt::format("SELECT COUNT(*) FROM {}", t)), 0) << t;
  EXPECT_TRUE((*c->Query("SELECT user_id FROM billing_profiles WHERE id = 40")).rows[0][0].IsNull());
}

// A database at version 6 still has containers tied to vm; the rebuild keeps
// every container id and the rows that refer to them, and the rebuilt table
// is the one they refer to afterwards.
TEST(SchemaTest, ChildRowsSurviveTheContainersRebuild) {
  // Version 6 database: schema, one every-start pass and a version row of 6, then two containers
  // whose ids match vm rows 7 and 8.
  Install in;
  {
    auto c = in.Open();
    ASSERT_TRUE(InstallSchema(*c, kSchemaFile));
    RunMigrations(*c);
    ASSERT_TRUE(c->Exec("CREATE TABLE schema_version (version INTEGER NOT NULL DEFAULT 1)"));
    ASSERT_TRUE(c->Exec("INSERT INTO schema_version (version) VALUES (6)"));
    for (const char* sql : {
             "INSERT INTO users (id, username) VALUES (1, 'admin')",
             "INSERT INTO nodes (id, hostname) VALUES (1, 'n1')",
             "INSERT INTO vm (id, username) VALUES (7, 'ct7'), (8, 'ct8')",
             "INSERT INTO containers (container_id, node_id, user_id, name) VALUES (7, 1, 1, 'a'), (8, 1, 1, 'b')",
             "INSERT INTO apps (container_id, name, service_name, port, proxy_port) VALUES (7, 'web', 'web', 80, 9000)",
             "INSERT INTO app_hosts (container_id, app_name, hostname) VALUES (8, 'api', 'api.test')",
         })
      ASSERT_TRUE(c->Exec(sql)) << sql;
    auto sql = c->Get<std::string>("SELECT sql FROM sqlite_master WHERE name = 'containers'");
    // Precondition: containers still refers to vm before the start.
    ASSERT_NE(sql->find("REFERENCES vm"), std::string::npos);
  }
  // The full start runs the containers rebuild among the numbered steps after 6.
  auto o = in.Run();
  ASSERT_TRUE(o.status) << o.status.error().message();
  auto c = in.Open();
  EXPECT_EQ(c->Get<std::string>("SELECT sql FROM sqlite_master WHERE name = 'containers'")->find("REFERENCES vm"),
            std::string::npos);
  EXPECT_EQ(*c->Select<int>("SELECT container_id FROM containers ORDER BY 1"), (std::vector<int>{7, 8}));
  EXPECT_EQ(*c->Get<int>("SELECT container_id FROM apps"), 7);
  EXPECT_EQ(*c->Get<int>("SELECT container_id FROM app_hosts"), 8);
  // No dangling reference anywhere and foreign keys on again; the log mentions no violation.
  EXPECT_TRUE(c->Query("PRAGMA foreign_key_check")->rows.empty());
  EXPECT_EQ(*c->Get<int>("PRAGMA foreign_keys"), 1);
  for (const auto& line : o.log) EXPECT_EQ(line.find("violation"), std::string::npos) << line;

  // With the vm reference gone, deleting every vm leaves both containers.
  ASSERT_TRUE(c->Exec("DELETE FROM vm"));
  EXPECT_EQ(*c->Get<int>("SELECT COUNT(*) FROM containers"), 2);
  ASSERT_TRUE(c->Exec("DELETE FROM containers WHERE container_id = 7"));
  EXPECT_EQ(*c->Get<int>("SELECT COUNT(*) FROM apps"), 0) << "apps refer to the rebuilt table";
  // New containers take ids after the kept ones.
  ASSERT_TRUE(c->Exec("INSERT INTO containers (node_id, user_id, name) VALUES (1, 1, 'c')"));
  // ids 7 and 8 were kept, so the next one is 9.
  EXPECT_EQ(*c->Get<int>("SELECT MAX(container_id) FROM containers"), 9);
}

}  // namespace
}  // namespace dbupdate::testing
