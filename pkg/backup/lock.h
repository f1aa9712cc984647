// The per-volume lock that keeps a backup and a restore (or two backups) of
// one volume from running at once: an advisory whole-file lock on
// <dir>/<group_volume>.lock, taken without waiting and held by the open file,
// so it ends with the process. The file keeps who locked it last.
//
// The per-pool lock (LockThinPool) is the same kind of lock on
// <dir>/<group_pool>.metadata-snap.lock, waited for: a thin pool has one
// metadata snapshot, and the runs on its volumes take turns with it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace backup {

inline constexpr std::string_view kLockDir = "/var/lock/tavrinx-backup";

class LVLock {
 public:
  LVLock() = default;
  LVLock(LVLock&& o) noexcept : fd_(o.fd_), lv_path_(std::move(o.lv_path_)) { o.fd_ = -1; }
  LVLock& operator=(LVLock&&) = delete;
  ~LVLock() { (void)Unlock(); }

  base::Status Unlock();

 private:
  friend base::Result<LVLock> TakeLock(const std::string& path, std::string dir, std::string_view suffix, bool wait);
  int fd_ = -1;
  std::string lv_path_;  // group/volume

 public:
  const std::string& Path() const { return lv_path_; }
};

// lv_path is group/volume; an empty dir is kLockDir.
base::Result<LVLock> LockLV(const std::string& lv_path, std::string dir = "");
// pool_path is group/pool; waits while another run holds it.
base::Result<LVLock> LockThinPool(const std::string& pool_path, std::string dir = "");

// The first four bytes of the data's SHA-256, big-endian.
uint32_t CalculateChecksum(std::string_view data);

}  // namespace backup
