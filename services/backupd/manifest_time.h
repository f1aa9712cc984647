// The date and time of a manifest's created_at: an instant with its zone
// offset, written and read in RFC 3339 with up to nine fraction digits.
// The zero value (year 1, January 1, midnight UTC) means "not set".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace backupd {

struct ManifestTime {
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t unix = kZeroUnix;
  int32_t nanos = 0;
  int32_t offset = 0;  // seconds east of UTC

  bool IsZero() const { return unix == kZeroUnix && nanos == 0; }
  // RFC 3339, trailing zeros of the fraction dropped, "Z" for a zero offset.
  // Fails for years outside 0..9999, which the form cannot carry.
  base::Result<std::string> Format() const;
  static base::Result<ManifestTime> Parse(std::string_view text);
  // The current time in the machine's local zone.
  static ManifestTime Now();

  bool operator==(const ManifestTime&) const = default;
};

}  // namespace backupd
