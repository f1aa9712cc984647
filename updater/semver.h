// Release versions: MAJOR.MINOR.PATCH with an optional "-pre-release" and
// "+build". Pre-release texts are ordered byte-wise as a whole (rc.9 sorts
// after rc.10), and "dev" sorts below every version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace updater {

struct Semver {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;
  std::string build;
};

base::Result<Semver> ParseSemver(std::string_view s);

// -1, 0 or +1; an error when either side does not parse.
base::Result<int> SemverCompare(std::string_view a, std::string_view b);

}  // namespace updater
