/*
 * Runs backup cycles for thin LVM volumes by driving LVM commands through the caller's runner and
 * streaming through SnapshotManager. RunBackup finds the snapshots an earlier run left and chooses
 * between a full and an incremental backup. It then creates a temporary '_lock' snapshot, streams
 * it to S3, renames it to its final name and removes the bases recorded at the start. DoBackup
 * checks and splits a 'vg/lv' argument first. BackupAll lists every LV with GetLVs, filters out
 * those it passes over and runs RunBackup on each, logging failures and going on.
 */
#include "pkg/backup/cycle.h"

#include <unistd.h>

#include <boost/json.hpp>
#include <map>
#include <set>

#include "pkg/backup/lock.h"
#include "pkg/backup/s3.h"
#include "pkg/base/log.h"
#include "pkg/base/strings.h"

namespace backup {
namespace {

// Accepts only a non-empty name of letters, digits and + _ . -, so neither half of 'vg/lv' can
// hold another slash or a space.
bool LVMName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '_' || c == '.' || c == '-')) return false;
  return true;
}

using base::Fields;

// One run's output and its outside programs.
struct Run {
  const CycleOptions& o;

  void Print(std::string_view text) const {
    if (o.print)
      o.print(text);
    else
      WriteStdout(text);
  }
  // A step whose output is shown and whose exit status is printed on failure.
  ProgramOutput Step(const std::vector<std::string>& argv, bool report_status = true) const {
    auto r = o.run(argv, false);
    if (r.status) {
      std::string out = base::Trim(r.output);
      if (!out.empty()) Print(fmt::format("OUTPUT: {}\n", out));
    } else if (report_status && r.exit_code) {
      Print(fmt::format("Command failed with exit code: {}\n", *r.exit_code));
    }
    return r;
  }
};

// Empty on success, otherwise the runner's error message.
std::string ExitText(const ProgramOutput& r) { return r.status ? "" : r.status.error().message(); }

}  // namespace

Rates Calculate(const BackupMetrics& m) {
  Rates r;
  // The duration is truncated to whole milliseconds. Zero or negative leaves every rate at zero,
  // which also keeps the divisions below away from zero.
  r.DurationMs =
      std::chrono::duration_cast<std::chrono::nanoseconds>(m.EndTime - m.StartTime).count() / 1'000'000;
  if (r.DurationMs <= 0) return r;
  double secs = double(r.DurationMs) / 1000.0;
  // Rates are per second: 10,000,000 source bytes over 2000 ms give 5,000,000 bytes per second.
  r.SourceBps = int64_t(double(m.SourceBytes) / secs);
  r.UploadBps = int64_t(double(m.CompressedBytes) / secs);
  r.ReadIops = int64_t(double(m.ReadOps) / secs);
  return r;
}

base::Result<std::optional<BackupResult>> DoBackup(Client& c, const std::string& lv, const CycleOptions& o) {
  // 'vg1/vm123_os' splits into vg1 and vm123_os, and the pool is taken to be thin_vg1.
  auto parts = base::Split(lv, "/");
  if (parts.size() != 2 || !LVMName(parts[0]) || !LVMName(parts[1]))
    return base::Fail("invalid lv param: must be specified like vg1/vm123_os");
  return RunBackup(c, parts[0], "thin_" + parts[0], parts[1], o);
}

