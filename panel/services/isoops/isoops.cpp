/*
 * Carries out the ISO library's actions on nodes and keeps the isos rows in line with them.
 * Download runs its checks in a fixed order: arguments, access, duplicate names, quota, the remote
 * size, then free disk space. Only after all of them pass does it queue a node task and record a
 * row. Delete and CancelDownload both resolve the image through OwnedISO first. Refresh lists each
 * accessible node's folder for the caller and updates, inserts or deletes rows to match. The only
 * shared state is the cancel hook in Runners, guarded by a mutex and copied out before use.
 */
#include "panel/services/isoops/isoops.h"

#include <fmt/format.h>

#include <mutex>

#include "panel/db/db.h"
#include "panel/services/isoops/listing.h"
#include "panel/services/node_command.h"
#include "panel/services/tasks/descriptions.h"
#include "panel/services/tasks/task.h"
#include "panel/services/tasks_create.h"
#include "pkg/base/log.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"

namespace isoops {
namespace {

using base::ShellQuoteIfNeeded;

// Upper bound in bytes on a URL that Download will accept.
constexpr size_t kMaxURLBytes = 2000;
constexpr size_t kMaxFilenameBytes = 200;

// An empty cancel member means Cancel falls back to services::CancelTask.
struct Runners {
  TaskCancel cancel;
};
// Function-local statics, so the mutex and the hook exist on first use whatever the order of
// static initialisation.
std::mutex& RunnersMu() {
  static std::mutex mu;
  return mu;
}
Runners& Current() {
  static Runners r;
  return r;
}
// Returns a copy taken under the lock, so the hook is called without holding the mutex, and a
// concurrent SetRunners does not affect a call already in progress.
Runners Get() {
  std::lock_guard lock(RunnersMu());
  return Current();
}

base::Status Cancel(int64_t id) {
  auto r = Get();
  return r.cancel ? r.cancel(id) : services::CancelTask(id);
}

// Only the exact level string "admin" grants admin rights.
bool IsAdmin(const models::User& user) { return user.Level == "admin"; }

// Any failure of the lookup, not only a missing row, becomes ErrNodeNotFound; the database's own
// error is dropped.
base::Result<models::Node> LoadNode(const std::string& hostname) {
  auto n = db::Get<models::Node>("SELECT * FROM nodes WHERE hostname = ?", hostname);
  if (!n) return base::Fail(ErrNodeNotFound);
  return *n;
}

// For example, an ISO path of /srv/iso and account alice give /srv/iso/alice.
std::string AccountDir(const models::Node& n, const std::string& account) {
  return fmt::format("{}/{}", n.GetISOPath(), account);
}

// A node probe's one number: blank is none, anything else must be decimal.
base::Result<std::optional<int64_t>> ProbeNumber(const base::Result<std::string>& out) {
  // A failed node command passes through unchanged; only its output is parsed.
  if (!out) return base::Fail(out.error());
  const std::string text = base::Trim(*out);
  // Output that is blank after trimming means "no number" and is not an error.
  if (text.empty()) return std::optional<int64_t>();
  auto n = base::ParseInt(text);
  if (!n) return base::Fail(base::Errorf("parse {}: invalid syntax", db::Quote(text)));
  return std::optional<int64_t>(*n);
}

// The row of id that user may act on.
base::Result<models::ISO> OwnedISO(const models::User& user, int64_t id) {
  // Ids of zero or below are refused before any query.
  if (id <= 0) return base::Fail(ErrInvalidID);
  auto iso = db::Get<models::ISO>("SELECT * FROM isos WHERE id = ?", id);
  if (!iso) return base::Fail(ErrISONotFound);
  // An admin may act on any image; anyone else only on images whose owner is their username.
  if (!IsAdmin(user) && iso->Owner != user.Username) return base::Fail(ErrAccessDenied);
  return *iso;
}

base::Status DeleteRow(int64_t id) {
  if (auto r = db::Exec("DELETE FROM isos WHERE id = ?", id); !r)
    return base::Fail(r.error().Wrap("failed to delete ISO row"));
  return base::Ok();
}

}  // namespace

void SetRunners(TaskCancel cancel) {
  std::lock_guard lock(RunnersMu());
  // Replaces the whole set under the lock; passing null leaves cancel empty, so Cancel goes back
  // to services::CancelTask.
  Current() = {std::move(cancel)};
}

bool CanAccessServer(const models::User& user, const std::string& node) {
  if (IsAdmin(user)) return true;
  // A failed count query denies access, just as a count of zero does.
  auto n = db::Get<int64_t>("SELECT COUNT(*) FROM vm WHERE node = ? AND (owner = ? OR username = ?)", node,
                            user.Username, user.Username);
  return n && *n > 0;
}

base::Result<std::vector<std::string>> ListAccessibleNodes(const models::User& user) {
  // For admins, only nodes with installed > 0 are returned, whereas iso::List shows admins every
  // node.
  if (IsAdmin(user))
    return db::Select<std::string>("SELECT hostname FROM nodes WHERE installed > 0 ORDER BY hostname");
  return db::Select<std::string>(
      "SELECT DISTINCT n.hostname FROM nodes n JOIN vm v ON v.node = n.hostname "
      "WHERE v.owner = ? OR v.username = ? ORDER BY n.hostname",
      user.Username, user.Username);
}

bool IsValidFilename(std::string_view name) {
  if (name.empty() || name.size() > kMaxFilenameBytes) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) return false;
  // The check runs on a lowercased copy, so "X.ISO" is accepted; the character loop above has
  // already limited names to letters, digits, "-", "." and "_".
  return base::ToLower(name).ends_with(".iso");
}

