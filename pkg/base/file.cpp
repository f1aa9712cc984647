/*
 * POSIX file helpers that return Status or Result: atomic replacement through a temporary in the
 * same folder, whole-file reads, existence checks and mkdir -p. Each failure message comes from
 * Errno, which combines the operation, the path and strerror(errno). That message must therefore
 * be built before any later call that could overwrite errno.
 */
#include "pkg/base/file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pkg/base/strings.h"

namespace base {
namespace {

Error Errno(std::string_view what, const std::string& path) {
  return Errorf("{} {}: {}", what, path, std::strerror(errno));
}

// Returns the folder part used for the final fsync: "config.ini" gives ".", "/x" gives "/" and
// "/a/b" gives "/a".
std::string Dir(const std::string& path) {
  auto i = path.rfind('/');
  if (i == std::string::npos) return ".";
  if (i == 0) return "/";
  return path.substr(0, i);
}

}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = Dir(path);
  // The temporary sits beside path so that rename stays on one filesystem. mkstemp fills in the
  // six X's and creates the file with mode 0600.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return Fail(Errno("create temporary for", path));
  // Shared cleanup once the temporary is open. The error is formatted first because close and
  // unlink may change errno.
  auto fail = [&](std::string_view what) {
    Error e = Errno(what, tmp);
    close(fd);
    unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // fchmod sets the mode exactly, whatever the umask is.
  if (fchmod(fd, mode) != 0) return fail("chmod");
  size_t done = 0;
  // write may accept fewer bytes than asked, so the loop resumes at done, and it retries on EINTR.
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += size_t(n);
  }
  if (fsync(fd) != 0) return fail("fsync");
  // After a failed close the descriptor is not closed again; only the temporary is removed.
  if (close(fd) != 0) {
    Error e = Errno("close", tmp);
    unlink(tmp.c_str());
    return Fail(std::move(e));
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = Errno("rename", tmp);
    unlink(tmp.c_str());
    return Fail(std::move(e));
  }
  // If the folder cannot be opened or synced, the write still succeeds, because the rename has
  // already happened.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno("open", path));
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Errno("read", path);
      close(fd);
      return Fail(std::move(e));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  close(fd);
  return out;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// "/a/b" splits into "", "a" and "b". The leading empty part sets cur to "/", then mkdir runs on
// "/a" and "/a/b". Empty parts from doubled or trailing slashes are skipped, and EEXIST counts as
// success.
Status MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  std::string cur;
  for (const auto& part : Split(path, "/")) {
    if (part.empty()) {
      if (cur.empty()) cur = "/";
      continue;
    }
    if (!cur.empty() && cur.back() != '/') cur += '/';
    cur += part;
    if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return Fail(Errno("mkdir", cur));
  }
  return Ok();
}

}  // namespace base