base::Result<std::optional<BackupResult>> RunBackup(Client& c, const std::string& vg_in, const std::string& pool_in,
                                                    const std::string& lv, const CycleOptions& o) {
  Run run{o};
  std::string vg = vg_in, pool = pool_in;
  auto lock = LockLV(vg + "/" + lv, o.lock_dir);
  // The run refuses to start if LockLV fails for this vg/lv; the lock is kept in a local for the
  // rest of the function.
  if (!lock) return base::Fail("cannot start backup: {}", lock.error().message());

  // 2-3: the snapshots a previous run left.
  auto found = run.Step({"lvs", "--select",
                         "origin=" + lv + ",lv_name=~'(_snap[0-9]+)|(_snap[0-9]+_lock)|(_full)|(_full_lock)$'",
                         "--noheadings", "-o", "lv_name,vg_name,pool_lv", "-O", "+lv_name"});
  // The selection matches this origin's snapshots named _snapN or _full and their _lock forms;
  // each line holds name, VG and pool.
  if (!found.status) return base::Fail("error executing lvs command: {}", found.status.error().message());
  std::map<int64_t, SnapshotListItem> recorded;
  std::string listing = base::Trim(found.output);
  if (!listing.empty()) {
    for (const auto& raw : base::Split(listing, "\n")) {
      std::string line = base::Trim(raw);
      auto f = Fields(line);
      if (f.size() != 3) return base::Fail("unexpected output from lvs: {}", listing);
      // A _lock name is a temporary snapshot a failed run left behind. It is removed, a failed
      // removal only warns, and it never becomes a base.
      if (f[0].ends_with("_lock")) {
        base::Logf("Found dangling _lock snapshot {} from previous failed backup, attempting to remove\n", f[0]);
        auto r = run.Step({"lvremove", "-f", f[1] + "/" + f[0]}, false);
        if (!r.status) {
          if (r.exit_code)
            base::Logf("Warning: failed to remove dangling _lock snapshot {} (exit code {}): {} - continuing anyway",
                       f[0], *r.exit_code, ExitText(r));
          else
            base::Logf("Warning: failed to remove dangling _lock snapshot {}: {} - continuing anyway", f[0],
                       ExitText(r));
        }
        continue;
      }
      auto id = ParseSnapshotID(f[0]);
      if (!id) {
        run.Print(fmt::format("Error parsing snapshot ID: {}\n", id.error().message()));
        continue;
      }
      // Keyed by snapshot number in an ordered map, so rbegin is the highest number; a repeated
      // number keeps the later line.
      recorded[id->number] = {line, id->number, id->stem, f[0], f[1], f[2]};
    }
  }

  // 4-5: full or incremental.
  bool full = recorded.empty();
  std::string temp, kind;
  int64_t snap_num = 0;
  const SnapshotListItem* latest = nullptr;
  if (!recorded.empty()) {
    latest = &recorded.rbegin()->second;
    // The VG and pool come from the latest recorded snapshot and override the ones passed in.
    vg = latest->VG;
    pool = latest->ThinPool;
    run.Print(fmt::format("Detected latest snapshot as: {} num: {}\n", latest->SnapName, latest->Num));
    snap_num = latest->Num + 1;
    // A base numbered 0 gives the stem lv + '_snap', so for vm1_os the temporary snapshot is
    // vm1_os_snap1_lock and kind is _snap1. Other bases keep the stem ParseSnapshotID found.
    std::string stem = latest->Num == 0 ? lv + "_snap" : latest->NameOnly;
    temp = fmt::format("{}{}_lock", stem, snap_num);
    kind = fmt::format("_snap{}", snap_num);
    if (c.FullBackupInterval > 0) {
      auto last = c.GetLastFullBackupTimestamp(lv);
      if (!last) {
        base::Logf("Warning: failed to check last full backup time: {}", last.error().message());
      } else if (*last > 0) {
        // Age in whole days, truncated: 7 days and 1 hour count as 7, which forces a full backup
        // when the interval is 7. A failed lookup only warns, and a timestamp of 0 never forces
        // one.
        int64_t age = (o.now() - *last) / 86400;
        if (age >= c.FullBackupInterval) {
          run.Print(fmt::format("[notice] Full backup is {} days old (interval: {} days), forcing new full backup\n",
                                age, c.FullBackupInterval));
          full = true;
        }
      }
    }
  } else {
    run.Print("[notice] no existing backup snapshot found\n");
  }
  if (full) {
    temp = lv + "_full_lock";
    kind = "_full";
  }
  // For example /vm1_os/<now>_full.zst or /vm1_os/<now>_snap1.zst.
  std::string key = fmt::format("/{}/{}{}.zst", lv, o.now(), kind);

  // 7
  SnapshotManager m;
  m.VG = vg;
  m.ThinPool = pool;
  m.LV = lv;
  m.S3 = &c;
  m.run = o.run;
  m.dev_root = o.dev_root;
  m.print = o.print;
  m.flush_pause = o.flush_pause;
  m.interactive = o.interactive;
  m.exists = o.exists;
  m.lock_dir = o.lock_dir;
  // The chunk size is fixed before either stream runs; the incremental stream sizes and validates
  // every chunk by it.
  auto chunk = m.GetChunkSize();
  if (!chunk) return base::Fail("failed to get chunk size: {}", chunk.error().message());
  m.ChunkSize = *chunk;

  // 8: a full run makes V_full afresh, so every base of the volume goes first.
  std::set<std::string> removed_before;
  if (full) {
    run.Print("Removing any conflicting snapshots...\n");
    // A failed listing is not checked: with no names nothing is removed and the run goes on.
    auto names = o.run({"lvs", "--noheadings", "-o", "lv_name", vg}, false);
    std::vector<std::string> doomed;
    if (names.status) {
      for (const auto& raw : base::Split(names.output, "\n")) {
        std::string_view n = raw;
        while (!n.empty() && (n.front() == ' ' || n.front() == '\t')) n.remove_prefix(1);
        std::string_view rest;
        bool hit = false;
        // Matches names starting with lv + '_full', or lv + '_snap' followed by a digit; the + 5
        // skips '_snap'. For vm1 that takes vm1_snap12 and vm1_full_lock but not vm1_snapshot.
        if (n.starts_with(lv + "_full"))
          hit = true;
        else if (n.starts_with(lv + "_snap")) {
          rest = n.substr(lv.size() + 5);
          hit = !rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0]));
        }
        if (hit) doomed.emplace_back(base::Trim(n));
      }
    }
    if (!doomed.empty()) {
      std::vector<std::string> argv{"lvremove", "-f"};
      for (const auto& d : doomed) argv.push_back(vg + "/" + d);
      auto r = run.Step(argv);
      // A failed removal stops the run before any new snapshot exists, so there is nothing to
      // clean up yet.
      if (!r.status) return base::Fail("error executing lvremove command: {}", r.status.error().message());
      removed_before.insert(doomed.begin(), doomed.end());
    }
  }

  // 9-11
  run.Print("Creating snapshot...\n");
  if (auto r = run.Step({"lvcreate", "-s", "--name", temp, vg + "/" + lv}); !r.status)
    return base::Fail("error executing lvcreate command: {}", r.status.error().message());
  // From here on a failure removes the temporary snapshot. armed lets cleanup run at most once and
  // is cleared once the snapshot is to be kept.
  bool armed = true;
  std::string temp_path = vg + "/" + temp;
  auto cleanup = [&] {
    if (!armed) return;
    armed = false;
    base::Logf("Backup failed, cleaning up snapshot {}", temp_path);
    auto r = o.run({"lvremove", "-f", temp_path}, true);
    if (!r.status)
      base::Logf("Warning: failed to cleanup snapshot {}: {} (output: {})", temp_path, ExitText(r), r.output);
    else
      base::Logf("Successfully cleaned up snapshot {}", temp_path);
  };
  auto fail = [&](base::Error e) -> base::Result<std::optional<BackupResult>> {
    cleanup();
    return std::unexpected(std::move(e));
  };

  run.Print("Activating snapshot...\n");
  // -Ky activates the snapshot even when it carries LVM's activation-skip flag, which thin
  // snapshots get by default.
  if (auto r = run.Step({"lvchange", "-ay", "-Ky", temp_path}); !r.status)
    return fail(base::Errorf("error executing lvchange command: {}", r.status.error().message()));

  StreamOutcome s;
  if (full) {
    s = m.ProcessFullBackup(temp, key);
    if (!s.Err) return fail(base::Errorf("full backup failed: {}", s.Err.error().message()));
    run.Print("Full backup completed successfully!\n");
  } else {
    s = m.ProcessIncrementalBackup(latest->SnapName, temp, key);
    // A skip is not a failure. The temporary snapshot is removed by its device path, and the
    // result is an empty optional. If that removal fails, fail() runs cleanup, which tries once
    // more by VG path.
    if (!s.Err && base::Is(s.Err.error(), ErrSnapshotSkipped)) {
      base::Logf("deleting temp snapshot {}\n", s.Device);
      auto r = run.Step({"lvremove", "-f", s.Device});
      if (!r.status) return fail(base::Errorf("error executing lvremove command: {}", r.status.error().message()));
      armed = false;
      return std::optional<BackupResult>();
    }
    if (!s.Err) return fail(base::Errorf("incremental backup failed: {}", s.Err.error().message()));
    run.Print("Incremental backup completed successfully!\n");
  }
  // Disarmed once the archive is stored, so a failed rename or deactivation below leaves the new
  // snapshot in place.
  armed = false;

  // 13-14
  std::string final_path = s.Device;
  // For example …/vg0/vm1_os_snap1_lock becomes …/vg0/vm1_os_snap1.
  if (final_path.ends_with("_lock")) final_path.resize(final_path.size() - 5);
  base::Logf("renaming temp snapshot {} to {}\n", s.Device, final_path);
  if (auto r = run.Step({"lvrename", s.Device, final_path}, false); !r.status) {
    if (r.exit_code)
      base::Logf("Warning: lvrename failed with exit code {} (snapshot remains as {}): {}", *r.exit_code, s.Device,
                 ExitText(r));
    else
      base::Logf("Warning: lvrename failed (snapshot remains as {}): {}", s.Device, ExitText(r));
    // After a failed rename the snapshot keeps its _lock name, so deactivation targets that name,
    // and the next run treats it as a leftover and removes it.
    final_path = s.Device;
  }
  run.Print("Deactivating snapshot...\n");
  if (auto r = run.Step({"lvchange", "-an", final_path}, false); !r.status) {
    if (r.exit_code)
      base::Logf("Warning: lvchange -an failed with exit code {} for {}: {}", *r.exit_code, final_path, ExitText(r));
    else
      base::Logf("Warning: lvchange -an failed for {}: {}", final_path, ExitText(r));
  }
  run.Print(fmt::format("Archive saved to: {}\n", key));

  // 16: the bases recorded at the start. Those a full run already removed
  // are gone, and the new base may now bear one of their names: only the
  // ones that still are the old snapshots are removed.
  for (const auto& [num, it] : recorded) {
    // Each base recorded at the start is removed, after a full or an incremental run alike, so the
    // snapshot just made becomes the latest; a failed removal only warns.
    if (removed_before.count(it.SnapName)) continue;
    base::Logf("Removing old snapshot {}\n", it.SnapName);
    auto r = run.Step({"lvremove", "-f", it.VG + "/" + it.SnapName}, false);
    if (!r.status) {
      if (r.exit_code)
        base::Logf("Warning: failed to remove old snapshot {} (exit code {}): {} (cleanup can be done manually)",
                   it.SnapName, *r.exit_code, ExitText(r));
      else
        base::Logf("Warning: failed to remove old snapshot {}: {} (cleanup can be done manually)", it.SnapName,
                   ExitText(r));
    }
  }

  BackupResult res;
  res.LV = lv;
  res.S3Key = key;
  // Type is 'full', or the kind without its underscore, such as 'snap3'.
  res.Type = full ? "full" : kind.substr(1);
  res.Size = s.Size;
  res.Timestamp = o.now();
  // Rates come from the stream's own start and end times, so the LVM steps before and after are
  // not counted.
  Rates rates = Calculate(s.Metrics);
  res.DurationMs = rates.DurationMs;
  res.SourceBytes = s.Metrics.SourceBytes;
  res.DiskReadBps = rates.SourceBps;
  res.S3UploadBps = rates.UploadBps;
  res.DiskReadIops = rates.ReadIops;
  return std::optional<BackupResult>(std::move(res));
}

