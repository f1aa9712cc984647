/*
 * Runs a nightly image refresh for containers flagged auto_update. A single background jthread
 * wakes on a fixed period, and when a tick's local time reads 04:00 it loads the flagged rows
 * joined with their node host names and refreshes each image on its node, one container after
 * another. For each container the refresh runs (image refresh, falling back to pull), then image
 * info or the JSON image list is asked for the fingerprint, and the outcome is written to the row.
 * The started flag and the thread slot are the only shared state: the flag is taken before the
 * slot lock, and the loop clears it itself as it returns.
 */
#include "panel/services/container/autoupdate.h"

#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "panel/db/db.h"
#include "panel/services/container/node.h"
#include "pkg/base/log.h"
#include "pkg/base/shell.h"
#include "pkg/base/strings.h"

namespace container {

namespace json = boost::json;

namespace {

// 0 when no loop owns the slot, 1 from a winning compare-exchange in StartAutoUpdateTicker until
// RunAutoUpdateTicker returns.
std::atomic<int> g_ticker_started{0};

// The ticker's thread. Never destroyed: at process exit a pass in progress
// must not hold the exit up for the length of a node command.
std::mutex g_slot_mu;
// StartAutoUpdateTicker joins a finished loop's thread before assigning a new jthread over this
// one.
std::jthread* g_slot = new std::jthread;

// Only hour and minute are compared, so every tick whose local time falls anywhere in the 04:00
// minute starts a pass; a period shorter than a minute can start several.
bool IsRefreshHour(int64_t tick) { return base::FormatLocal(tick, "%H:%M") == "04:00"; }

// Either the caller's token or the thread's own token stops the merged source, which ends both the
// wait and a pass in progress.
void RunAutoUpdateTicker(std::stop_token outer, std::stop_token own, AutoUpdateOptions o) {
  std::stop_source stop;
  std::stop_callback on_outer(outer, [&] { stop.request_stop(); });
  std::stop_callback on_own(own, [&] { stop.request_stop(); });
  // A zero or negative interval falls back to 60 seconds.
  auto period = o.interval.count() > 0 ? o.interval : std::chrono::milliseconds(std::chrono::seconds(60));
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + period;
  while (true) {
    {
      std::unique_lock lock(mu);
      // The predicate is always false, so wait_until returns false both at the deadline and on a
      // stop; the stop_requested check is what tells the two apart. Nothing notifies cv, so only
      // the deadline or the stop ends the wait.
      if (cv.wait_until(lock, stop.get_token(), next, [] { return false; }) || stop.stop_requested()) break;
    }
    // The clock is read after the wait, so the hour test uses the wall time at the tick rather
    // than steady time.
    int64_t tick = o.clock();
    if (IsRefreshHour(tick)) RunAutoUpdatePass(stop.get_token(), tick);
    // Ticks that fell due during the pass are dropped, so a long pass is
    // not repeated within the same minute of the same night.
    auto now = std::chrono::steady_clock::now();
    // Example: with a 60 s period, next = T and a pass of 150 s, now = T+150; next steps to T+60,
    // T+120 and T+180, so those two ticks are skipped and the next wait lasts 30 s.
    do next += period;
    while (next <= now);
  }
  // The thread object stays joinable after this; a later start joins it.
  g_ticker_started = 0;
}

// The first fingerprint an answer names: the "Fingerprint:" line of a
// plain answer, else the image of a JSON list whose alias (or update
// source alias) is the spec, with or without the standard remote's prefix.
std::string FingerprintFrom(const std::string& out, const std::string& spec) {
  std::string trimmed = base::Trim(out);
  // Only an answer whose trimmed text begins with that key takes the line path. Any other text
  // goes to JSON parsing, fails and yields empty, so the caller moves on to the list.
  if (trimmed.starts_with("Fingerprint:")) {
    for (const auto& line : base::Split(out, "\n")) {
      std::string l = base::Trim(line);
      auto colon = l.find(':');
      if (colon == std::string::npos) continue;
      if (l.substr(0, colon) == "Fingerprint") return base::Trim(std::string_view(l).substr(colon + 1));
    }
    return "";
  }
  boost::system::error_code ec;
  json::value v = json::parse(out, ec);
  if (ec || !v.is_array()) return "";
  // Example: for spec "images:debian/13", the alias "debian/13" matches through the prefix and
  // "images:debian/13" matches directly; an empty alias never matches.
  auto matches = [&](std::string_view alias) { return !alias.empty() && (alias == spec || "images:" + std::string(alias) == spec); };
  // A missing or non-string field reads as an empty view; the views point into v, which lives
  // until the function returns.
  auto text = [](const json::object& o, std::string_view key) -> std::string_view {
    auto* f = o.if_contains(key);
    return f && f->is_string() ? std::string_view(f->as_string()) : std::string_view();
  };
  for (const auto& img : v.as_array()) {
    if (!img.is_object()) continue;
    const auto& o = img.as_object();
    bool hit = false;
    if (auto* aliases = o.if_contains("aliases"); aliases && aliases->is_array())
      for (const auto& a : aliases->as_array())
        if (a.is_object() && matches(text(a.as_object(), "name"))) hit = true;
    // The update source is consulted only when no alias name matched. The first matching image in
    // array order wins, and one without a fingerprint field yields empty.
    if (!hit)
      if (auto* src = o.if_contains("update_source"); src && src->is_object())
        hit = matches(text(src->as_object(), "alias"));
    if (hit) return std::string(text(o, "fingerprint"));
  }
  return "";
}

}  // namespace

void StartAutoUpdateTicker(std::stop_token stop, AutoUpdateOptions options) {
  int expected = 0;
  // Only the caller that turns 0 into 1 goes on; every other caller returns at once.
  if (!g_ticker_started.compare_exchange_strong(expected, 1)) return;
  std::lock_guard lock(g_slot_mu);
  // A loop that ended has cleared the flag just before returning.
  if (g_slot->joinable()) g_slot->join();
  *g_slot =
      std::jthread([stop = std::move(stop), options](std::stop_token own) { RunAutoUpdateTicker(stop, own, options); });
}

// True from the winning compare-exchange onward, including while the slot is still being joined or
// filled.
bool AutoUpdateTickerRunning() { return g_ticker_started != 0; }

base::Result<std::vector<AutoUpdateRow>> LoadAutoUpdateRows() {
  // The LEFT JOIN keeps containers whose node row is gone, with an empty host name. Column order
  // is id, node_id, user_id, host name, image.
  auto rows = db::Query(
      "SELECT c.container_id AS id, c.node_id, c.user_id, COALESCE(n.hostname, ''), c.image FROM containers c "
      "LEFT JOIN nodes n ON n.id = c.node_id WHERE c.auto_update = 1");
  if (!rows) return base::Fail(rows.error());
  std::vector<AutoUpdateRow> out;
  for (const auto& r : rows->rows)
    out.push_back({.ID = r[0].Int(), .NodeID = r[1].Int(), .Hostname = r[3].Text(), .Image = r[4].Text(),
                   .UserID = r[2].Int()});
  return out;
}

// A load failure is logged and ends the pass. A container's failure is logged and the pass goes on
// to the next. The stop is checked only before each container starts.
void RunAutoUpdatePass(std::stop_token stop, int64_t tick) {
  auto rows = LoadAutoUpdateRows();
  if (!rows) {
    base::Logf("autoupdate: list containers: {}", rows.error().message());
    return;
  }
  base::Logf("autoupdate: scanning {} containers for {}", rows->size(), base::FormatLocal(tick, "%Y-%m-%d"));
  for (const auto& r : *rows) {
    if (stop.stop_requested()) return;
    if (auto st = AutoUpdateContainer(r.ID, r.Hostname, r.Image); !st)
      base::Logf("autoupdate: container {} ({}): {}", r.ID, r.Image, st.error().message());
  }
}

base::Status AutoUpdateContainer(int64_t id, const std::string& host, const std::string& image) {
  auto fp = UpdateImage(host, image);
  // On failure fp.value_or("") gives an empty fingerprint, which RecordPullResult ignores on that
  // branch.
  base::Status refresh = fp ? base::Ok() : base::Status(std::unexpected(fp.error()));
  RecordPullResult(id, fp.value_or(""), refresh);
  return refresh;
}

base::Result<std::string> UpdateImage(const std::string& host, const std::string& image) {
  // A failed pull skips the lookup; the lookup itself cannot fail.
  if (auto st = PullImage(host, image); !st) return base::Fail(st.error());
  return ResolveFingerprint(host, image);
}

base::Status PullImage(const std::string& host, const std::string& image) {
  // The "--" keeps the quoted image from being read as an option.
  auto r = services::Nodes().Run(host, IncusBinPath() + " image refresh -- " + base::ShellQuote(image));
  if (!r) return base::Fail(r.error());
  // A non-zero status fails before stderr is read, so it fails even when stderr asks for the pull
  // fallback.
  if (!r->Status.empty()) return base::Fail("SSH error: {}", r->Status);
  std::string err = base::Trim(JoinLines(r->StdErr));
  // A command line without the refresh verb names pull in its complaint.
  if (err.find("unknown command") != std::string::npos && err.find("pull") != std::string::npos)
    return RunSSH(host, IncusBinPath() + " pull -- " + base::ShellQuote(image));
  if (err.find("isn't a private server") != std::string::npos) return base::Ok();
  // Only stderr that starts with "Error:" fails; a warning passes.
  if (err.starts_with("Error:")) return base::Fail(base::Error(err));
  return base::Ok();
}

std::string ResolveFingerprint(const std::string& host, const std::string& image) {
  // Info comes first, then the list. A failed run, a non-zero status or an answer with no
  // fingerprint falls through to the next command; empty when both give nothing.
  for (const std::string& cmd :
       {IncusBinPath() + " image info -- " + base::ShellQuote(image), IncusBinPath() + " image list --format=json"}) {
    auto r = services::Nodes().Run(host, cmd);
    if (!r || !r->Status.empty()) continue;
    if (std::string fp = FingerprintFrom(JoinLines(r->StdOut), image); !fp.empty()) return fp;
  }
  return "";
}

void RecordPullResult(int64_t id, const std::string& fingerprint, const base::Status& refresh, int64_t now) {
  // A failure leaves the stored fingerprint and last pull time as they were.
  if (!refresh) {
    (void)db::Exec("UPDATE containers SET last_image_pull_failed_at = ? WHERE container_id = ?", now, id);
    return;
  }
  // An empty fingerprint overwrites an older stored one with NULL.
  db::Value fp = fingerprint.empty() ? db::Value() : db::Value(fingerprint);
  (void)db::Exec(
      "UPDATE containers SET image_fingerprint = ?, last_image_pull_at = ?, last_image_pull_failed_at = NULL "
      "WHERE container_id = ?",
      fp, now, id);
}

base::Status SetAutoUpdate(int64_t id, bool enabled) {
  // A statement that matches no row still counts as success.
  auto r = db::Exec("UPDATE containers SET auto_update = ? WHERE container_id = ?", enabled ? 1 : 0, id);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace container
