// One backup run of one thin volume, and the nightly pass over all volumes
// of the node. Between runs one snapshot per volume stays on the node as the
// base of the next incremental: V_full after a full run, <stem>N after the
// N-th incremental. A run takes the volume lock, finds that base, makes a new
// snapshot under a temporary "_lock" name, streams it (full image or
// changed-block archive), renames it to its final name and removes the
// older bases.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/backup/names.h"
#include "pkg/backup/thin.h"
#include "pkg/base/error.h"

namespace backup {

class Client;

// What a run touches outside itself; the defaults are the node's own.
struct CycleOptions {
  ProgramRunner run = RunProgram;
  std::string dev_root = "/dev";
  std::string lock_dir;  // empty: the default lock folder
  std::function<int64_t()> now = [] {
    return int64_t(std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count());
  };
  std::function<void(std::string_view)> print;  // standard output when empty
  std::chrono::milliseconds flush_pause{500};
  std::function<bool()> interactive;
  std::function<bool(const std::string&)> exists;  // the pool device exists; the file system's answer when empty
};

struct SnapshotListItem {
  std::string Line;
  int64_t Num = 0;
  std::string NameOnly;  // the stem
  std::string SnapName;
  std::string VG;
  std::string ThinPool;
};

// Duration in ms and the three rates of a stream's figures.
struct Rates {
  int64_t DurationMs = 0, SourceBps = 0, UploadBps = 0, ReadIops = 0;
};
Rates Calculate(const BackupMetrics& m);

// "vg/volume", names of LVM's characters only; the pool is "thin_" + group.
// Nothing (and no error) when the volume had no changes.
base::Result<std::optional<BackupResult>> DoBackup(Client& c, const std::string& lv, const CycleOptions& o = {});
base::Result<std::optional<BackupResult>> RunBackup(Client& c, const std::string& vg, const std::string& pool,
                                                    const std::string& lv, const CycleOptions& o = {});

struct LVReport {
  std::string vg_name, lv_name, lv_size, origin, pool_lv;
};
base::Result<std::vector<LVReport>> GetLVs(const ProgramRunner& run = RunProgram);
// Every volume that is not passed over by the rules, one after another.
base::Status BackupAll(Client& c, const CycleOptions& o = {});

}  // namespace backup
