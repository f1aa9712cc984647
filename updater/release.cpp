/*
 * Handles a downloaded release. It compares the archive's digest, unpacks the gzip tar with
 * libarchive into a destination folder, checks the unpacked files against the manifest, and
 * decides whether to hand over to a different updater binary carried by the release. Extraction
 * refuses some entries one at a time: names that climb out of the tree, and paths that would pass
 * through a link already made. Once every entry has been read, DropEscapingLinks judges the
 * finished tree and removes links that resolve outside it. Refusals are logged as extract_skip
 * steps and do not stop the extraction.
 */
#include "updater/release.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include "pkg/base/file.h"
#include "pkg/base/strings.h"
#include "updater/fsutil.h"
#include "updater/install.h"
#include "updater/log.h"

namespace updater {

// The strings are compared exactly, so an upper-case expected digest fails even when it is the
// same value.
base::Status VerifyChecksum(const std::string& path, const std::string& expected) {
  auto got = HashFile(path);
  if (!got) return base::Fail(got.error());
  if (*got != expected) return base::Fail("sha256 mismatch: got {}, want {}", *got, expected);
  return base::Ok();
}

namespace {

// kThroughLink is not an error: the caller skips the entry and logs it.
enum class Walk { kOk, kThroughLink };

// Creates the folders of rel (each below dest) that are missing, refusing to
// pass through a link: a link made by an earlier entry must not carry later
// entries out of the tree.
base::Result<Walk> MakeDirsNoFollow(const std::string& dest, const std::string& rel, mode_t mode) {
  // "." is dest itself, which ExtractTar has already created.
  if (rel == ".") return Walk::kOk;
  std::string cur = dest;
  // lstat is used so that a link is seen as a link and never followed. For rel "etc/cron" with etc
  // a link, the walk returns kThroughLink before anything is made below etc. An existing
  // non-folder fails the whole extraction with ENOTDIR.
  for (const auto& part : base::Split(rel, "/")) {
    cur += "/" + part;
    struct stat st;
    if (lstat(cur.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return Walk::kThroughLink;
      if (!S_ISDIR(st.st_mode)) return base::Fail(ErrnoError("mkdir", cur, ENOTDIR));
      continue;
    }
    // The mode applies only to folders made here, minus the umask; existing folders keep their
    // mode.
    if (mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return base::Fail(ErrnoError("mkdir", cur, errno));
  }
  return Walk::kOk;
}

base::Status WriteEntry(archive* a, const std::string& target, mode_t mode) {
  // A link left at the name by an earlier entry is replaced, not written through.
  struct stat st;
  // O_NOFOLLOW makes open fail rather than follow a link that is still at the name. O_TRUNC
  // rewrites an existing regular file in place. The "& 0777" drops setuid, setgid and sticky bits.
  if (lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(target.c_str());
  int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
  if (fd < 0) return base::Fail(ErrnoError("open", target, errno));
  const void* buf;
  size_t size;
  la_int64_t offset;
  while (true) {
    int rc = archive_read_data_block(a, &buf, &size, &offset);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still carries a usable block, so only worse codes fail.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      // archive_error_string may return null, so a fixed text stands in.
      std::string msg = archive_error_string(a) ? archive_error_string(a) : "read error";
      close(fd);
      return base::Fail("read {}: {}", target, msg);
    }
    // Sparse entries come with offsets; write where the block belongs.
    for (size_t done = 0; done < size;) {
      // Writing at the block's offset leaves any gaps between blocks unwritten. The inner loop
      // finishes partial writes, and an EINTR simply retries.
      ssize_t w = pwrite(fd, static_cast<const char*>(buf) + done, size - done, offset + la_int64_t(done));
      if (w < 0) {
        if (errno == EINTR) continue;
        int e = errno;
        close(fd);
        return base::Fail(ErrnoError("write", target, e));
      }
      done += size_t(w);
    }
  }
  // An error at close is reported, since a late write error can surface there.
  if (close(fd) != 0) return base::Fail(ErrnoError("close", target, errno));
  return base::Ok();
}

// Removes every link under dest that does not resolve to something inside
// it. Judged on the finished tree, since a link's meaning depends on links
// made after it.
base::Status DropEscapingLinks(const std::string& dest, const std::map<std::string, std::string>& recorded) {
  // Paths are compared as real paths, so a dest reached through a link still matches itself. A
  // link whose target does not exist makes realpath fail and counts as outside. The "/" suffix
  // keeps a sibling such as tree2 from passing as inside tree.
  char buf[PATH_MAX];
  if (!realpath(dest.c_str(), buf)) return base::Fail(ErrnoError("realpath", dest, errno));
  std::string real_dest = buf;
  std::vector<std::string> drop;
  // Links are only collected during the walk and removed afterwards, so the tree is not changed
  // while it is being walked.
  auto s = WalkTree(dest, [&](const std::string& path, const std::string& rel, const struct stat& st) -> base::Status {
    if (!S_ISLNK(st.st_mode)) return base::Ok();
    char rbuf[PATH_MAX];
    bool inside = realpath(path.c_str(), rbuf) &&
                  (rbuf == real_dest || std::string_view(rbuf).starts_with(real_dest + "/"));
    if (!inside) drop.push_back(rel);
    return base::Ok();
  });
  if (!s) return s;
  for (const auto& rel : drop) {
    auto it = recorded.find(rel);
    // The log shows the name as the archive recorded it, and falls back to the walked path for a
    // link that is not in the map.
    Step("extract_skip", {"reason", "link_outside_tree", "name", it != recorded.end() ? it->second : rel});
    if (unlink((dest + "/" + rel).c_str()) != 0 && errno != ENOENT)
      return base::Fail(ErrnoError("remove", dest + "/" + rel, errno));
  }
  return base::Ok();
}

}  // namespace

base::Status ExtractTar(const std::string& archive_path, const std::string& dest) {
  if (auto s = base::MakeDirs(dest, 0755); !s) return s;
  archive* a = archive_read_new();
  // The test suite also feeds an uncompressed tar through this reader.
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // Frees the reader on every return path below.
  struct Closer {
    archive* a;
    ~Closer() { archive_read_free(a); }
  } closer{a};
  if (archive_read_open_filename(a, archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
    return base::Fail("open {}: {}", archive_path, archive_error_string(a));

  std::map<std::string, std::string> links;  // cleaned name -> name as recorded
  while (true) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::Fail("read {}: {}", archive_path, archive_error_string(a));
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    std::string clean = CleanPath(name);
    // Cleaning resolves the ".." parts first: "a/../../escape" becomes "../escape" and is refused,
    // while "a/../b" becomes "b" and is kept.
    if (clean.starts_with("..") || clean.starts_with("/")) {
      Step("extract_skip", {"reason", "path_traversal", "name", name});
      continue;
    }
    // A name such as "./" cleans to "." and means dest itself.
    std::string target = clean == "." ? dest : dest + "/" + clean;
    mode_t mode = archive_entry_perm(e) & 0777;
    auto type = archive_entry_filetype(e);
    // Hard links are dropped before the type test. After that, only regular files, links and
    // folders go on; devices, pipes and the rest are skipped without a log step.
    if (archive_entry_hardlink(e) != nullptr) continue;
    if (type != AE_IFREG && type != AE_IFLNK && type != AE_IFDIR) continue;

    // A folder entry walks its own path with its recorded mode; any other entry walks only its
    // parent folders, which get 0755. For "usr/bin/moxel" the walk makes usr and usr/bin.
    auto walk = MakeDirsNoFollow(dest, type == AE_IFDIR ? clean : DirName(clean), type == AE_IFDIR ? mode : 0755);
    if (!walk) return base::Fail(walk.error());
    if (*walk == Walk::kThroughLink) {
      Step("extract_skip", {"reason", "link_in_path", "name", name});
      continue;
    }
    if (type == AE_IFREG) {
      if (auto s = WriteEntry(a, target, mode); !s) return s;
    } else if (type == AE_IFLNK) {
      const char* lt = archive_entry_symlink(e);
      std::string link_text = lt ? lt : "";
      // Whatever holds the name is removed first, so a later link entry replaces an earlier entry
      // of the same name.
      remove(target.c_str());
      if (symlink(link_text.c_str(), target.c_str()) != 0)
        return base::Fail("symlink {} {}: {}", link_text, target, ErrnoText(errno));
      // The link text is written as recorded and is not checked here; DropEscapingLinks judges it
      // once all entries are in.
      links[clean] = name;
    }
  }
  return DropEscapingLinks(dest, links);
}

// Listed files are checked in manifest order, and the first failure is returned. Size is compared
// before the digest, so a wrong size costs no hashing. stat follows links, so a listed link is
// checked through its target. Only after every listed file passes does the walk log files the
// manifest does not list; folders are never logged.
base::Status VerifyExtractedFiles(const std::string& dir, const std::vector<FileEntry>& expected) {
  std::set<std::string> listed;
  for (const auto& f : expected) listed.insert(f.path);
  for (const auto& f : expected) {
    std::string path = JoinPath(dir, f.path);
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
      return base::Fail(ErrnoError("stat", path, errno).Wrap(fmt::format("missing expected file {}", f.path)));
    if (int64_t(st.st_size) != f.size)
      return base::Fail("size mismatch on {}: got {}, want {}", f.path, int64_t(st.st_size), f.size);
    auto got = HashFile(path);
    if (!got) return base::Fail(got.error().Wrap(fmt::format("hash {}", f.path)));
    if (*got != f.sha256) return base::Fail("sha256 mismatch on {}: got {}, want {}", f.path, *got, f.sha256);
  }
  return WalkTree(dir, [&](const std::string&, const std::string& rel, const struct stat& st) -> base::Status {
    if (!S_ISDIR(st.st_mode) && !listed.contains(rel)) Step("verify_extra_file", {"path", rel});
    return base::Ok();
  });
}

// A file that cannot be hashed is an error, not a difference.
base::Result<bool> FilesDiffer(const std::string& a, const std::string& b) {
  auto ha = HashFile(a);
  if (!ha) return base::Fail(ha.error());
  auto hb = HashFile(b);
  if (!hb) return base::Fail(hb.error());
  return *ha != *hb;
}

namespace {

// A configured self_path replaces /proc/self/exe. readlink does not add a terminating NUL, so
// exactly n bytes are taken.
base::Result<std::string> LocateSelf(const Settings& s) {
  std::string path = s.self_path;
  if (path.empty()) {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return base::Fail(ErrnoError("readlink", "/proc/self/exe", errno));
    path.assign(buf, size_t(n));
  }
  char real[PATH_MAX];
  // Unresolvable links leave the path empty, and the comparison then fails.
  return realpath(path.c_str(), real) ? std::string(real) : std::string();
}

// execv returns only on failure, so reaching the return means errno holds the reason.
base::Status ExecV(const std::string& path, const std::vector<std::string>& argv) {
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  execv(path.c_str(), cargv.data());
  return base::Fail(ErrnoError("fork/exec", path, errno));
}

}  // namespace

// A hashing failure, such as a release without the updater binary, is only logged, and the update
// goes on in this process as if nothing changed. The system commands run here, before the
// hand-over; if they fail, the extracted tree is removed. A failure to stage the new binary exits
// the process with status 1 instead of returning. In the argv, the staged path doubles as argv[0],
// followed by "--resume" and the tree folder.
base::Result<bool> SelfReplaceIfChanged(const Settings& s, const std::string& dir,
                                        const std::vector<std::string>& commands) {
  auto self = LocateSelf(s);
  if (!self) return base::Fail(self.error().Wrap("locate self"));
  std::string fresh = dir + "/usr/bin/tavrinx-updater";
  auto differ = FilesDiffer(*self, fresh);
  bool changed = false;
  if (!differ) {
    Step("self_check_warn", {"msg", differ.error().message()});
  } else {
    changed = *differ;
  }
  Step("self_check", {"changed", changed ? "true" : "false"});
  if (!changed) return false;

  if (!commands.empty()) {
    if (auto r = RunSystemCommands(s, commands); !r) {
      (void)RemoveTree(dir);
      return base::Fail(r.error().Wrap("system update"));
    }
  }
  // Beside the tree, in the run's private work folder.
  std::string staged = DirName(dir) + "/tavrinx-updater-new";
  if (auto r = AtomicCopy(fresh, staged, 0755); !r) {
    Logf("Failed to stage new updater: {}", r.error().message());
    std::exit(1);
  }
  std::vector<std::string> argv{staged, "--resume", dir};
  // With Settings::exec set, the call can return success, and then true is returned.
  auto r = s.exec ? s.exec(staged, argv) : ExecV(staged, argv);
  if (!r) return base::Fail(r.error().Wrap("exec self"));
  return true;
}

}  // namespace updater
