/*
 * Installs a release tree onto the host with a way back. InstallFromDir runs optional system
 * commands, snapshots the current files that SavedFiles lists, and stops the panel service, plus
 * the backup service if it is active. It then copies the tree, reloads systemd, starts the
 * services and smoke-tests moxel. A failure after the snapshot goes to Rollback, which restores
 * the snapshot, reloads and restarts the services, and returns the original cause. Host paths are
 * built through Settings::HostPath.
 */
#include "updater/install.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "updater/fsutil.h"
#include "updater/log.h"
#include "updater/manifest.h"
#include "updater/process.h"

namespace updater {

namespace {

constexpr const char* kVersionFile = "/usr/lib/tavrinx/version/version.txt";
constexpr const char* kUnitDir = "/etc/systemd/system";

}  // namespace

const std::vector<std::string>& SavedFiles() {
  static const std::vector<std::string> kFiles{
      "/usr/bin/moxel",
      "/usr/bin/tavrinx-updater",
      "/usr/bin/tavrinx-backupd",
      "/etc/systemd/system/tavrinx.service",
      "/etc/systemd/system/tavrinx-backupd.service",
      "/etc/systemd/system/tavrinx-update.service",
      "/etc/systemd/system/tavrinx-update.timer",
      kVersionFile,
  };
  return kFiles;
}

base::Status RunSystemCommands(const Settings& s, const std::vector<std::string>& commands) {
  for (const auto& cmd : commands) {
    Step("system_cmd", {"cmd", cmd});
    // Each command runs under bash -c with command_limit as its timeout and
    // DEBIAN_FRONTEND=noninteractive; the first failing command stops the list.
    auto r = RunWithTimeout({s.bash, "-c", cmd}, s.command_limit, {"DEBIAN_FRONTEND=noninteractive"});
    if (!r.output.empty()) Step("system_cmd_output", {"output", r.output});
    if (!r.status) return base::Fail(r.status.error().Wrap(fmt::format("command {}", Quote(cmd))));
  }
  return base::Ok();
}

std::string DetectOSID(const Settings& s) {
  auto text = base::ReadFile(s.os_release_path);
  if (!text) return "";
  for (const auto& line : base::Split(*text, "\n")) {
    if (!line.starts_with("ID=")) continue;
    // Surrounding quotes are stripped, so ID="debian" and ID=debian both give debian; a missing
    // file or a missing ID line gives an empty string.
    std::string_view v = std::string_view(line).substr(3);
    while (v.starts_with('"')) v.remove_prefix(1);
    while (v.ends_with('"')) v.remove_suffix(1);
    return std::string(v);
  }
  return "";
}

bool ServiceIsActive(const Settings& s, const std::string& unit) {
  return RunCmd(s.systemctl, {"is-active", "--quiet", unit}).has_value();
}

base::Result<std::string> SnapshotForRollback(const Settings& s) {
  if (auto r = base::MakeDirs(s.snapshot_root, 0755); !r) return base::Fail(r.error());
  std::string version = ReadCurrentMoxelVersion(s.version_path);
  if (version.empty()) version = "unknown";
  // The name is a single folder whatever the version text holds.
  std::string name = base::ReplaceAll(Cut(version, 40), "/", "_");
  // Slashes become underscores. With version "1.1.0" and a clock reading of 1700, the folder is
  // snapshot_root/1.1.0-1700.
  if (name == "." || name == "..") name = "unknown";
  std::string dir = fmt::format("{}/{}-{}", s.snapshot_root, name, s.clock());
  if (auto r = base::MakeDirs(dir, 0755); !r) return base::Fail(r.error());
  for (const auto& abs : SavedFiles()) {
    std::string host = s.HostPath(abs);
    struct stat st;
    // Files absent on the host are skipped, so the snapshot holds only what existed; Rollback
    // relies on a missing version file to delete the one a release added.
    if (stat(host.c_str(), &st) != 0) continue;
    // stat follows links, so a host link is saved as a copy of its target, with the target's
    // permission bits.
    if (auto r = AtomicCopy(host, dir + abs, st.st_mode & 0777); !r)
      return base::Fail(r.error().Wrap(fmt::format("snapshot {}", abs)));
  }
  PruneOldSnapshots(s);
  return dir;
}

void PruneOldSnapshots(const Settings& s) {
  DIR* d = opendir(s.snapshot_root.c_str());
  if (!d) return;
  std::vector<std::pair<struct timespec, std::string>> dirs;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string path = s.snapshot_root + "/" + std::string(n);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    dirs.emplace_back(st.st_mtim, path);
  }
  closedir(d);
  if (dirs.size() <= s.snapshots_kept) return;
  std::sort(dirs.begin(), dirs.end(), [](const auto& a, const auto& b) {
    // Sorted oldest first by modification time. The loop then removes all but the last
    // snapshots_kept: for example, 7 folders with 5 kept removes the two oldest. Failures are
    // ignored.
    return a.first.tv_sec != b.first.tv_sec ? a.first.tv_sec < b.first.tv_sec : a.first.tv_nsec < b.first.tv_nsec;
  });
  for (size_t i = 0; i + s.snapshots_kept < dirs.size(); ++i) (void)RemoveTree(dirs[i].second);
}

