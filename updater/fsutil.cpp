/*
 * Provides the updater's file tools on plain POSIX calls: lexical path helpers built on CleanPath;
 * a recursive walk and a removal that both use lstat and sorted listings, so links are never
 * followed; AtomicCopy, which writes a temporary beside the target and renames it into place; a
 * streaming SHA-256 of a file; and creators of private folders and files that refuse names another
 * user already holds. Errors carry the operation, the path and a strerror text from ErrnoError.
 */
#include "updater/fsutil.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"

namespace updater {

std::string ErrnoText(int err) {
  std::string msg = std::strerror(err);
  // Only the first letter is lower-cased, so a message reads "open /x: no such file or directory"
  // when it follows a colon.
  if (!msg.empty()) msg[0] = char(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

base::Error ErrnoError(std::string_view op, std::string_view path, int err) {
  return base::Errorf("{} {}: {}", op, path, ErrnoText(err));
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool abs = p.front() == '/';
  std::vector<std::string> out;
  for (const auto& part : base::Split(p, "/")) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels the previous real part. When there is nothing to cancel, it is kept for a
      // relative path ("../a/../.." becomes "../..") and dropped for an absolute one ("/../a"
      // becomes "/a").
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!abs) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string joined = base::Join(out, "/");
  if (abs) return "/" + joined;
  return joined.empty() ? "." : joined;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  return CleanPath(std::string(a) + "/" + std::string(b));
}

std::string DirName(std::string_view p) {
  auto i = p.rfind('/');
  if (i == std::string_view::npos) return ".";
  // Keeping the slash means "/x" gives "/" rather than ".", and "a/b/" gives "a/b".
  return CleanPath(p.substr(0, i + 1));
}

std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto i = p.rfind('/');
  return std::string(i == std::string_view::npos || p.size() == 1 ? p : p.substr(i + 1));
}

namespace {

// The entry names of a folder, sorted.
base::Result<std::vector<std::string>> ListDir(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (!d) return base::Fail(ErrnoError("open", path, errno));
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  closedir(d);
  // Sorting by name makes the order of walks and removals independent of the order readdir
  // returns.
  std::sort(names.begin(), names.end());
  return names;
}

base::Status WalkAt(const std::string& path, const std::string& rel, const struct stat& st, const WalkFn& fn) {
  // fn sees a folder before its contents, and an error from fn stops the whole walk, the folder's
  // children included.
  if (auto s = fn(path, rel, st); !s) return s;
  if (!S_ISDIR(st.st_mode)) return base::Ok();
  auto names = ListDir(path);
  if (!names) return base::Fail(names.error());
  for (const auto& n : *names) {
    std::string child = path + "/" + n;
    struct stat cst;
    // lstat, not stat: a symlink to a folder is reported as a link, S_ISDIR is false for it, and
    // WalkAt never descends through it.
    if (lstat(child.c_str(), &cst) != 0) return base::Fail(ErrnoError("lstat", child, errno));
    // Children of the root get a bare name ("a") and deeper entries "a/b", so rel never starts
    // with "./".
    if (auto s = WalkAt(child, rel == "." ? n : rel + "/" + n, cst, fn); !s) return s;
  }
  return base::Ok();
}

}  // namespace

base::Status WalkTree(const std::string& root, const WalkFn& fn) {
  struct stat st;
  if (lstat(root.c_str(), &st) != 0) return base::Fail(ErrnoError("lstat", root, errno));
  return WalkAt(root, ".", st, fn);
}

base::Status AtomicCopy(const std::string& src, const std::string& dst, mode_t mode) {
  if (auto s = base::MakeDirs(DirName(dst), 0755); !s) return s;
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(ErrnoError("open", src, errno));
  std::string tmp = dst + ".tavrinx-update-tmp";
  // A leftover temporary (or something planted under its name) is replaced,
  // never written through.
  unlink(tmp.c_str());
  // With O_EXCL and O_NOFOLLOW, the open fails rather than follow a link or reuse a file that
  // appeared between the unlink and this open.
  int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
  if (out < 0) {
    int e = errno;
    close(in);
    return base::Fail(ErrnoError("open", tmp, e));
  }
  // Every failure after the temporary exists closes both descriptors and deletes the partial
  // temporary, so dst stays untouched until the rename.
  auto fail = [&](base::Error e) {
    close(in);
    close(out);
    unlink(tmp.c_str());
    return base::Fail(std::move(e));
  };
  char buf[1 << 16];
  while (true) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrnoError("read", src, errno));
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, size_t(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(ErrnoError("write", tmp, errno));
      }
      done += w;
    }
  }
  close(in);
  // close can report a deferred write error, so it is checked before the rename makes the file
  // visible.
  if (close(out) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return base::Fail(ErrnoError("close", tmp, e));
  }
  // The temporary sits in dst's own folder, so rename replaces dst in one step: readers see either
  // the old file or the complete new one.
  if (rename(tmp.c_str(), dst.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return base::Fail(base::Errorf("rename {} {}: {}", tmp, dst, ErrnoText(e)));
  }
  return base::Ok();
}

base::Result<std::string> HashFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(ErrnoError("open", path, errno));
  crypto::Sha256Stream h;
  char buf[1 << 16];
  while (true) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return base::Fail(ErrnoError("read", path, e));
    }
    if (n == 0) break;
    h.Update(std::string_view(buf, size_t(n)));
  }
  close(fd);
  return base::HexEncode(h.Finish());
}

base::Status RemoveTree(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    // A missing path counts as already removed, as do ENOENT races in the rmdir and unlink below.
    if (errno == ENOENT) return base::Ok();
    return base::Fail(ErrnoError("lstat", path, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    auto names = ListDir(path);
    if (!names) return base::Fail(names.error());
    for (const auto& n : *names)
      if (auto s = RemoveTree(path + "/" + n); !s) return s;
    if (rmdir(path.c_str()) != 0 && errno != ENOENT) return base::Fail(ErrnoError("remove", path, errno));
    return base::Ok();
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(ErrnoError("remove", path, errno));
  return base::Ok();
}

namespace {

base::Status ClearOwnLeftover(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return base::Ok();
  // Only a leftover owned by the effective user is deleted; a name held by anyone else is an
  // error, and it is neither removed nor reused.
  if (st.st_uid != geteuid()) return base::Fail("{} exists and belongs to another user", path);
  return RemoveTree(path);
}

}  // namespace

base::Status MakeFreshDir(const std::string& path) {
  if (auto s = ClearOwnLeftover(path); !s) return s;
  if (mkdir(path.c_str(), 0700) != 0) return base::Fail(ErrnoError("mkdir", path, errno));
  // The umask may have taken bits away, never added any; make it exact.
  if (chmod(path.c_str(), 0700) != 0) return base::Fail(ErrnoError("chmod", path, errno));
  return base::Ok();
}

base::Result<std::string> MakePrivateWorkDir(const std::string& parent, std::string_view prefix) {
  std::string tmpl = fmt::format("{}/{}XXXXXX", parent, prefix);
  if (mkdtemp(tmpl.data()) == nullptr) return base::Fail(ErrnoError("mkdtemp", tmpl, errno));
  return tmpl;
}

base::Result<int> CreateFreshFile(const std::string& path) {
  if (auto s = ClearOwnLeftover(path); !s) return base::Fail(s.error());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(ErrnoError("open", path, errno));
  return fd;
}

}  // namespace updater
