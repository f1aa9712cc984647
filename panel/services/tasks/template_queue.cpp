/*
 * Runs the template download queue and the re-verification of finished template copies, and the
 * thread that drives queue passes. A queue pass reads queued template_status rows newest first and
 * joins each with its node and template rows. It keeps one download per node and per pool by
 * counting 'downloading' rows, builds a shell script with the template_scripts helpers, hands it
 * to the engine, and then marks the row downloading. Re-verification first marks every unconfirmed
 * complete copy and then spawns one check task per copy in timed batches. TemplateQueue owns one
 * jthread that runs a pass for each template wake-up, and GetTemplateQueue gives the process-wide
 * instance.
 */
#include "panel/services/tasks/template_queue.h"

#include <algorithm>
#include <boost/json.hpp>
#include <climits>
#include <thread>

#include "panel/config/ini.h"
#include "panel/db/db.h"
#include "panel/services/tasks/hooks_internal.h"
#include "panel/services/tasks/manager.h"
#include "panel/services/tasks/template_scripts.h"
#include "pkg/base/log.h"

namespace tasks {
namespace {

// Task descriptions are this prefix plus the template name, for example "Template Download Debian
// 12".
constexpr const char* kDownloadPrefix = "Template Download ";
constexpr const char* kReVerifyPrefix = "ReVerify Template ";

using hooks::CellInt;
using hooks::CellText;

// The keys of a template's settings the queue reads.
struct TemplateSettings {
  // Feeds the date part of the volume name through TemplateVolumeName.
  int64_t created = 0;
  // Image size in bytes; the scripts get it in whole MiB from TemplateSizeMiB.
  int64_t disk_size = 0;
  // Stays empty when the key is missing or null, and then the download script has no checksum
  // step.
  std::string sha256sum;
};

// A missing or null key reads as 0. An int64 is taken as it is, and a uint64 only up to INT64_MAX.
// Anything else fails with the key name, such as a double like 1.5, a string, or an unsigned value
// above INT64_MAX.
base::Result<int64_t> IntKey(const boost::json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(INT64_MAX)) return static_cast<int64_t>(v->as_uint64());
  return base::Fail("{} is not an integer", key);
}

// A parse error returns the Boost message, for example "syntax error" for the text 'not json'.
// Keys other than the three read here are ignored, so settings may carry any extra fields.
base::Result<TemplateSettings> DecodeSettings(const std::string& text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  if (ec) return base::Fail("{}", ec.message());
  if (!v.is_object()) return base::Fail("settings are not a JSON object");
  const auto& o = v.as_object();
  TemplateSettings s;
  auto created = IntKey(o, "created");
  if (!created) return base::Fail(created.error());
  auto disk = IntKey(o, "disk_size");
  if (!disk) return base::Fail(disk.error());
  s.created = *created;
  s.disk_size = *disk;
  if (auto* sum = o.if_contains("sha256sum"); sum && !sum->is_null()) {
    if (!sum->is_string()) return base::Fail("sha256sum is not a text");
    s.sha256sum = std::string(sum->as_string());
  }
  return s;
}

// Returns a Result so that a failed query can be told apart from a count of zero; callers skip the
// row on failure instead of treating the node as free.
base::Result<int64_t> CountDownloading(const std::string& node) {
  return db::Get<int64_t>("SELECT COUNT(*) AS count FROM template_status WHERE node = ? AND status = ?", node,
                          "downloading");
}

// The options hook wins over the ini key template_mirror. An empty result makes a queue pass leave
// every row queued.
std::string MirrorBase(const TemplateOptions& o) {
  return o.mirror ? o.mirror() : config::Shared().Value("template_mirror");
}

}  // namespace