base::Status RestoreSnapshot(const Settings& s, const std::string& snapshot) {
  return WalkTree(snapshot, [&](const std::string& path, const std::string& rel, const struct stat& st) -> base::Status {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    // The snapshot folder mirrors absolute host paths, so rel "usr/bin/moxel" goes back to
    // HostPath("/usr/bin/moxel").
    if (auto r = AtomicCopy(path, s.HostPath("/" + rel), st.st_mode & 0777); !r)
      return base::Fail(r.error().Wrap(fmt::format("restore {}", rel)));
    return base::Ok();
  });
}

base::Error Rollback(const Settings& s, const std::string& snapshot, bool backupd_active, const base::Error& cause) {
  Step("rollback", {"from", snapshot, "reason", cause.message()});
  if (auto r = RestoreSnapshot(s, snapshot); !r) {
    Step("rollback_failed", {"msg", r.error().message()});
    // When the restore fails, services are left as they are, and the message joins the cause with
    // the restore error.
    return base::Errorf("{}; rollback also failed: {}", cause.message(), r.error().message());
  }
  // A version file the release brought where there was none goes too.
  if (!base::FileExists(snapshot + kVersionFile)) unlink(s.HostPath(kVersionFile).c_str());
  Step("daemon_reload");
  (void)RunCmd(s.systemctl, {"daemon-reload"});
  if (auto r = RunCmd(s.systemctl, {"restart", kPanelUnit}); !r) {
    Step("rollback_restart_failed", {"msg", r.error().message()});
    return base::Errorf("{}; rollback restart failed: {}", cause.message(), r.error().message());
  }
  if (backupd_active) (void)RunCmd(s.systemctl, {"restart", kBackupdUnit});
  return cause;
}

base::Status SmokeMoxelVersion(const Settings& s, std::chrono::milliseconds limit) {
  // A hanging panel program is killed at the limit rather than left running
  // beside the restarted service.
  ProcessResult r = RunProcess({s.HostPath("/usr/bin/moxel"), "--version"}, {}, limit);
  if (r.timed_out) return base::Fail("moxel --version did not return within {}", FormatDuration(limit));
  std::string out = base::Trim(r.output);
  if (!r.status) return base::Fail("moxel --version: {} (output: {})", r.status.error().message(), out);
  Step("smoke_ok", {"output", out});
  return base::Ok();
}