base::Result<std::vector<LVReport>> GetLVs(const ProgramRunner& run) {
  auto r = run({"lvs", "--reportformat=json", "--units=b", "--nosuffix",
                "--options=vg_name,lv_name,origin,lv_size,pool_lv"},
               false);
  if (!r.status) return base::Fail("failed to run lvs: {}", r.status.error().message());
  boost::system::error_code ec;
  auto v = boost::json::parse(r.output, ec);
  // A parse error or a non-object top level fails, while a missing 'report' array gives an empty
  // list.
  if (ec || !v.is_object()) return base::Fail("failed to parse lvs output: {}", ec ? ec.message() : "not an object");
  std::vector<LVReport> out;
  auto* reports = v.as_object().if_contains("report");
  if (!reports || !reports->is_array()) return out;
  // Missing or non-string fields become empty strings, so an LV without origin or pool reads as
  // ''.
  auto text = [](const boost::json::object& o, const char* k) -> std::string {
    auto* f = o.if_contains(k);
    return f && f->is_string() ? std::string(f->as_string()) : "";
  };
  for (const auto& rep : reports->as_array()) {
    auto* lvs = rep.is_object() ? rep.as_object().if_contains("lv") : nullptr;
    if (!lvs || !lvs->is_array()) continue;
    for (const auto& l : lvs->as_array()) {
      if (!l.is_object()) continue;
      const auto& o = l.as_object();
      out.push_back({text(o, "vg_name"), text(o, "lv_name"), text(o, "lv_size"), text(o, "origin"), text(o, "pool_lv")});
    }
  }
  return out;
}

