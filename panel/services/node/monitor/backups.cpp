// The node's S3 backup catalogue kept in step with its bucket: rows for
// objects the panel does not know, expiry marks for rows whose objects are
// gone (cleared when they come back), purging of long-expired rows, and the
// deletion of backups past their retention time.
#include <fmt/format.h>

#include <set>

#include "panel/db/db.h"
#include "panel/services/node/monitor/backup_listing.h"
#include "panel/services/node/monitor/cells.h"
#include "panel/services/node/monitor/server.h"
#include "pkg/base/log.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"
#include "pkg/base/time.h"

namespace servermon {
namespace {

// A backup this young may still be uploading: its absence from the listing
// says nothing yet.
constexpr int64_t kUploadGrace = 7200;
// How long a row stays marked missing before it is dropped (90 days).
constexpr int64_t kExpiredKeep = 7776000;

}  // namespace

// Looks up the disk row whose file equals the LV name and answers its owner. A failed query or no
// row gives "", which the caller takes as an object to skip.
std::string ExtractOwnerFromLV(const std::string& lv) {
  auto rows = db::Query("SELECT owner FROM vm_disks WHERE file =? LIMIT 1", lv);
  if (!rows || rows->rows.empty()) return "";
  return CellText(rows->rows[0][0]);
}

// This is a job body. Without S3 it logs and ends at once. Otherwise it waits s3_first, then syncs
// once per s3_interval for as long as SleepFor returns true. Ended(name) runs on every path, so
// the end is reported even when no sync ran.
void Server::SyncS3Backups(const std::string& name, std::stop_token stop) {
  if (S3Configured != 1) {
    base::Logf("[{}] S3 backup sync: not configured, exiting", Hostname);
  } else if (SleepFor(timing.s3_first, stop)) {
    do SyncS3BackupsOnce();
    while (SleepFor(timing.s3_interval, stop));
    base::Logf("[{}] SyncS3Backups exiting", Hostname);
  }
  Ended(name);
}

// The order of steps is list, add, unmark, mark missing, purge, then enforce retention. A failed
// command, empty output or unparsable listing returns before any marking, so a bad listing can
// never mark every row as missing.
void Server::SyncS3BackupsOnce() {
  auto r = RunCommand("vm backup list --all --json 2>/dev/null");
  if (!CommandSucceeded(r.Status) || r.StdOut.empty()) {
    if (Debug()) base::Logf("[{}] S3 backup sync: no backups or command failed", Hostname);
    return;
  }
  auto listed = ParseBackupListing(base::Join(r.StdOut, ""));
  if (!listed) {
    if (Debug()) base::Logf("[{}] S3 backup sync: failed to parse JSON: {}", Hostname, listed.error().message());
    return;
  }

  // Every listed key, including those that get no row below; the marking step tests only
  // membership in this set.
  std::set<std::string> keys;
  for (const auto& b : *listed) keys.insert(b.S3Key);

  int added = 0;
  for (const auto& b : *listed) {
    // Over every node and type: nodes sharing a bucket all list each object.
    auto known = db::Get<int64_t>("SELECT COUNT(*) FROM backups WHERE filename =?", b.S3Key);
    if (known.value_or(0) >= 1) {
      (void)db::Exec("UPDATE backups SET expired_at = 0 WHERE filename =? AND expired_at > 0", b.S3Key);
      continue;
    }
    std::string owner = ExtractOwnerFromLV(b.LV);
    // No disk claims the volume (e.g. "orphan/full.img"), so no row is made and the object is
    // listed again on every pass.
    if (owner.empty()) {
      if (Debug()) base::Logf("[{}] S3 backup sync: no owner found for LV {}", Hostname, b.LV);
      continue;
    }
    auto ins = db::Exec(
        "INSERT INTO backups (owner, filename, backup_type, node, created_at, deletable, compressed, comment, "
        "delete_after_time, task_id, size) VALUES (?, ?, 's3', ?, ?, 1, 1, 'auto-synced', 0, 0, ?)",
        owner, b.S3Key, Hostname, b.Timestamp, b.Size);
    if (!ins) {
      base::Logf("[{}] S3 backup sync: failed to insert {}: {}", Hostname, b.S3Key, ins.error().message());
      continue;
    }
    base::Logf("[{}] S3 backup synced: {} for {}", Hostname, b.S3Key, owner);
    ++added;
  }
  if (added > 0) base::Logf("[{}] S3 backup sync: added {} new records", Hostname, added);

  // Only this node's S3 rows that are not yet marked; rows already marked keep their first mark
  // time, which the purge counts from.
  auto rows =
      db::Query("SELECT id, filename, created_at FROM backups WHERE backup_type = 's3' AND node = ? AND expired_at = 0",
                Hostname);
  if (!rows) {
    base::Logf("[{}] S3 backup sync: failed to query existing backups: {}", Hostname, rows.error().message());
    return;
  }
  int64_t now = base::UnixNow();
  int marked = 0;
  for (const auto& row : rows->rows) {
    std::string key = CellText(row[1]);
    if (keys.contains(key)) continue;
    // Grace check: a row created 30 minutes ago (now-1800 > now-7200) is skipped; one created 3
    // hours ago is marked.
    if (CellInt(row[2]) > now - kUploadGrace) {
      if (Debug())
        base::Logf("[{}] S3 backup sync: skipping {} (created recently, might be in progress)", Hostname, key);
      continue;
    }
    if (auto u = db::Exec("UPDATE backups SET expired_at =? WHERE id =?", now, CellInt(row[0])); !u) {
      base::Logf("[{}] S3 backup sync: failed to mark {} as expired: {}", Hostname, key, u.error().message());
      continue;
    }
    base::Logf("[{}] S3 backup expired: {}", Hostname, key);
    ++marked;
  }
  if (marked > 0) base::Logf("[{}] S3 backup sync: marked {} backups as expired", Hostname, marked);

  // Purges rows marked more than 90 days ago: a mark 91 days old is deleted, one 89 days old
  // stays. A failed purge returns before retention runs.
  auto purged =
      db::Exec("DELETE FROM backups WHERE backup_type = 's3' AND node = ? AND expired_at > 0 AND expired_at < ?",
               Hostname, now - kExpiredKeep);
  if (!purged) {
    base::Logf("[{}] S3 backup sync: failed to purge old expired backups: {}", Hostname, purged.error().message());
    return;
  }
  if (purged->rows_affected > 0)
    base::Logf("[{}] S3 backup sync: purged {} expired backups older than 3 months", Hostname, purged->rows_affected);

  EnforceBackupRetention();
}

// Picks this node's S3 rows whose delete_after_time is set (0 means none) and already past, and
// which are not marked missing. The storage delete comes first; the row goes only once storage has
// dropped the object.
void Server::EnforceBackupRetention() {
  auto rows = db::Query(
      "SELECT id, filename, owner FROM backups\n"
      "WHERE backup_type = 's3' AND node =?\n"
      "AND delete_after_time > 0 AND delete_after_time < ?\n"
      "AND expired_at = 0",
      Hostname, base::UnixNow());
  if (!rows) {
    base::Logf("[{}] Retention: failed to query expired backups: {}", Hostname, rows.error().message());
    return;
  }
  if (rows->rows.empty()) return;
  base::Logf("[{}] Retention: found {} backups past retention period", Hostname, rows->rows.size());
  for (const auto& row : rows->rows) {
    std::string key = CellText(row[1]), owner = CellText(row[2]);
    // The key is quoted where needed, so a key with spaces or quotes reaches the agent as one
    // argument.
    auto r = RunCommand(fmt::format("vm backup delete {} 2>&1", base::ShellQuoteIfNeeded(key)));
    if (!CommandSucceeded(r.Status)) {
      // The row stays, so catalogue and storage stay in step; the next pass
      // tries again.
      base::Logf("[{}] Retention: failed to delete {} from S3: [{}]", Hostname, key, base::Join(r.StdErr, " "));
      continue;
    }
    // If this fails, the object is gone from storage but its row stays.
    if (auto d = db::Exec("DELETE FROM backups WHERE id =?", CellInt(row[0])); !d)
      base::Logf("[{}] Retention: deleted S3 object but failed to delete DB record for {}: {}", Hostname, key,
                 d.error().message());
    else
      base::Logf("[{}] Retention: deleted expired backup {} (owner: {})", Hostname, key, owner);
  }
}

}  // namespace servermon