void Manager::ProcessTemplateQueue() {
  auto queued = db::Query(
      "SELECT node, name, arch, status, created_at FROM template_status WHERE status = ? ORDER BY created_at DESC",
      "queued");
  if (!queued) {
    base::Logf("Tasks Manager: failed to load template queue: {}", queued.error().message());
    return;
  }
  // Returns before the mirror lookup, so an empty queue logs nothing.
  if (queued->rows.empty()) return;
  const std::string mirror = MirrorBase(options_.templates);
  if (mirror.empty()) {
    base::Logf("Tasks Manager: template mirror not set (template_mirror), {} template(s) stay queued",
               queued->rows.size());
    return;
  }

  // Rows for one node come newest first, so the newest queued copy on a free node is the one that
  // starts.
  for (const auto& row : queued->rows) {
    const std::string node = CellText(row[0]), name = CellText(row[1]), arch = CellText(row[2]);

    auto server = db::Query("SELECT hostname, diskpaths, pool, reload_speed FROM nodes WHERE hostname = ?", node);
    // An empty result becomes ErrNoRows, so a missing node is logged and skipped the same way as a
    // failed query.
    if (server && server->rows.empty()) server = base::Fail(db::ErrNoRows);
    if (!server) {
      base::Logf("Tasks Manager: Failed to find server {} - {}", node, server.error().message());
      continue;
    }
    const auto& srv = server->rows[0];
    const std::string diskpaths = CellText(srv[1]), pool = CellText(srv[2]);
    const int64_t reload_speed = CellInt(srv[3]);

    auto tmpl = db::Query("SELECT name, arch, settings FROM templates WHERE name = ? AND arch = ?", name, arch);
    if (tmpl && tmpl->rows.empty()) tmpl = base::Fail(db::ErrNoRows);
    if (!tmpl) {
      base::Logf("Tasks Manager: Failed to find template {} ({}) - {}", name, arch, tmpl.error().message());
      continue;
    }
    // The template lookup and the decode come before the busy checks, so these failures are logged
    // even for a node that is already downloading.
    auto settings = DecodeSettings(CellText(tmpl->rows[0][2]));
    if (!settings) {
      base::Logf("Tasks Manager: Failed to JSON decode template settings - {}", settings.error().message());
      continue;
    }

    // One download at a time per node, and per pool.
    auto busy = CountDownloading(node);
    if (!busy) {
      base::Logf("Tasks Manager: Failed to count template status for server: {}", busy.error().message());
      continue;
    }
    if (*busy > 0) continue;
    // An empty pool means the node shares downloads with no other node.
    if (!pool.empty()) {
      auto others = db::Query("SELECT hostname FROM nodes WHERE pool = ? AND hostname != ?", pool, node);
      if (!others) {
        base::Logf("Tasks Manager: Failed to query pool servers: {}", others.error().message());
        continue;
      }
      bool pool_busy = false;
      for (const auto& other : others->rows) {
        auto n = CountDownloading(CellText(other[0]));
        if (!n) {
          base::Logf("Tasks Manager: Failed to count template status for pool server: {}", n.error().message());
          // A failed count for one pool member is logged and that member is treated as idle; the
          // scan goes on.
          continue;
        }
        if (*n > 0) {
          pool_busy = true;
          break;
        }
      }
      if (pool_busy) continue;
    }

    base::Logf("Tasks Manager: Starting template {} ({}) on {}", name, arch, node);
    // Clamped to the int range. A value of zero or below gives a script with no rate limit.
    const int rate = static_cast<int>(std::clamp<int64_t>(reload_speed, INT32_MIN, INT32_MAX));
    std::string script = BuildTemplateDownloadCmd(
        mirror, arch, TemplateImageFile(name), TemplateVolumeName(name, settings->created),
        TemplateSizeMiB(settings->disk_size), rate, ParseLVMThinVGs(diskpaths), settings->sha256sum,
        options_.templates.dev_dir);
    // Empty only when the node has no lvmthin group. The row stays queued and is tried again on
    // every pass, logging "Starting" each time.
    if (script.empty()) continue;

    // The row is marked downloading only after the engine accepts the task; if the engine refuses,
    // the row stays queued.
    if (!CreateTask(
            {.Type = "server", .Desc = kDownloadPrefix + name, .Server = node, .Owner = node, .Script = script}))
      continue;
    (void)db::Exec("UPDATE template_status SET status = ? WHERE node = ? AND name = ? AND arch = ?", "downloading",
                   node, name, arch);
  }
}