std::string FormatBytes(int64_t bytes) {
  constexpr int64_t kUnit = 1024;
  if (bytes < kUnit) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  double div = kUnit;
  size_t k = 0;
  // q holds whole units, and each pass moves up one unit while q is still 1024 or more. For
  // 800000, q is 781, so the loop never runs and the result is 800000/1024 → "781.2 KB". The k + 1
  // bound keeps the index at PB.
  for (int64_t q = bytes / kUnit; q >= kUnit && k + 1 < std::size(kUnits); q /= kUnit) {
    div *= kUnit;
    ++k;
  }
  return fmt::format("{:.1f} {}", double(bytes) / div, kUnits[k]);
}

int64_t GetISOQuota(const std::string& account, const std::string& node) {
  auto q = db::Get<int64_t>("SELECT quota_bytes FROM iso_quotas WHERE username = ? AND node = ?", account, node);
  // Both a missing row and a failed query fall back to the model's default quota.
  return q ? *q : models::GetDefaultISOQuota();
}

int64_t GetISOUsage(const std::string& account, const std::string& node) {
  // Counts only this owner's images on the node, unlike iso::List's usage, which sums every
  // owner's images.
  auto used = db::Get<int64_t>("SELECT COALESCE(SUM(size), 0) FROM isos WHERE owner = ? AND node = ?", account, node);
  return used ? *used : 0;
}

base::Result<int64_t> GetRemoteFileSize(const std::string& node, const std::string& url) {
  // curl fetches headers only, following redirects for up to 10 s. tail -1 keeps the
  // Content-Length of the last response, and tr drops the header's trailing carriage return.
  auto n = ProbeNumber(services::NodeCommandOutput(
      node, fmt::format("curl -sI -L --max-time 10 {} | grep -i '^content-length:' | tail -1 | awk '{{print $2}}' | "
                        "tr -d '\\r'",
                        ShellQuoteIfNeeded(url))));
  if (!n) return base::Fail(n.error());
  // With no Content-Length the result is 0, which Download treats as an unknown size.
  return n->value_or(0);
}

base::Result<int64_t> GetServerFreeDiskSpace(const std::string& node, const std::string& dir) {
  // df -B1 reports sizes in bytes; tail -1 skips the header line and tr strips df's padding
  // spaces.
  auto n = ProbeNumber(services::NodeCommandOutput(
      node, fmt::format("df -B1 --output=avail {} 2>/dev/null | tail -1 | tr -d ' '", ShellQuoteIfNeeded(dir))));
  if (!n) return base::Fail(n.error());
  // Blank output, for example when df fails with its stderr discarded, is an error rather than
  // zero free space.
  if (!*n) return base::Fail("could not determine free space");
  return **n;
}

