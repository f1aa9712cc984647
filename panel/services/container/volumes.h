// Persistent volumes: custom filesystem volumes of a node's storage pool,
// mounted into a container as disk devices, which outlive the container's
// root file system. The operations here run the node's commands only; the
// callers keep the volume records.
//
// Names and paths go into command lines unquoted: only values that passed
// the patterns below (and container names that passed the creation rule)
// ever reach them, and neither pattern admits a shell metacharacter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace container {

inline constexpr const char* kVolumePool = "tavrinx-pool";
inline constexpr size_t kMaxStorageVolumeName = 64;

struct VolumeSpec {
  std::string Name;       // "name"
  std::string Path;       // "container_path"
  int64_t SizeBytes = 0;  // "size_bytes"; 0 is no limit
  std::string Source;     // "source", left out of JSON when empty
};

base::Status ValidateVolumeSpec(const std::string& name, const std::string& path, int64_t size,
                                const std::string& source);

// container + "-" + volume: the node's name for the volume, kept by the
// records as incus_volume.
std::string StorageVolumeName(const std::string& container, const std::string& volume);

// The node tool's instance name rule: lower-case letters, digits and inner
// "-", at most 63 characters.
bool ValidContainerName(const std::string& name);
inline constexpr size_t kMaxContainerName = 63;
// Why a name breaks that rule, as a user-facing text; empty when it keeps it.
// The characters are judged first: a name with a capital letter is told so,
// whatever its length or ends.
std::string_view ContainerNameFault(std::string_view name);

// pool is the container's own storage pool (its containers row); the empty
// text is the panel's default pool. A pool name must be a plain word.
base::Status AttachVolume(const std::string& host, const std::string& container, const VolumeSpec& spec,
                          const std::string& pool = kVolumePool);
base::Status DetachVolume(const std::string& host, const std::string& container, bool purge,
                          const VolumeSpec& spec, const std::string& pool = kVolumePool);
base::Status ResizeVolume(const std::string& host, const std::string& container, int64_t size,
                          const VolumeSpec& spec, const std::string& pool = kVolumePool);

}  // namespace container
