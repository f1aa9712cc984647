// The every-start migrations. Each step tests what exists or uses an
// IF [NOT] EXISTS form, so running the list on an up-to-date database
// changes nothing but the seeded prices' updated_at. No failure stops the
// list: a step's failure is ignored or logged and the next step runs.
#include <cctype>
#include <map>

#include "panel/services/dbupdate/dbupdate.h"
#include "panel/services/dbupdate/tables.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace dbupdate {
namespace {

// Discards the result, so a failed statement stops nothing.
void Try(db::Conn& conn, std::string_view sql) { (void)conn.Exec(sql); }

void Add(db::Conn& conn, std::string_view table, std::string_view column, std::string_view definition) {
  (void)AddColumnIfMissing(conn, table, column, definition);
}

// Mirrors the billing_default_prices columns that the seed writes.
struct Price {
  const char* resource_type;
  double unit_price, included_units, unit_overage_price;
};
// Every price has zero included units. The seed's upsert never rewrites included_units, so a
// stored value there survives each start.
constexpr Price kDefaultPrices[] = {
    {"vm_hourly", 0.01, 0, 0.01},   {"vm_monthly", 5, 0, 5},          {"container_hourly", 0.002, 0, 0.002},
    {"container_monthly", 1, 0, 1}, {"storage_gb", 0.1, 0, 0.1},      {"bandwidth_gb", 0.05, 0, 0.05},
    {"ip_monthly", 1, 0, 1},        {"postgres_db_monthly", 3, 0, 3},
};

// Each start issues DROP TABLE IF EXISTS for every name here.
constexpr const char* kLegacyTables[] = {"paas_schema_migrations", "paas_nginx_hosts",   "paas_databases",
                                         "paas_postgres_nodes",    "paas_apps",          "paas_containers",
                                         "paas_templates",         "paas_template_vars", "paas_app_sources"};

// The servers text with every all-digit item replaced by the host name of
// the node with that id (dropped when there is none); nothing when no id
// was replaced.
std::optional<std::string> RewriteServers(const std::string& servers, const std::map<std::string, std::string>& names) {
  // Items are trimmed and empty ones dropped. With nodes {1: node-a}, "1, web2, 3" becomes
  // "node-a,web2", because 3 has no node. "web2" alone gives nothing, since no id was replaced.
  if (servers.empty()) return std::nullopt;
  std::vector<std::string> kept;
  bool changed = false;
  for (const auto& raw : base::Split(servers, ",")) {
    std::string item = base::Trim(raw);
    if (item.empty()) continue;
    bool digits = true;
    // "-1" or "1a" is not all digits and is kept as it stands.
    for (char c : item) digits = digits && c >= '0' && c <= '9';
    if (digits) {
      changed = true;
      // The map is keyed by the decimal text of the id, so "007" finds no node 7 and is dropped.
      if (auto it = names.find(item); it != names.end()) kept.push_back(it->second);
      continue;
    }
    kept.push_back(item);
  }
  // A list with no ids is left untouched, even where trimming would have changed its text.
  if (!changed) return std::nullopt;
  return base::Join(kept, ",");
}

void RewritePools(db::Conn& conn, const std::map<std::string, std::string>& names, const char* table,
                  const char* label) {
  // A pool whose servers column is NULL is skipped on its own; the others
  // are still rewritten.
  auto rows = conn.Query(fmt::format("SELECT id, servers FROM {}", table));
  if (!rows) {
    base::Logf("DBUpdate: Failed to get {}s for migration: {}", label, rows.error().message());
    return;
  }
  for (const auto& row : rows->rows) {
    if (row[1].IsNull()) continue;
    int64_t id = 0;
    std::string servers;
    // A row whose cells do not convert is skipped without a log line.
    if (!db::ConvertCell(row[0], id) || !db::ConvertCell(row[1], servers)) continue;
    auto rewritten = RewriteServers(servers, names);
    if (!rewritten) continue;
    // Each pool is updated on its own, so one failed update does not stop the others.
    if (auto r = conn.Exec(fmt::format("UPDATE {} SET servers = ? WHERE id = ?", table), *rewritten, id); !r) {
      base::Logf("DBUpdate: Failed to update {} {}: {}", label, id, r.error().message());
      continue;
    }
    base::Logf("DBUpdate: Migrated {} {} servers: {} -> {}", label, id, servers, *rewritten);
  }
}

using Clock = base::Clock;

// The same columns as numbered step 2; both paths go through AddColumnIfMissing.
void NodeClusterColumns(db::Conn& c, const Clock&) {
  Add(c, "nodes", "incus_cluster_name", "TEXT NOT NULL DEFAULT ''");
  Add(c, "nodes", "incus_cluster_member", "BOOLEAN NOT NULL DEFAULT FALSE");
  base::Logf("DBUpdate: Migrated node roles and Incus clustering columns");
}

void DropLegacyTables(db::Conn& c, const Clock&) {
  for (const char* t : kLegacyTables) Try(c, fmt::format("DROP TABLE IF EXISTS {}", t));
}

void RetireLegacyContainers(db::Conn& c, const Clock&) {
  // An owner column marks the old containers shape. The step does nothing when that column is
  // absent or the lookup fails.
  auto has_owner = c.Get<bool>("SELECT EXISTS(SELECT 1 FROM pragma_table_info('containers') WHERE name='owner')");
  if (!has_owner || !*has_owner) return;
  // The old copy from an earlier start is dropped first, so the rename cannot collide with it.
  Try(c, "DROP TABLE IF EXISTS containers_legacy");
  // Tables that refer to containers must keep referring to the new table of
  // that name, not follow the old one into containers_legacy: a rename
  // rewrites their references unless both switches below say otherwise.
  Try(c, "PRAGMA foreign_keys = OFF");
  Try(c, "PRAGMA legacy_alter_table = ON");
  Try(c, "ALTER TABLE containers RENAME TO containers_legacy");
  Try(c, "PRAGMA legacy_alter_table = OFF");
  Try(c, "PRAGMA foreign_keys = ON");
}

// Must follow RetireLegacyContainers: once the old table has been renamed away, this creates
// containers afresh.
void CreateContainers(db::Conn& c, const Clock&) { Try(c, tables::kContainers); }

// These tables must exist before AppColumns adds to them.
void CreateAppTables(db::Conn& c, const Clock&) {
  for (const char* sql : {tables::kApps, tables::kPostgresNodes, tables::kAppDatabases, tables::kAppSchemaMigrations,
                          tables::kAppHosts, tables::kAppTemplates, tables::kIncusClusterMembers})
    Try(c, sql);
}

void AppColumns(db::Conn& c, const Clock&) {
  Add(c, "apps", "enabled", "BOOLEAN NOT NULL DEFAULT FALSE");
  Add(c, "apps", "template_id", "INTEGER NOT NULL DEFAULT 0");
  Add(c, "apps", "settings", "TEXT NOT NULL DEFAULT '{}'");
  Add(c, "containers", "incus_name", "TEXT NOT NULL DEFAULT ''");
  Add(c, "containers", "socket_dir", "TEXT NOT NULL DEFAULT ''");
  // The new column refers to vm rows and goes with them when a VM is deleted.
  Add(c, "app_databases", "vm_id", "INTEGER REFERENCES vm(id) ON DELETE CASCADE");
  Add(c, "app_databases", "kind", "TEXT NOT NULL DEFAULT 'postgres'");
  // What the application builder needs of a template: its kind of build and
  // the command run after the source is in place.
  Add(c, "app_templates", "type", "TEXT NOT NULL DEFAULT ''");
  Add(c, "app_templates", "build_command", "TEXT NOT NULL DEFAULT ''");
}

// Must precede the default profile, the prices and the users column that refers to
// billing_profiles.
void CreateBillingTables(db::Conn& c, const Clock&) {
  for (const char* sql : {tables::kBillingProfiles, tables::kBillingDefaultPrices, tables::kBillingResourcePrices,
                          tables::kBillingUsage, tables::kBillingLineItems})
    Try(c, sql);
}

void DefaultBillingProfile(db::Conn& c, const Clock&) {
  // Inserts only while no profile has a NULL user_id, so later starts add nothing.
  auto r = c.Exec(
      "INSERT INTO billing_profiles (name, user_id, billing_cycle, currency, status) "
      "SELECT 'Default', NULL, 'monthly', 'USD', 'active' "
      "WHERE NOT EXISTS (SELECT 1 FROM billing_profiles WHERE user_id IS NULL)");
  if (!r) base::Logf("DBUpdate: create default billing profile: {}", r.error().message());
}

void SeedDefaultPrices(db::Conn& c, const Clock& clock) {
  for (const auto& p : kDefaultPrices) {
    // The conflict target is resource_type. A stored row gets its unit and overage prices reset to
    // these values on every start.
    auto r = c.Exec(
        "INSERT INTO billing_default_prices (resource_type, unit_price, included_units, unit_overage_price, "
        "updated_at) VALUES (?, ?, ?, ?, ?) ON CONFLICT(resource_type) DO UPDATE SET "
        "unit_price = excluded.unit_price, unit_overage_price = excluded.unit_overage_price, "
        "updated_at = excluded.updated_at",
        p.resource_type, p.unit_price, p.included_units, p.unit_overage_price, clock());
    if (!r) base::Logf("DBUpdate: seed default price {}: {}", p.resource_type, r.error().message());
  }
}

void UserBillingProfile(db::Conn& c, const Clock&) {
  // Called directly rather than through Add so that a failure is logged. The closing line is
  // logged either way.
  if (auto s = AddColumnIfMissing(c, "users", "billing_profile_id",
                                  "INTEGER REFERENCES billing_profiles(id) ON DELETE SET NULL");
      !s)
    base::Logf("DBUpdate: add billing_profile_id column: {}", s.error().message());
  base::Logf("DBUpdate: Migrated billing profiles");
}

void ResellersBecomeUsers(db::Conn& c, const Clock&) {
  // The missing column is the guard. Because this step adds it, the rest runs once, unless the
  // lookup fails.
  auto n = c.Get<int>("SELECT COUNT(*) FROM pragma_table_info('users') WHERE name='can_create_resources'");
  if (!n || *n != 0) return;
  // Must come before the permissions update below: former resellers become level 'user' first and
  // can then match its filter.
  if (auto r = c.Exec("UPDATE users SET level='user' WHERE level='reseller'"); !r)
    base::Logf("DBUpdate: rename reseller to user: {}", r.error().message());
  // If this add fails, the guard stays open and the whole step runs again on the next start.
  if (auto r = c.Exec("ALTER TABLE users ADD COLUMN can_create_resources BOOLEAN NOT NULL DEFAULT FALSE"); !r)
    base::Logf("DBUpdate: add can_create_resources: {}", r.error().message());
  // Sets the flag for every 'user' whose permissions text contains create_vm anywhere.
  if (auto r = c.Exec("UPDATE users SET can_create_resources=1 WHERE level='user' AND permissions LIKE '%create_vm%'");
      !r)
    base::Logf("DBUpdate: migrate can_create_resources: {}", r.error().message());
  base::Logf("DBUpdate: Migrated reseller \u2192 user, added can_create_resources");
}

void TemplateVerification(db::Conn& c, const Clock&) {
  Add(c, "template_status", "verified_at", "INTEGER");
  Add(c, "template_status", "verified_by", "TEXT");
  Add(c, "template_status", "verified_ok", "BOOLEAN");
  base::Logf("DBUpdate: Migrated template_status verification columns");
}

void CreateMailSent(db::Conn& c, const Clock&) {
  Try(c, tables::kMailSent);
  Try(c, "CREATE INDEX IF NOT EXISTS mail_sent_sent_at_idx ON mail_sent(sent_at)");
}

void CreateSyslog(db::Conn& c, const Clock&) {
  Try(c, tables::kSyslog);
  Try(c, "CREATE INDEX IF NOT EXISTS syslog_server_id_idx ON syslog(server_id)");
  Try(c, "CREATE INDEX IF NOT EXISTS syslog_severity_idx ON syslog(severity)");
  Try(c, "CREATE INDEX IF NOT EXISTS syslog_subsystem_idx ON syslog(subsystem)");
  Try(c, "CREATE INDEX IF NOT EXISTS syslog_time_idx ON syslog(\"time\" DESC)");
}

void CpuAndIsoColumns(db::Conn& c, const Clock&) {
  Add(c, "nodes", "cpu_manufacturer", "VARCHAR(40) NOT NULL DEFAULT ''");
  Add(c, "nodes", "cpu_model", "VARCHAR(80) NOT NULL DEFAULT ''");
  Add(c, "vm", "kvm_enabled", "SMALLINT NOT NULL DEFAULT 0");
  Add(c, "nodes", "iso_path", "VARCHAR(255) NOT NULL DEFAULT '/var/lib/tavrinx/iso'");
}

void CreateIsos(db::Conn& c, const Clock&) {
  Try(c, tables::kIsos);
  Try(c, "CREATE INDEX IF NOT EXISTS isos_server_idx ON isos(node)");
  Try(c, "CREATE INDEX IF NOT EXISTS isos_owner_idx ON isos(owner)");
  Try(c, "CREATE INDEX IF NOT EXISTS isos_task_id_idx ON isos(task_id)");
}

void CreateIsoQuotas(db::Conn& c, const Clock&) {
  Try(c, tables::kIsoQuotas);
  Try(c, "CREATE INDEX IF NOT EXISTS iso_quotas_username_idx ON iso_quotas(username)");
}

void TaskScriptColumns(db::Conn& c, const Clock&) {
  // Adds the tasks.cmd column that ForgetPasswordsInTaskScripts later clears.
  Add(c, "tasks", "cmd", "TEXT DEFAULT NULL");
  Add(c, "tasks", "blocker", "VARCHAR(64) DEFAULT NULL");
  Add(c, "tasks", "block_pct", "INTEGER DEFAULT 0");
  Add(c, "nodes", "stats_token", "VARCHAR(64) NOT NULL DEFAULT ''");
}

// Runs on every start but rewrites only pools that still hold all-digit items.
void PoolServers(db::Conn& c, const Clock&) { MigrateIPPoolServersToHostnames(c); }

void CreatePci(db::Conn& c, const Clock&) {
  Try(c, tables::kPciDevices);
  Try(c, "CREATE INDEX IF NOT EXISTS pci_devices_server_idx ON pci_devices(node)");
  Try(c, tables::kVmPci);
  Try(c, "CREATE INDEX IF NOT EXISTS vm_pci_vm_idx ON vm_pci(vm)");
}

void BackupAndSessionColumns(db::Conn& c, const Clock&) {
  Add(c, "tasks", "vars", "TEXT DEFAULT NULL");
  Add(c, "backups", "size", "BIGINT NOT NULL DEFAULT 0");
  Add(c, "nodes", "archive_path_valid", "SMALLINT NOT NULL DEFAULT 0");
  Add(c, "nodes", "s3_configured", "SMALLINT NOT NULL DEFAULT 0");
  Add(c, "backups", "expired_at", "INTEGER NOT NULL DEFAULT 0");
  Add(c, "vm", "backup_retention", "INTEGER NOT NULL DEFAULT 30");
  Add(c, "nodes", "backup_full_interval", "INTEGER NOT NULL DEFAULT 15");
  Add(c, "users", "theme", "VARCHAR(20) NOT NULL DEFAULT ''");
  Add(c, "users", "session_security", "VARCHAR(10) NOT NULL DEFAULT ''");
  Add(c, "session", "fingerprint", "VARCHAR(64) NOT NULL DEFAULT ''");
}

void CreateBackupMetrics(db::Conn& c, const Clock&) {
  Try(c, tables::kBackupMetrics);
  Try(c, "CREATE INDEX IF NOT EXISTS backup_metrics_server_idx ON backup_metrics(server)");
  Try(c, "CREATE INDEX IF NOT EXISTS backup_metrics_server_time_idx ON backup_metrics(server, \"time\" DESC)");
  Try(c, "CREATE INDEX IF NOT EXISTS backup_metrics_time_idx ON backup_metrics(\"time\" DESC)");
  Try(c, "CREATE INDEX IF NOT EXISTS backup_metrics_owner_idx ON backup_metrics(owner)");
}

void BackendColumns(db::Conn& c, const Clock&) {
  Add(c, "nodes", "backup_backend", "VARCHAR(20) NOT NULL DEFAULT 's3'");
  Add(c, "nodes", "cas_endpoint", "VARCHAR(255) NOT NULL DEFAULT ''");
  // Numbered step 5 indexes tasks(vm, status). This list runs before the numbered steps, so the
  // column exists by then.
  Add(c, "tasks", "vm", "VARCHAR(255) NOT NULL DEFAULT ''");
  Add(c, "nodes", "ssh_host_key", "VARCHAR(255) NOT NULL DEFAULT ''");
}

void CreateManifestsAndHostKeys(db::Conn& c, const Clock&) {
  Try(c, tables::kBackupManifests);
  Try(c, "CREATE INDEX IF NOT EXISTS backup_manifests_owner_idx ON backup_manifests(owner)");
  Try(c, "CREATE INDEX IF NOT EXISTS backup_manifests_vm_idx ON backup_manifests(vm)");
  Try(c, "CREATE INDEX IF NOT EXISTS backup_manifests_created_idx ON backup_manifests(created DESC)");
  Try(c, tables::kSshHostKeys);
}

void ThrottleAndBootColumns(db::Conn& c, const Clock&) {
  Add(c, "vm", "description", "TEXT NOT NULL DEFAULT ''");
  Add(c, "nodes", "incoming_unmetered", "BOOLEAN NOT NULL DEFAULT FALSE");
  Add(c, "vm", "bw_throttle_speed_mbps", "INTEGER");
  Add(c, "nodes", "bw_throttle_speed_mbps", "INTEGER");
  Add(c, "plans", "bw_throttle_enabled", "BOOLEAN NOT NULL DEFAULT FALSE");
  Add(c, "plans", "bw_throttle_speed_mbps", "INTEGER");
  Add(c, "plans", "bw_limit_mbps", "INTEGER");
  Add(c, "plans", "bw_limit_bytes", "BIGINT");
  Add(c, "vm", "boot_mode", "VARCHAR(16) NOT NULL DEFAULT 'auto'");
  Add(c, "vm", "kernel_path", "TEXT NOT NULL DEFAULT ''");
  Add(c, "vm", "initrd_path", "TEXT NOT NULL DEFAULT ''");
  Add(c, "vm", "cmdline", "TEXT NOT NULL DEFAULT ''");
}

void VmActionTaskId(db::Conn& c, const Clock&) {
  Add(c, "logs_vmaction", "task_id", "INTEGER");
  // A partial index: rows with a NULL task_id are left out of it.
  Try(c, "CREATE INDEX IF NOT EXISTS idx_logs_vmaction_task_id ON logs_vmaction(task_id) WHERE task_id IS NOT NULL");
}

void CreateVmTags(db::Conn& c, const Clock&) {
  Try(c, tables::kVmTags);
  Try(c, "CREATE INDEX IF NOT EXISTS vm_tags_username_idx ON vm_tags(username)");
}

void RemoveRetiredSchema(db::Conn& c, const Clock&) {
  struct Retired {
    const char* table;
    const char* column;
  } retired[] = {{"vm", "sev_measurement"},
                 {"nodes", "firecracker_available"},
                 {"nodes", "sev_capable"},
                 {"nodes", "sev_es_enabled"}};
  // SQLite's DROP COLUMN has no IF EXISTS form, so each column is checked before it is dropped.
  for (const auto& r : retired)
    if (ColumnExists(c, r.table, r.column)) Try(c, fmt::format("ALTER TABLE {} DROP COLUMN {}", r.table, r.column));
  Try(c, "DROP TABLE IF EXISTS vm_encryption");
}

// The backup catalogue sync looks a row up by file name for every object it
// lists; without an index each lookup scans the whole table.
void BackupFilenameIndex(db::Conn& c, const Clock&) {
  Try(c, "CREATE INDEX IF NOT EXISTS backups_filename_idx ON backups(filename)");
}

// The VM list reads each VM's newest audit row, and a VM's audit-log page
// filters by object and date; without this index both scan the whole log.
void VmActionObjectIndex(db::Conn& c, const Clock&) {
  Try(c, "CREATE INDEX IF NOT EXISTS logs_vmaction_object_date_idx ON logs_vmaction(object, date, id)");
}

void BackfillIncusName(db::Conn& c, const Clock&) {
  // Runs after AppColumns has added incus_name with '' as its default. A name already set is never
  // overwritten.
  auto r = c.Exec("UPDATE containers SET incus_name = name WHERE incus_name = '' AND name != ''");
  if (r && r->rows_affected > 0)
    base::Logf("DBUpdate: Backfilled incus_name for {} existing containers", r->rows_affected);
}

// Start scripts once carried the VM's root and VNC passwords in their text,
// kept with the task for ever. A finished task's script is never read
// again, so one that sets either password is dropped; a task still to run
// keeps its script until it has ended and the next start comes.
void ForgetPasswordsInTaskScripts(db::Conn& c, const Clock&) {
  // instr tests for the two markers as plain substrings. Tasks with finished = 0 are not touched.
  auto r = c.Exec(
      "UPDATE tasks SET cmd = NULL WHERE finished != 0 AND cmd IS NOT NULL "
      "AND (instr(cmd, 'password.txt') > 0 OR instr(cmd, 'set_password') > 0)");
  if (!r)
    base::Logf("DBUpdate: forget passwords in task scripts: {}", r.error().message());
  else if (r->rows_affected > 0)
    base::Logf("DBUpdate: Dropped the scripts of {} finished VM tasks", r->rows_affected);
}

// Order matters: the containers table is retired before it is recreated, tables are created before
// their columns are added, and the billing tables come before the rows and references to them.
// MigrationSteps hands out this same array.
constexpr MigrationStep kSteps[] = {
    {"node clustering columns", NodeClusterColumns},
    {"drop legacy tables", DropLegacyTables},
    {"retire legacy containers", RetireLegacyContainers},
    {"create containers", CreateContainers},
    {"create application tables", CreateAppTables},
    {"application columns", AppColumns},
    {"create billing tables", CreateBillingTables},
    {"default billing profile", DefaultBillingProfile},
    {"seed default prices", SeedDefaultPrices},
    {"user billing profile", UserBillingProfile},
    {"resellers become users", ResellersBecomeUsers},
    {"template verification columns", TemplateVerification},
    {"create mail_sent", CreateMailSent},
    {"create syslog", CreateSyslog},
    {"cpu and iso columns", CpuAndIsoColumns},
    {"create isos", CreateIsos},
    {"create iso_quotas", CreateIsoQuotas},
    {"task script columns", TaskScriptColumns},
    {"pool servers to host names", PoolServers},
    {"create pci tables", CreatePci},
    {"backup and session columns", BackupAndSessionColumns},
    {"create backup_metrics", CreateBackupMetrics},
    {"backend columns", BackendColumns},
    {"create manifests and host keys", CreateManifestsAndHostKeys},
    {"throttle and boot columns", ThrottleAndBootColumns},
    {"vm action task id", VmActionTaskId},
    {"create vm_tags", CreateVmTags},
    {"remove retired schema", RemoveRetiredSchema},
    {"backup file name index", BackupFilenameIndex},
    {"backfill incus_name", BackfillIncusName},
    {"vm action object index", VmActionObjectIndex},
    {"forget passwords in task scripts", ForgetPasswordsInTaskScripts},
};

}  // namespace