base::Result<models::Task> Download(const models::User& user, const std::string& node, const std::string& url,
                                    const std::string& filename) {
  if (node.empty()) return base::Fail(ErrNodeRequired);
  if (!CanAccessServer(user, node)) return base::Fail(ErrAccessDenied);
  if (url.empty() || url.size() > kMaxURLBytes || !(url.starts_with("http://") || url.starts_with("https://")))
    return base::Fail(ErrInvalidURL);
  if (!IsValidFilename(filename)) return base::Fail(ErrInvalidFilename);

  // The caller's own duplicate gets its own error. A name used by another owner on the same node
  // is refused next, even though each owner's files live in separate folders.
  if (db::Get<int64_t>("SELECT id FROM isos WHERE node = ? AND filename = ? AND owner = ?", node, filename,
                       user.Username))
    return base::Fail(ErrYouHaveISO);
  if (auto other = db::Get<std::string>("SELECT owner FROM isos WHERE node = ? AND filename = ?", node, filename))
    return base::Fail(base::Error(fmt::format("{} (owned by {})", ErrISOExists.text, *other)).With(ErrISOExists));

  auto n = LoadNode(node);
  if (!n) return base::Fail(n.error());

  // For example, a quota of 1000000 with 300000 already used leaves 700000.
  const int64_t left = GetISOQuota(user.Username, node) - GetISOUsage(user.Username, node);
  if (left < 1) return base::Fail(ErrQuotaExceeded);
  int64_t remote = 0;
  // A failed size probe is ignored, and remote stays 0.
  if (auto size = GetRemoteFileSize(node, url)) remote = *size;
  // A known size must fit within what is left: 800000 against 700000 is refused, reported as 781.2
  // KB against 683.6 KB.
  if (remote > 0 && left < remote)
    return base::Fail(base::Error(fmt::format("{}: file {} exceeds quota {}", ErrFileTooLarge.text, FormatBytes(remote),
                                              FormatBytes(left)))
                          .With(ErrFileTooLarge));

  // A failed free-space probe is only logged, and the download is still queued.
  if (auto free = GetServerFreeDiskSpace(node, n->GetISOPath()); !free) {
    base::Logf("isoops: warning, free disk space check failed for {}: {}", node, free.error().message());
  } else {
    // When the size is unknown, the node must have room for the whole remaining quota.
    const int64_t need = remote > 0 ? remote : left;
    if (*free < need)
      return base::Fail(
          base::Error(fmt::format("{}: need {}, have {}", ErrNoDiskSpace.text, FormatBytes(need), FormatBytes(*free)))
              .With(ErrNoDiskSpace));
  }

  const std::string dir = AccountDir(*n, user.Username);
  const std::string target = dir + "/" + filename;
  // The URL is quoted twice, once for the echo and once for vm download. The remaining quota is
  // passed as the last argument to vm download.
  const std::string script = fmt::format("mkdir -p {}; echo Downloading: {}; /usr/bin/vm download {} {} {}",
                                         ShellQuoteIfNeeded(dir), ShellQuoteIfNeeded(url), ShellQuoteIfNeeded(url),
                                         ShellQuoteIfNeeded(target), left);
  auto task = services::SubmitTask({.Type = "server",
                                    .Desc = tasks::DescISODownload(filename),
                                    .Server = node,
                                    .Owner = user.Username,
                                    .Admin = user.Username,
                                    .Script = script,
                                    .Blocker = "Downloading",
                                    .BlockPct = 100});
  if (!task) return base::Fail(task.error().Wrap("failed to create task"));

  // The row is written only after the task exists, so it can carry task->ID; the size starts at 0.
  if (auto r = db::Exec(
          "INSERT INTO isos (filename, node, size, owner, uploaded, source_url, task_id) VALUES (?, ?, 0, ?, ?, ?, ?)",
          filename, node, user.Username, db::UnixTimestamp(), url, task->ID);
      !r)
    return base::Fail(r.error().Wrap("failed to record ISO"));
  return task;
}

