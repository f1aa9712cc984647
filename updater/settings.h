// Everything one update pass reads from the host that tests need to move:
// fixed paths, programs, time limits, the clock and how the program replaces
// itself. The defaults are the production values; the program itself only
// ever runs with them, so that the re-executed updater behaves exactly like
// the one that started the pass.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/base/time.h"

namespace updater {

using namespace std::chrono_literals;

// The updater's own version, compared with a release's min_updater_version.
inline constexpr const char* kUpdaterVersion = "0.1.1";

// The name of each run's work folder under tmp_dir begins with this.
inline constexpr std::string_view kWorkDirPrefix = "tavrinx-update-";

// Replaces the running program image (same process id and environment).
// Returns only on failure.
using ExecFn = std::function<base::Status(const std::string& path, const std::vector<std::string>& argv)>;

struct Settings {
  std::string config_path = "/etc/tavrinx/config.ini";
  std::string version_path = "/usr/lib/tavrinx/version/version.txt";
  std::string os_release_path = "/etc/os-release";
  // The file-system root a release tree mirrors: usr/bin/moxel in the tree
  // lands at <root>/usr/bin/moxel.
  std::string root = "/";
  std::string snapshot_root = "/var/lib/tavrinx/rollback";
  // Where each run makes its private work folder, which holds the archive,
  // the extraction folder and the staged updater.
  std::string tmp_dir = "/tmp";
  // Trust anchors for the release server; empty means the system's bundle.
  std::string ca_bundle;
  std::string systemctl = "systemctl";
  std::string bash = "bash";
  // The running program's file; empty means the kernel's answer for this process.
  std::string self_path;
  std::string own_version = kUpdaterVersion;

  std::chrono::milliseconds manifest_limit = 30s;
  std::chrono::milliseconds download_limit = 300s;
  std::chrono::milliseconds smoke_limit = 10s;
  std::chrono::milliseconds command_limit = 600s;
  int64_t stale_after_seconds = 86400;
  size_t snapshots_kept = 5;

  base::Clock clock = base::UnixNow;
  ExecFn exec;  // empty: execv

  // <root> joined with an absolute host path such as "/usr/bin/moxel".
  std::string HostPath(std::string_view abs) const;
  // Where updaters before the private work folders staged the new program.
  std::string StagedUpdaterPath() const { return tmp_dir + "/tavrinx-updater-new"; }
};

}  // namespace updater
