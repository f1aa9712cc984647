// The release manifest as the release server publishes it, and what the
// updater reads from the panel's configuration and version files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"

namespace updater {

inline constexpr int64_t kManifestVersion = 2;
inline constexpr const char* kArch = "amd64";

struct Artifact {
  std::string tarball_url;
  std::string sha256;  // 64 lower-case hex digits of the archive
};

struct FileEntry {
  std::string path;  // relative to the archive's root
  std::string sha256;
  int64_t size = 0;
};

struct Manifest {
  int64_t manifest_version = 0;
  std::string version;
  std::string channel;
  std::string build_datetime;
  std::string git_commit;
  std::string git_datetime;
  std::string min_updater_version;
  std::string min_moxel_version;
  std::map<std::string, Artifact> artifacts;                   // by architecture
  std::map<std::string, std::vector<std::string>> system_update;  // by operating-system id
  std::map<std::string, std::vector<FileEntry>> files;        // by architecture
};

// Extra keys are ignored; a value of the wrong JSON type fails; null leaves
// the field empty.
base::Result<Manifest> DecodeManifest(std::string_view json);

// own: this updater's version; installed: the panel's installed version.
base::Status ValidateManifest(const Manifest& m, std::string_view own, std::string_view installed);

// The configuration file is read line by line, never parsed as a whole, so
// that whatever else the panel keeps in it cannot stop an update.
std::string ReadUpdateURL(const std::string& config_path);
std::string ReadUpdateChannel(const std::string& config_path);
std::string BuildManifestURL(std::string_view base, std::string_view channel);
// The trimmed version file; empty when it cannot be read.
std::string ReadCurrentMoxelVersion(const std::string& version_path);

bool IsChannel(std::string_view c);

}  // namespace updater