namespace {

base::Status CopyTree(const Settings& s, const std::string& dir) {
  char buf[PATH_MAX];
  // The release folder's real path is the reference for links, so a tree reached through a symlink
  // still matches the resolved link targets.
  if (!realpath(dir.c_str(), buf)) return base::Fail(ErrnoError("realpath", dir, errno));
  std::string real_dir = buf;
  std::string config = CleanPath(s.config_path);
  return WalkTree(dir, [&](const std::string& path, const std::string& rel, const struct stat& st) -> base::Status {
    std::string target = s.HostPath("/" + rel);
    if (S_ISDIR(st.st_mode)) {
      struct stat existing;
      // Existing host folders keep their mode; only missing ones are created, with the release's
      // permission bits.
      if (stat(target.c_str(), &existing) == 0) return base::Ok();
      return base::MakeDirs(target, st.st_mode & 0777);
    }
    // The host's configuration file is never overwritten, whatever the release carries at that
    // path.
    if (target == config) return base::Ok();
    std::string base_name = BaseName(rel);
    if (base_name.ends_with(".service") || base_name.ends_with(".timer"))
      target = s.HostPath(std::string(kUnitDir) + "/" + base_name);
    if (S_ISLNK(st.st_mode)) {
      // Installed links are copies of release files, never of host files.
      char rbuf[PATH_MAX];
      // realpath resolves the whole chain; a link that does not resolve, or whose final target
      // lies outside the resolved release folder, fails the install.
      if (!realpath(path.c_str(), rbuf) || !std::string_view(rbuf).starts_with(real_dir + "/"))
        return base::Fail("link {} leaves the release tree", rel);
    }
    // AtomicCopy follows a link, so the host gets a regular file holding the target's content.
    return AtomicCopy(path, target, st.st_mode & 0777);
  });
}

}  // namespace

base::Status InstallFromDir(const Settings& s, const std::string& dir, const std::vector<std::string>& commands) {
  // System commands run before any file is snapshotted or any service is stopped, so their failure
  // ends the pass before the install steps begin.
  if (!commands.empty()) {
    if (auto r = RunSystemCommands(s, commands); !r) return base::Fail(r.error().Wrap("system update"));
  }
  // The backup service's state is read before anything is stopped, so the start step and Rollback
  // restart it only if it was running.
  bool backupd_active = ServiceIsActive(s, kBackupdUnit);
  auto snap = SnapshotForRollback(s);
  if (!snap) return base::Fail(snap.error().Wrap("snapshot for rollback"));
  Step("snapshot", {"dir", *snap});

  Step("stop_service", {"name", kPanelUnit});
  if (auto r = RunCmd(s.systemctl, {"stop", kPanelUnit}); !r)
    Step("stop_service_warn", {"name", kPanelUnit, "msg", r.error().message()});
  if (backupd_active) {
    Step("stop_service", {"name", kBackupdUnit});
    (void)RunCmd(s.systemctl, {"stop", kBackupdUnit});
  }

  Step("install", {"src", dir});
  // From here on, every failure goes through Rollback, which returns the cause, extended by a
  // restore or restart error if one occurs.
  if (auto r = CopyTree(s, dir); !r) return base::Fail(Rollback(s, *snap, backupd_active, r.error().Wrap("install files")));
  Step("daemon_reload");
  (void)RunCmd(s.systemctl, {"daemon-reload"});

  Step("start_service", {"name", kPanelUnit});
  if (auto r = RunCmd(s.systemctl, {"start", kPanelUnit}); !r)
    return base::Fail(Rollback(s, *snap, backupd_active, r.error().Wrap(fmt::format("start {}", kPanelUnit))));
  if (backupd_active) {
    Step("start_service", {"name", kBackupdUnit});
    if (auto r = RunCmd(s.systemctl, {"start", kBackupdUnit}); !r)
      Step("start_service_warn", {"name", kBackupdUnit, "msg", r.error().message()});
  }

  std::string limit = FormatDuration(s.smoke_limit);
  Step("smoke", {"cmd", "moxel --version", "timeout", limit});
  if (auto r = SmokeMoxelVersion(s, s.smoke_limit); !r)
    return base::Fail(Rollback(s, *snap, backupd_active, r.error().Wrap("smoke test")));
  return base::Ok();
}

}  // namespace updater
