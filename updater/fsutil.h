// File tools of the updater: lexical path cleaning, a lexical-order tree
// walk that never follows links, the atomic copy every installed file goes
// through, digests of files, and the private work folders under /tmp.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "pkg/base/error.h"

namespace updater {

// Lexical cleaning: repeated slashes merged, "." dropped, "x/.." removed;
// "" becomes ".". A leading ".." stays (relative) or vanishes (absolute).
std::string CleanPath(std::string_view p);
// a + "/" + b, cleaned.
std::string JoinPath(std::string_view a, std::string_view b);
std::string DirName(std::string_view p);
std::string BaseName(std::string_view p);

// Visits root and everything under it, the entries of each folder by name
// and a folder before its contents, with rel = path relative to root ("."
// for root) and the entry's own lstat. Links are reported, never entered.
// Stops at the first error of the walk or of fn.
using WalkFn = std::function<base::Status(const std::string& path, const std::string& rel, const struct stat& st)>;
base::Status WalkTree(const std::string& root, const WalkFn& fn);

// Copies src (links followed) to dst through dst + ".tavrinx-update-tmp" and
// a rename, with `mode` as the new file's permission bits less the umask.
base::Status AtomicCopy(const std::string& src, const std::string& dst, mode_t mode);

// Lower-case hex SHA-256 of a file's content (links followed).
base::Result<std::string> HashFile(const std::string& path);

// Removes path and everything under it without following links; a missing
// path is no error.
base::Status RemoveTree(const std::string& path);

// Makes path a new, empty, private (0700) folder owned by this process. A
// leftover of our own is removed first; anything another user put there is
// refused, since /tmp lets anyone prepare such a name.
base::Status MakeFreshDir(const std::string& path);
// Opens path as a new private (0600) file for writing the same way.
base::Result<int> CreateFreshFile(const std::string& path);

// Makes a new private (0700) folder under parent whose name is prefix and a
// random tail: nobody can prepare it beforehand, so nothing another user put
// in parent can be followed into or block the run.
base::Result<std::string> MakePrivateWorkDir(const std::string& parent, std::string_view prefix);

// "stat /x: no such file or directory" style texts.
std::string ErrnoText(int err);
base::Error ErrnoError(std::string_view op, std::string_view path, int err);

}  // namespace updater
