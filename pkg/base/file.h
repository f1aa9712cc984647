// File helpers. WriteFileAtomic is how every replaced file is written: a
// temporary name in the same folder, fsync, rename, fsync of the folder, so a
// crash leaves either the old or the new content, never a mix.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "pkg/base/error.h"

namespace base {

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
Result<std::string> ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// mkdir -p with the given mode for folders it creates.
Status MakeDirs(const std::string& path, mode_t mode = 0755);

}  // namespace base