bool ColumnExists(db::Conn& conn, std::string_view table, std::string_view column) {
  auto rows = conn.Query(fmt::format("PRAGMA table_info({})", table));
  if (!rows) return false;
  std::string want = base::ToLower(column);
  for (const auto& row : rows->rows) {
    std::string name;
    // Cell 1 of each table_info row is the column name.
    if (row.size() < 2 || !db::ConvertCell(row[1], name)) continue;
    if (base::ToLower(name) == want) return true;
  }
  return false;
}

base::Status AddColumnIfMissing(db::Conn& conn, std::string_view table, std::string_view column,
                                std::string_view definition) {
  // Checking first is what makes repeated runs a no-op, since SQLite's ADD COLUMN has no IF NOT
  // EXISTS form.
  if (ColumnExists(conn, table, column)) return base::Ok();
  // The names and definition are formatted straight into the statement, not bound.
  auto r = conn.Exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition));
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

void MigrateIPPoolServersToHostnames(db::Conn& conn) {
  auto nodes = conn.Query("SELECT id, hostname FROM nodes");
  if (!nodes) {
    base::Logf("DBUpdate: Failed to get servers for IP pool migration: {}", nodes.error().message());
    return;
  }
  std::map<std::string, std::string> names;
  for (const auto& row : nodes->rows) {
    int64_t id = 0;
    std::string hostname;
    // A node whose id or host name does not convert, such as a NULL host name, is left out of the
    // map. Its id in a pool is then dropped.
    if (db::ConvertCell(row[0], id) && db::ConvertCell(row[1], hostname)) names[std::to_string(id)] = hostname;
  }
  // IPv4 and IPv6 pools are rewritten with the same map.
  RewritePools(conn, names, "ippools", "ippool");
  RewritePools(conn, names, "ipv6_pools", "ipv6_pool");
}

std::span<const MigrationStep> MigrationSteps() { return kSteps; }

void RunMigrations(db::Conn& conn, const base::Clock& clock) {
  // Steps run in array order, and a failing step never stops the ones after it.
  for (const auto& step : kSteps) step.run(conn, clock);
}

}  // namespace dbupdate
