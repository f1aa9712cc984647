/*
 * Takes and releases the flock files described in lock.h, and derives the short checksum that
 * restore logs on a mismatch. TakeLock turns the path into a file name, locks it exclusively,
 * writes the pid, time and volume into it, and hands the open descriptor to an LVLock. That
 * LVLock's Unlock or destructor releases it.
 */
#include "pkg/backup/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"

namespace backup {

base::Result<LVLock> TakeLock(const std::string& lv_path, std::string dir, std::string_view suffix, bool wait) {
  if (dir.empty()) dir = std::string(kLockDir);
  if (auto st = base::MakeDirs(dir, 0755); !st) return base::Fail("failed to create lock directory: {}", st.error().message());
  // "vg0/vm1_os" with suffix ".lock" gives <dir>/vg0_vm1_os.lock.
  std::string file = dir + "/" + base::ReplaceAll(lv_path, "/", "_") + std::string(suffix);
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail("failed to open lock file: {}", std::strerror(errno));
  int got;
  // The call is retried only on EINTR. Without wait, a lock held elsewhere fails with EWOULDBLOCK.
  while ((got = ::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (got != 0) {
    // errno is saved because close may overwrite it.
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return base::Fail("LV {} is currently locked by another backup/restore operation", lv_path);
    return base::Fail("failed to acquire lock: {}", std::strerror(e));
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string ts = stamp;
  // RFC 3339 wants the offset as +hh:mm ("Z" for UTC).
  if (ts.size() >= 5) ts = ts.ends_with("+0000") ? ts.substr(0, ts.size() - 5) + "Z" : ts.insert(ts.size() - 2, ":");
  std::string content = fmt::format("pid={}\ntime={}\nlv={}\n", ::getpid(), ts, lv_path);
  // The content only records who holds the lock, so a failed write still leaves the lock held and
  // returned.
  if (::ftruncate(fd, 0) == 0) {
    ssize_t ignored = ::pwrite(fd, content.data(), content.size(), 0);
    (void)ignored;
    ::fsync(fd);
  }
  LVLock l;
  // The descriptor now belongs to the LVLock; the move constructor sets the source to -1, so only
  // one object releases it.
  l.fd_ = fd;
  l.lv_path_ = lv_path;
  return l;
}

base::Result<LVLock> LockLV(const std::string& lv_path, std::string dir) {
  return TakeLock(lv_path, std::move(dir), ".lock", false);
}

base::Result<LVLock> LockThinPool(const std::string& pool_path, std::string dir) {
  return TakeLock(pool_path, std::move(dir), ".metadata-snap.lock", true);
}

base::Status LVLock::Unlock() {
  if (fd_ < 0) return base::Ok();
  int fd = fd_;
  // Cleared first, so a later Unlock or the destructor returns Ok without touching the descriptor
  // again.
  fd_ = -1;
  if (::flock(fd, LOCK_UN) != 0) {
    int e = errno;
    ::close(fd);
    return base::Fail("failed to release lock: {}", std::strerror(e));
  }
  if (::close(fd) != 0) return base::Fail("close lock file: {}", std::strerror(errno));
  return base::Ok();
}

uint32_t CalculateChecksum(std::string_view data) {
  std::string d = crypto::Sha256(data);
  return uint32_t(uint8_t(d[0])) << 24 | uint32_t(uint8_t(d[1])) << 16 | uint32_t(uint8_t(d[2])) << 8 |
         uint32_t(uint8_t(d[3]));
}

}  // namespace backup