base::Status BackupAll(Client& c, const CycleOptions& o) {
  Run run{o};
  auto lvs = GetLVs(o.run);
  if (!lvs) return base::Fail("failed to get LVs: {}", lvs.error().message());
  for (const auto& lv : *lvs) {
    run.Print(fmt::format("---\nLV: {}/{}\n Size: {} bytes\n Origin: {}\n", lv.vg_name, lv.lv_name, lv.lv_size,
                          lv.origin));
    const char* skip = nullptr;
    const std::string& n = lv.lv_name;
    // The first matching rule wins. A _full LV with no origin is one whose volume was removed. An
    // origin starting with tpl_ passes the snapshot rule. LVs outside a thin pool and names
    // without an underscore are passed over.
    if (lv.origin.empty() && n.ends_with("_full")) skip = "    (Origin is empty, original LV removed)\n";
    else if (n.starts_with("tpl_")) skip = "    (template skipped)\n\n";
    else if (n.ends_with("_nvram")) skip = "    (nvram skipped)\n\n";
    else if (n.ends_with(".tock")) skip = "    (.tock skipped)\n\n";
    else if (!lv.origin.empty() && !lv.origin.starts_with("tpl_")) skip = "    (snapshot skipped)\n\n";
    else if (lv.pool_lv.empty()) skip = "    (not part of a thin pool, skipped)\n\n";
    else if (n.find("_migrated_") != std::string::npos) skip = "    (_migrated_ skipped)\n\n";
    else if (n.ends_with("swap")) skip = "    (swap skipped)\n\n";
    else if (n.find('_') == std::string::npos) skip = "    (skipped, only backing up LVs with an underscore)\n\n";
    if (skip) {
      run.Print(skip);
      continue;
    }
    auto size = base::ParseInt(lv.lv_size);
    if (!size) {
      run.Print("failed to calculate LV size\n");
      continue;
    }
    // Printed in units of 2^30 bytes: 21474836480 gives 20.00 GB.
    run.Print(fmt::format("  LV Size: {:.2f} GB\n", double(*size) / 1073741824.0));
    // A failed volume is logged and the loop goes on, so BackupAll returns success once the
    // listing has worked, whatever each backup did.
    if (auto r = RunBackup(c, lv.vg_name, lv.pool_lv, n, o); !r)
      base::Logf("Backup failed for {}/{}: {}", lv.vg_name, n, r.error().message());
    run.Print("\n");
  }
  return base::Ok();
}

}  // namespace backup
