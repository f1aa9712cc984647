// LVMARCH, the changed-block archive: the content of one Zstandard frame,
// integers little-endian, nothing padded.
//
//   archive header, 24 bytes
//     0   8  magic "LVMARCH\0"
//     8   4  version, 1
//    12   8  chunk size in bytes (the pool's data block size)
//    20   4  range count
//   then, range count times:
//     range header, 20 bytes
//       0   8  first chunk
//       8   8  chunk count
//      16   4  type: 0 same, 1 different, 2 right_only, 3 left_only
//     chunk count × chunk size bytes: the chunks of the newer snapshot, in order
//
// A chunk n lies at byte n × chunk size of the volume. Writers put in only
// types 1 and 2 (all "different" ranges, then all "right_only" ones, each in
// report order); readers write those to the target and pass over the rest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/error.h"

namespace backup {

inline constexpr std::string_view kArchiveMagic{"LVMARCH\0", 8};
inline constexpr uint32_t kArchiveVersion = 1;
inline constexpr size_t kArchiveHeaderSize = 24;
inline constexpr size_t kRangeHeaderSize = 20;
// Readers hold a chunk in memory twice; no pool has chunks this large.
inline constexpr uint64_t kMaxChunkSize = uint64_t(1) << 30;
inline constexpr uint64_t kMaxRangeCount = UINT32_MAX;

enum RangeType : uint32_t { kRangeSame = 0, kRangeDifferent = 1, kRangeRightOnly = 2, kRangeLeftOnly = 3 };

struct ArchiveHeader {
  uint32_t Version = kArchiveVersion;
  uint64_t ChunkSize = 0;
  uint32_t RangeCount = 0;
};

struct RangeHeader {
  uint64_t Begin = 0;
  uint64_t Length = 0;
  uint32_t Type = 0;
};

std::string EncodeArchiveHeader(const ArchiveHeader& h);
std::string EncodeRangeHeader(const RangeHeader& h);

// The 24 header bytes; a wrong magic, a chunk size of 0 or one above
// kMaxChunkSize is refused.
base::Result<ArchiveHeader> DecodeArchiveHeader(std::string_view bytes);
RangeHeader DecodeRangeHeader(std::string_view bytes);

// "same", "different", "right_only", "left_only", or "unknown".
std::string_view RangeTypeName(uint32_t type);

}  // namespace backup