base::Result<std::string> Delete(const models::User& user, int64_t id) {
  auto iso = OwnedISO(user, id);
  if (!iso) return base::Fail(iso.error());
  auto n = LoadNode(iso->Node);
  if (!n) return base::Fail(n.error());
  // Whether the file went is not looked at: the row goes either way.
  (void)services::NodeCommandOutput(
      iso->Node,
      fmt::format("rm -f {} 2>/dev/null; true", ShellQuoteIfNeeded(AccountDir(*n, iso->Owner) + "/" + iso->Filename)));
  if (auto st = DeleteRow(iso->ID); !st) return base::Fail(st.error());
  return std::string("deleted");
}

base::Result<std::string> CancelDownload(const models::User& user, int64_t id) {
  auto iso = OwnedISO(user, id);
  if (!iso) return base::Fail(iso.error());
  if (iso->TaskID > 0) {
    auto status = db::Get<std::string>("SELECT status FROM tasks WHERE id = ?", iso->TaskID);
    // Only a pending, scheduled or running task is cancelled; a failed cancel is logged and the
    // row is still deleted.
    if (status && (*status == tasks::kInProgress || *status == tasks::kPending || *status == tasks::kScheduled))
      if (auto st = Cancel(iso->TaskID); !st)
        base::Logf("isoops: CancelTask error (task {}): {}", iso->TaskID, st.error().message());
  }
  if (auto st = DeleteRow(iso->ID); !st) return base::Fail(st.error());
  return std::string("cancelled");
}

base::Result<RefreshResult> RefreshOne(const models::User& user, const std::string& node) {
  if (!CanAccessServer(user, node)) return base::Fail(ErrAccessDenied);
  auto n = LoadNode(node);
  if (!n) return base::Fail(n.error());
  auto out =
      services::NodeCommandOutput(node, fmt::format("ls -la {}/*.iso 2>/dev/null | awk '{{print $5, $9}}' || true",
                                                    ShellQuoteIfNeeded(AccountDir(*n, user.Username))));
  // A failed listing command is reported as "ok" with zero counts, not as an error.
  if (!out) return RefreshResult{0, 0, "ok", "No ISOs found"};

  const auto files = ParseISOListing(*out);

  const int64_t now = db::UnixTimestamp();
  for (const auto& [name, size] : files) {
    // A file another account's row names is that row's file.
    auto id = db::Get<int64_t>("SELECT id FROM isos WHERE node = ? AND filename = ? LIMIT 1", node, name);
    if (id)
      (void)db::Exec("UPDATE isos SET size = ? WHERE id = ?", size, *id);
    else
      (void)db::Exec(
          "INSERT INTO isos (filename, node, size, owner, uploaded, source_url, task_id) VALUES (?, ?, ?, ?, ?, '', 0)",
          name, node, size, user.Username, now);
  }
  // synced counts every listed file, including those that matched another account's row.
  RefreshResult r{static_cast<int64_t>(files.size()), 0, "ok", ""};
  // Any of the caller's rows on this node whose filename is not in the listing is deleted,
  // whatever its task_id; a failed query skips this step.
  auto mine = db::Query("SELECT id, filename FROM isos WHERE owner = ? AND node = ?", user.Username, node);
  if (mine)
    for (const auto& row : mine->rows)
      if (!files.contains(row[1].IsNull() ? "" : row[1].Text())) {
        (void)db::Exec("DELETE FROM isos WHERE id = ?", row[0]);
        ++r.removed;
      }
  return r;
}

base::Result<RefreshResult> Refresh(const models::User& user, const std::string& node) {
  if (!node.empty()) return RefreshOne(user, node);
  auto nodes = ListAccessibleNodes(user);
  if (!nodes) return base::Fail(nodes.error().Wrap("refresh list nodes"));
  if (nodes->empty()) return base::Fail(ErrNoServers);
  // The message counts every accessible node, including those that fail below.
  RefreshResult sum{0, 0, "ok", fmt::format("Refreshed {} node(s)", nodes->size())};
  for (const auto& n : *nodes) {
    auto one = RefreshOne(user, n);
    if (!one) {
      base::Logf("[iso refresh] {}: {}", n, one.error().message());
      continue;
    }
    sum.synced += one->synced;
    sum.removed += one->removed;
  }
  return sum;
}

}  // namespace isoops
