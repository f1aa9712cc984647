// Writing backups back onto a block device. A full object is decompressed
// onto the device from its first byte; a changed-block archive writes the
// chunks it carries at their places, each read back and compared. An
// archive alone is only a difference, so restoring one restores its chain:
// the full it belongs to, then every incremental up to it, in order.
// The volume lock is taken for a target named /dev/<group>/<volume>.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/backup/stream.h"
#include "pkg/backup/thin.h"
#include "pkg/base/error.h"

namespace backup {

class Client;

struct RestoreManager {
  std::string Key;
  std::string Target;
  uint64_t ChunkSize = 0;  // set from an archive's header
  Client* S3 = nullptr;

  ProgramRunner run = RunProgram;
  std::function<void(std::string_view)> print;  // standard output when empty

  base::Status VerifyTarget() const;
  base::Status RestoreFull();
  base::Status RestoreData();
  // Both read the object from src; what GetObject hands back, or any stream in tests.
  base::Status RestoreFullFrom(Reader& src);
  base::Status RestoreDataFrom(Reader& src);

  void Print(std::string_view text) const;
};

base::Result<uint64_t> GetDeviceSize(const std::string& path, const ProgramRunner& run = RunProgram);

// The entry of `vm backup restore`: key and target device; lock_dir empty
// is the default lock folder.
base::Status Restore(Client& client, const std::string& key, const std::string& target,
                     const std::string& lock_dir = "", std::function<void(std::string_view)> print = {});

}  // namespace backup
