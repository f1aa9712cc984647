/*
 * Checks every name, path and pool against RE2 patterns, then drives a node's incus tool through
 * RunSSH to create, mount, unmount, delete and resize custom filesystem volumes. Each operation
 * runs all of its checks before its first node command, so a refused input leaves the node
 * untouched. Attach, detach and resize derive the same device name, "vol-" plus the spec's name,
 * and resolve the pool the same way in CheckedPool. A volume attached under one pool must
 * therefore be detached and resized with that same pool name.
 */
#include "panel/services/container/volumes.h"

#include <re2/re2.h>

#include <algorithm>

#include "panel/services/container/node.h"
#include "panel/services/container/quote.h"
#include "pkg/base/log.h"

namespace container {
namespace {

const RE2& NameRule() {
  // One to 32 lower-case letters and digits, where each dash must be followed by a letter or
  // digit: "a-b" passes, but "a--b", "-a" and "a-" do not.
  static const RE2 kRe("^[a-z0-9](?:-?[a-z0-9]){0,31}$");
  return kRe;
}
const RE2& PathRule() {
  // One or more segments of letters, digits, "_" and "-", each after a single "/". So
  // "/var/lib/data" passes, while "/", "/data/", "/var//lib" and any segment with a dot (thus
  // "..") fail.
  static const RE2 kRe("^/[A-Za-z0-9_-]+(?:/[A-Za-z0-9_-]+)*$");
  return kRe;
}
// Pool names come from containers rows, which a node's own listing filled.
const RE2& PoolRule() {
  // A letter or digit, then up to 62 letters, digits, "_", "." or "-", so 63 characters at most.
  static const RE2 kRe("^[A-Za-z0-9][A-Za-z0-9_.-]{0,62}$");
  return kRe;
}

base::Result<std::string> CheckedPool(const std::string& pool) {
  // An empty pool falls back to the panel's default pool; any other value must match PoolRule, or
  // the operation stops before any command.
  if (pool.empty()) return std::string(kVolumePool);
  if (!RE2::FullMatch(pool, PoolRule())) return base::Fail("invalid storage pool {}", QuoteText(pool));
  return pool;
}

// Storage volume names go into command lines unquoted: both forms are
// lower-case letters, digits and "-", at most 64 characters.
const RE2& StorageNameRule() {
  // Unlike NameRule, this admits "--" inside the name, which StorageVolumeName's
  // "<volume>--ct<id>" form needs. A single character passes through the optional group.
  static const RE2 kRe("^[a-z0-9](?:[a-z0-9-]{0,62}[a-z0-9])?$");
  return kRe;
}

// Detach and resize check all three names together and report one generic message, whichever of
// them fails.
bool NamesFit(const std::string& container, const std::string& volume, const std::string& storage) {
  return ValidContainerName(container) && RE2::FullMatch(volume, NameRule()) &&
         RE2::FullMatch(storage, StorageNameRule());
}

}  // namespace

std::string_view ContainerNameFault(std::string_view name) {
  // The checks run in order: empty, characters, ends, then length. So "Web-" is told about its
  // capital letter rather than its dash.
  if (name.empty()) return "name is required";
  auto allowed = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; };
  if (!std::ranges::all_of(name, allowed)) return "name must contain only lowercase letters, digits, and dashes";
  if (name.front() == '-' || name.back() == '-') return "name must not begin or end with a dash";
  // This is reached only when every character is allowed, so a 64-character name of letters is
  // told its length.
  if (name.size() > kMaxContainerName) return "name must be at most 63 characters";
  return {};
}

bool ValidContainerName(const std::string& name) { return ContainerNameFault(name).empty(); }

std::string StorageVolumeName(int64_t container_id, const std::string& volume) {
  // Id 12 with "data" gives "data--ct12". For any non-negative id the result has at most 32 + 4 +
  // 19 = 55 characters, within StorageNameRule's 64.
  return fmt::format("{}--ct{}", volume, container_id);
}

std::string LegacyStorageVolumeName(const std::string& container, const std::string& volume) {
  return container + "-" + volume;
}

base::Status ValidateVolumeSpec(const std::string& name, const std::string& path, int64_t size,
                                const std::string&) {
  if (name.empty()) return base::Fail("volume name is required");
  if (!RE2::FullMatch(name, NameRule()))
    return base::Fail("volume name {} must match [a-z0-9-], 1-32 chars, no leading/trailing dash", QuoteText(name));
  if (path.empty()) return base::Fail("volume path is required");
  // "/" gets its own message here, before PathRule, which would also reject it.
  if (path == "/") return base::Fail("volume path cannot be {}", QuoteText(path));
  if (!RE2::FullMatch(path, PathRule()))
    return base::Fail(
        "volume path {} must be an absolute path (e.g. /var/lib/postgresql/data) with no .. or shell metacharacters",
        QuoteText(path));
  // Zero is allowed and means no size limit; AttachVolume then leaves size= off the create
  // command.
  if (size < 0) return base::Fail("volume size_bytes must be >= 0 (0 means unlimited)");
  return base::Ok();
}