void Manager::ReVerifyTemplates() {
  // The engine must be running to accept tasks, so nothing is marked when it is stopped.
  if (!Running()) {
    base::Logf("Tasks Manager: ReVerifyTemplates skipped: the task engine is not running");
    return;
  }
  // The join drops copies whose template row is gone. The node, name order is the order in which
  // tasks are spawned.
  auto rows = db::Query(
      "SELECT ts.node, ts.name, ts.arch, t.settings FROM template_status ts "
      "JOIN templates t ON t.name = ts.name AND t.arch = ts.arch "
      "WHERE ts.status = ? AND (ts.verified_ok IS NULL OR ts.verified_ok = 0) ORDER BY ts.node, ts.name",
      "complete");
  if (!rows) {
    base::Logf("Tasks Manager: ReVerifyTemplates failed to query: {}", rows.error().message());
    return;
  }
  if (rows->rows.empty()) return;
  base::Logf("Tasks Manager: ReVerifyTemplates: found {} templates to verify", rows->rows.size());

  // Every selected copy is marked before any task runs, so a copy whose
  // check never finishes still shows it was not confirmed.
  const int64_t now = options_.clock();
  // The WHERE clause repeats the unconfirmed test, so a copy confirmed since the query
  // (verified_ok = 1) is left alone.
  for (const auto& row : rows->rows)
    (void)db::Exec(
        "UPDATE template_status SET verified_ok = 0, verified_at = ?, verified_by = 'reverify' "
        "WHERE node = ? AND name = ? AND arch = ? AND (verified_ok IS NULL OR verified_ok = 0)",
        now, CellText(row[0]), CellText(row[1]), CellText(row[2]));

  // Kept at least 1 so the modulo below never divides by zero. With a batch of 5 and 13 rows,
  // pauses come before rows 5 and 10, giving batches of 5, 5 and 3 rows.
  const size_t batch = std::max<size_t>(options_.templates.reverify_batch, 1);
  int spawned = 0;
  for (size_t i = 0; i < rows->rows.size(); ++i) {
    if (i > 0 && i % batch == 0) std::this_thread::sleep_for(options_.templates.reverify_pause);
    const auto& row = rows->rows[i];
    const std::string node = CellText(row[0]), name = CellText(row[1]);
    auto settings = DecodeSettings(CellText(row[3]));
    // A copy with undecodable settings is skipped without a log line, but it keeps the mark set
    // above.
    if (!settings) continue;
    auto diskpaths = db::Get<std::string>("SELECT diskpaths FROM nodes WHERE hostname = ?", node);
    if (!diskpaths) {
      base::Logf("Tasks Manager: ReVerifyTemplates load diskpaths for {}: {}", node, diskpaths.error().message());
      // An unknown node gets empty diskpaths, and BuildReVerifyCmd then reports that there are no
      // lvmthin groups and completes.
      diskpaths = std::string();
    }
    std::string script = BuildReVerifyCmd(name, node, TemplateVolumeName(name, settings->created), *diskpaths,
                                          TemplateSizeMiB(settings->disk_size), options_.templates.dev_dir) +
                         ReVerifyStageLine(name);
    // Only tasks the engine accepted are counted in the summary line.
    if (CreateTask({.Type = "server", .Desc = kReVerifyPrefix + name, .Server = node, .Owner = node, .Script = script}))
      ++spawned;
  }
  base::Logf("Tasks Manager: ReVerifyTemplates: spawned {} verification tasks", spawned);
}

TemplateQueue::TemplateQueue(Manager& m, Pass pass) : m_(m), pass_(std::move(pass)) {
  // An empty pass falls back to the manager's ProcessTemplateQueue, so callers only supply a pass
  // to replace it.
  if (!pass_) pass_ = [](Manager& m) { m.ProcessTemplateQueue(); };
}

// Stopping in the destructor means the thread has ended before m_ and pass_ go away.
TemplateQueue::~TemplateQueue() { Stop(); }

void TemplateQueue::Start() {
  std::lock_guard lock(mu_);
  // Checked under mu_, so two concurrent Start calls make only one thread. After Stop has moved
  // the thread out, Start can make a new one.
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token st) { Run(st); });
}

void TemplateQueue::Stop() {
  std::jthread t;
  {
    std::lock_guard lock(mu_);
    // After the move, thread_ is no longer joinable, so Running reports false even while the old
    // thread is still finishing its pass.
    t = std::move(thread_);
  }
  t.request_stop();
  // t joins here, outside the lock, so Running stays answerable meanwhile.
}

bool TemplateQueue::Running() {
  std::lock_guard lock(mu_);
  return thread_.joinable();
}

// Each true return from WaitTemplateSignal runs one pass on this thread, so passes never overlap.
// The loop ends when it returns false, and it is given the stop token for that.
void TemplateQueue::Run(std::stop_token stop) {
  while (m_.WaitTemplateSignal(stop)) pass_(m_);
}

TemplateQueue& GetTemplateQueue() {
  // A function-local static is built once, even with concurrent first callers. The heap object is
  // never deleted, so its destructor and Stop never run at exit.
  static auto* q = new TemplateQueue(GetManager());  // lives with the process, like the engine
  return *q;
}

}  // namespace tasks
