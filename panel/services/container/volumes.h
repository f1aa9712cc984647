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

struct VolumeSpec {
  std::string Name;       // "name"
  std::string Path;       // "container_path"
  int64_t SizeBytes = 0;  // "size_bytes"; 0 is no limit
  std::string Source;     // "source", left out of JSON when empty
};

base::Status ValidateVolumeSpec(const std::string& name, const std::string& path, int64_t size,
                                const std::string& source);

// The node's name for a volume made now, kept by the records as
// incus_volume: the volume's name, "--ct" and the container's id. No two
// containers' volumes share it, and no volume of a deleted container ever
// reaches a new one of the same name, as ids are never reused. Nor can a
// name of the older form (LegacyStorageVolumeName) take this form: no
// container name ends in "-", and no volume name begins with "-" or holds
// "--".
std::string StorageVolumeName(int64_t container_id, const std::string& volume);
// The older form, container + "-" + volume, which records made before keep:
// it is ambiguous ("ab" with "c-d" and "ab-c" with "d" both give ab-c-d).
std::string LegacyStorageVolumeName(const std::string& container, const std::string& volume);

// The node tool's instance name rule: lower-case letters, digits and inner
// "-", at most 63 characters.
bool ValidContainerName(const std::string& name);
inline constexpr size_t kMaxContainerName = 63;
// Why a name breaks that rule, as a user-facing text; empty when it keeps it.
// The characters are judged first: a name with a capital letter is told so,
// whatever its length or ends.
std::string_view ContainerNameFault(std::string_view name);

// volume is the node's name of the container's volume (its record's, or
// StorageVolumeName for a new one), and must be that container's own: an
// existing volume of that name is attached as it stands. pool is the
// container's own storage pool (its containers row); the empty text is the
// panel's default pool. A pool name must be a plain word.
base::Status AttachVolume(const std::string& host, const std::string& container, const std::string& volume,
                          const VolumeSpec& spec, const std::string& pool = kVolumePool);
base::Status DetachVolume(const std::string& host, const std::string& container, const std::string& volume, bool purge,
                          const VolumeSpec& spec, const std::string& pool = kVolumePool);
base::Status ResizeVolume(const std::string& host, const std::string& container, const std::string& volume,
                          int64_t size, const VolumeSpec& spec, const std::string& pool = kVolumePool);

}  // namespace container
