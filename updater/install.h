// Puts a verified release tree in place: the release's system commands, a
// rollback snapshot of the installed programs, units and version file, the
// service stop, the copy over the file-system root, the restarts, the smoke
// test of the new panel program, and the rollback when any of that fails
// after the services were stopped.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/base/error.h"
#include "updater/settings.h"

namespace updater {

inline constexpr const char* kPanelUnit = "tavrinx.service";
inline constexpr const char* kBackupdUnit = "tavrinx-backupd.service";

// The host files a snapshot saves, in this order, each only when present.
// The version file is among them so that a rolled-back release is seen as
// not installed and is tried again by a later pass.
const std::vector<std::string>& SavedFiles();

base::Status InstallFromDir(const Settings& s, const std::string& dir, const std::vector<std::string>& commands);

base::Status RunSystemCommands(const Settings& s, const std::vector<std::string>& commands);
std::string DetectOSID(const Settings& s);
bool ServiceIsActive(const Settings& s, const std::string& unit);

base::Result<std::string> SnapshotForRollback(const Settings& s);
void PruneOldSnapshots(const Settings& s);
base::Status RestoreSnapshot(const Settings& s, const std::string& snapshot);
// Restores the snapshot and restarts the services; the result is the cause,
// or the cause with the rollback's own failure appended.
base::Error Rollback(const Settings& s, const std::string& snapshot, bool backupd_active, const base::Error& cause);

// Runs <root>/usr/bin/moxel --version; a run past the limit is killed.
base::Status SmokeMoxelVersion(const Settings& s, std::chrono::milliseconds limit);

}  // namespace updater