base::Status AttachVolume(const std::string& host, const std::string& container, const std::string& volume,
                          const VolumeSpec& spec, const std::string& pool_name) {
  // Wrapping puts "invalid volume spec: " in front of the check's message.
  if (auto ok = ValidateVolumeSpec(spec.Name, spec.Path, spec.SizeBytes, spec.Source); !ok)
    return base::Fail(ok.error().Wrap("invalid volume spec"));
  // The names go into the command line unquoted.
  if (!ValidContainerName(container)) return base::Fail("invalid container name {}", QuoteText(container));
  if (!RE2::FullMatch(volume, StorageNameRule()))
    return base::Fail("invalid storage volume name {}", QuoteText(volume));
  auto pool = CheckedPool(pool_name);
  if (!pool) return base::Fail(pool.error());
  // spec.Name has passed NameRule above. Detach builds the same name, which is how it finds this
  // device.
  std::string device = "vol-" + spec.Name;

  std::string create =
      fmt::format("{} storage volume create --type filesystem -- {} {}", IncusBinPath(), *pool, volume);
  if (spec.SizeBytes > 0) create += fmt::format(" size={}", spec.SizeBytes);
  // An already-existing volume is reused as it stands, so a repeated attach still reaches the
  // device step. Any other failure stops before the mount.
  if (auto r = RunSSH(host, create); !r && !base::Is(r.error(), ErrAlreadyOnNode))
    return base::Fail(r.error().Wrap("incus storage volume create " + volume));

  // The device's source is the volume created just above, so this command must follow the create.
  std::string add = fmt::format("{} config device add -- {} {} disk pool={} source={} path={} shift=true",
                                IncusBinPath(), container, device, *pool, volume, spec.Path);
  // Tolerating an existing device lets a repeated attach succeed from start to end.
  if (auto r = RunSSH(host, add); !r && !base::Is(r.error(), ErrAlreadyOnNode))
    return base::Fail(r.error().Wrap("incus config device add " + device));

  base::Logf("container: attached volume {} → {} on {}/{}", spec.Path, volume, host, container);
  return base::Ok();
}

base::Status DetachVolume(const std::string& host, const std::string& container, const std::string& volume, bool purge,
                          const VolumeSpec& spec, const std::string& pool_name) {
  if (!NamesFit(container, spec.Name, volume)) return base::Fail("invalid volume name for detach");
  auto pool = CheckedPool(pool_name);
  if (!pool) return base::Fail(pool.error());
  std::string device = "vol-" + spec.Name;

  // A device that is already gone counts as removed, so detaching twice is not an error.
  if (auto r = RunSSH(host, fmt::format("{} config device remove -- {} {}", IncusBinPath(), container, device));
      !r && !base::Is(r.error(), ErrNotOnNode))
    return base::Fail(r.error().Wrap("incus config device remove " + device));
  // Without purge, the volume and its data stay in the pool, and a later attach with the same
  // volume name reuses them.
  if (!purge) return base::Ok();

  // No error is tolerated here. A delete that fails, fails the call after the device has already
  // been removed.
  if (auto r = RunSSH(host, fmt::format("{} storage volume delete -- {} {}", IncusBinPath(), *pool, volume)); !r)
    return base::Fail(r.error().Wrap("incus storage volume delete " + volume));
  base::Logf("container: detached volume {} (purged {}) on {}/{}", spec.Path, volume, host, container);
  return base::Ok();
}

base::Status ResizeVolume(const std::string& host, const std::string& container, const std::string& volume,
                          int64_t size, const VolumeSpec& spec, const std::string& pool_name) {
  // The size is checked before the names, so a negative size is refused whatever the names are.
  if (size < 0) return base::Fail("size_bytes must be >= 0");
  if (!NamesFit(container, spec.Name, volume)) return base::Fail("invalid volume name for resize");
  auto pool = CheckedPool(pool_name);
  if (!pool) return base::Fail(pool.error());
  // The size goes out as decimal bytes with no unit; 0 is sent as it is.
  if (auto r = RunSSH(host, fmt::format("{} storage volume set -- {} {} size {}", IncusBinPath(), *pool, volume, size));
      !r)
    return base::Fail(r.error().Wrap("incus storage volume set size"));
  return base::Ok();
}

}  // namespace container
