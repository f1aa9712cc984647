// The numbered migrations: schema_version holds the version, and every step
// above it runs once, in order. A database that predates the version table
// is taken to be at version 3.
#include "panel/db/db.h"
#include "panel/services/dbupdate/dbupdate.h"
#include "panel/services/dbupdate/tables.h"
#include "pkg/base/log.h"

namespace dbupdate {
namespace {

// The status is discarded: a failed add neither stops its step nor keeps the version from being
// raised.
void AddColumn(db::Conn& c, std::string_view table, std::string_view column, std::string_view definition) {
  (void)AddColumnIfMissing(c, table, column, definition);
}

// Runs one numbered step. A version with no case does nothing and succeeds. Only step 7 can return
// a failure.
base::Status AutoStep(db::Conn& c, int version) {
  switch (version) {
    case 2:
      // The every-start list adds these same two node columns, so on most databases this finds
      // them present and changes nothing.
      AddColumn(c, "nodes", "incus_cluster_name", "TEXT NOT NULL DEFAULT ''");
      AddColumn(c, "nodes", "incus_cluster_member", "BOOLEAN NOT NULL DEFAULT FALSE");
      base::Logf("DBUpdate: Auto-migrated to version 2 (node roles and Incus clustering)");
      break;
    case 3:
      // A database found without schema_version is set to 3, so it never runs this step or step 2.
      AddColumn(c, "containers", "user_id", "INTEGER NOT NULL DEFAULT 0 REFERENCES users(id) ON DELETE CASCADE");
      base::Logf("DBUpdate: Auto-migrated to version 3 (containers.user_id)");
      break;
    case 4:
      AddColumn(c, "apps", "enabled", "BOOLEAN NOT NULL DEFAULT FALSE");
      base::Logf("DBUpdate: Auto-migrated to version 4 (apps.enabled)");
      break;
    case 5:
      (void)c.Exec("CREATE INDEX IF NOT EXISTS tasks_vm_status_idx ON tasks(vm, status)");
      base::Logf("DBUpdate: Auto-migrated to version 5 (tasks.vm, status index)");
      break;
    case 6:
      AddColumn(c, "ip_addresses", "route_status", "VARCHAR(24) NOT NULL DEFAULT 'unknown'");
      AddColumn(c, "ip_addresses", "route_node", "VARCHAR(255) NOT NULL DEFAULT ''");
      AddColumn(c, "ip_addresses", "route_checked_at", "INTEGER NOT NULL DEFAULT 0");
      AddColumn(c, "ip_addresses", "route_error", "TEXT NOT NULL DEFAULT ''");
      base::Logf("DBUpdate: Auto-migrated to version 6 (IP routing handshake status)");
      break;
    case 7:
      // On failure the caller returns before writing the version, so the next start runs every
      // step from the stored version again.
      if (auto s = MigrateContainersDropVMFK(c); !s) return base::Fail(s.error().Wrap("migrate containers drop vm FK"));
      base::Logf("DBUpdate: Auto-migrated to version 7 (containers are independent of vm)");
      break;
    case 8:
      for (const char* col : {"incus_client_cert", "incus_client_key", "incus_server_cert", "incus_server_key"})
        AddColumn(c, "nodes", col, "TEXT NOT NULL DEFAULT ''");
      AddColumn(c, "nodes", "incus_client_fingerprint", "VARCHAR(64) NOT NULL DEFAULT ''");
      AddColumn(c, "nodes", "incus_server_fingerprint", "VARCHAR(64) NOT NULL DEFAULT ''");
      AddColumn(c, "nodes", "incusd_last_seen", "INTEGER NOT NULL DEFAULT 0");
      base::Logf("DBUpdate: Auto-migrated to version 8 (vm incusd cert columns)");
      break;
    case 9:
      // Step 8 adds this same column; where it exists this is a no-op.
      AddColumn(c, "nodes", "incus_server_key", "TEXT NOT NULL DEFAULT ''");
      base::Logf("DBUpdate: Auto-migrated to version 9 (incus_server_key)");
      break;
    case 10:
      AddColumn(c, "containers", "image", "TEXT NOT NULL DEFAULT 'images:debian/13'");
      AddColumn(c, "containers", "auto_update", "INTEGER NOT NULL DEFAULT 0");
      AddColumn(c, "containers", "last_image_pull_at", "INTEGER");
      AddColumn(c, "containers", "last_image_pull_failed_at", "INTEGER");
      AddColumn(c, "containers", "image_fingerprint", "TEXT");
      base::Logf("DBUpdate: Auto-migrated to version 10 (containers.image + auto_update)");
      break;
    case 11:
      (void)c.Exec(tables::kImages);
      (void)c.Exec(tables::kContainerVolumes);
      (void)c.Exec("CREATE INDEX IF NOT EXISTS container_volumes_container_idx ON container_volumes(container_id)");
      (void)c.Exec("CREATE INDEX IF NOT EXISTS container_volumes_incus_volume_idx ON container_volumes(incus_volume)");
      base::Logf("DBUpdate: Auto-migrated to version 11 (container_volumes + images)");
      break;
    case 12:
      AddColumn(c, "nodes", "arch", "TEXT NOT NULL DEFAULT ''");
      base::Logf("DBUpdate: Auto-migrated to version 12 (nodes.arch)");
      break;
  }
  return base::Ok();
}

}  // namespace

// With no line feed, find gives npos and substr returns the whole text.
std::string_view FirstLine(std::string_view text) { return text.substr(0, text.find('\n')); }

base::Status RunAutoMigrations(db::Conn& c) {
  // A failed lookup counts as a missing table. The table is then created with a single row at
  // version 3.
  auto exists = c.Get<bool>("SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='schema_version')");
  if (!exists || !*exists) {
    base::Logf("DBUpdate: Initializing schema_version table (existing DB detected)");
    (void)c.Exec("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL DEFAULT 1)");
    (void)c.Exec("INSERT INTO schema_version (version) VALUES (3)");
  }
  // Only the first row is read.
  auto version = c.Get<int64_t>("SELECT version FROM schema_version LIMIT 1");
  if (!version) return base::Fail(version.error().Wrap("failed to read schema_version"));
  base::Logf("DBUpdate: Schema version: current={} target={}", *version, kSchemaVersion);
  // A stored version at or above the target, including one newer than this program, is left as it
  // is.
  if (*version >= kSchemaVersion) return base::Ok();

  // image_registries is created once, just before the first step above 10. From version 9 that is
  // before step 11; from version 11 it is before step 12.
  bool registries_ready = false;
  for (int step = static_cast<int>(*version) + 1; step <= kSchemaVersion; ++step) {
    // Between steps 10 and 11, whatever the starting version.
    if (step > 10 && !registries_ready) {
      (void)c.Exec(tables::kImageRegistries);
      base::Logf("DBUpdate: image_registries table ready");
      registries_ready = true;
    }
    // Stops at the first failing step, leaving schema_version at its old value.
    if (auto s = AutoStep(c, step); !s) return s;
  }
  (void)c.Exec("UPDATE schema_version SET version = ?", kSchemaVersion);
  base::Logf("DBUpdate: Schema version updated to {}", kSchemaVersion);
  return base::Ok();
}

base::Status MigrateContainersDropVMFK(db::Conn& c) {
  // With foreign keys on, SQLite's DROP TABLE first deletes every row, and that delete would
  // cascade or be refused through the tables that refer to containers.
  if (auto r = c.Exec("PRAGMA foreign_keys=OFF"); !r) return base::Fail(r.error().Wrap("disable foreign_keys"));
  auto sql = c.Get<std::string>("SELECT sql FROM sqlite_master WHERE type='table' AND name='containers'");
  // Nothing is rebuilt when the table's CREATE text has no vm reference, or when that text cannot
  // be read.
  if (!sql || sql->find("REFERENCES vm") == std::string::npos) {
    (void)c.Exec("PRAGMA foreign_keys=ON");
    return base::Ok();
  }
  // Only the eleven listed columns are copied into the new table.
  const std::string statements[] = {
      tables::kContainersNew,
      "INSERT INTO containers_new (container_id, node_id, user_id, name, status, ip_address, proxy_port, "
      "storage_pool, incus_name, socket_dir, created_at)\nSELECT container_id, node_id, user_id, name, status, "
      "ip_address, proxy_port, storage_pool, incus_name, socket_dir, created_at FROM containers",
      "DROP TABLE containers",
      "ALTER TABLE containers_new RENAME TO containers",
  };
  for (const auto& stmt : statements) {
    // Each error names its statement by the quoted first line; for the CREATE statement that is
    // its header. Foreign keys are turned back on first.
    if (auto r = c.Exec(stmt); !r) {
      (void)c.Exec("PRAGMA foreign_keys=ON");
      return base::Fail(r.error().Wrap(fmt::format("step {}", db::Quote(FirstLine(stmt)))));
    }
  }
  if (auto r = c.Exec("PRAGMA foreign_keys=ON"); !r) return base::Fail(r.error().Wrap("re-enable foreign_keys"));
  // Each violation row holds table, rowid, parent table and key index. Violations are only logged;
  // the step still succeeds.
  auto violations = c.Query("PRAGMA foreign_key_check");
  if (!violations) return base::Fail(violations.error().Wrap("foreign_key_check"));
  for (const auto& row : violations->rows) {
    std::string table, parent;
    int64_t rowid = 0, fkid = 0;
    // A row with fewer than four cells is logged with empty names and zero ids.
    if (row.size() >= 4) {
      (void)db::ConvertCell(row[0], table);
      (void)db::ConvertCell(row[1], rowid);
      (void)db::ConvertCell(row[2], parent);
      (void)db::ConvertCell(row[3], fkid);
    }
    base::Logf("DBUpdate: foreign_key_check violation: table={} rowid={} parent={} fkid={}", table, rowid, parent,
               fkid);
  }
  return base::Ok();
}

}  // namespace dbupdate
