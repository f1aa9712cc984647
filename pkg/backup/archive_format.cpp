/*
 * Turns the LVMARCH headers into little-endian bytes and back one byte at a time, so the layout is
 * the same on any host. Decoding the archive header checks its length, magic and chunk size; range
 * headers are decoded without checks.
 */
#include "pkg/backup/archive_format.h"

#include <cstring>

namespace backup {
namespace {

template <class T>
void Put(std::string& out, T v) {
  // Byte i holds bits 8i to 8i+7, so a uint32 of 3 becomes 03 00 00 00.
  for (size_t i = 0; i < sizeof(T); ++i) out += char((v >> (8 * i)) & 0xff);
}

template <class T>
T Get(std::string_view b, size_t off) {
  // Reads sizeof(T) bytes from off without a bounds check, so callers must pass enough bytes.
  T v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= T(uint8_t(b[off + i])) << (8 * i);
  return v;
}

}  // namespace

std::string EncodeArchiveHeader(const ArchiveHeader& h) {
  std::string out(kArchiveMagic);
  Put(out, h.Version);
  Put(out, h.ChunkSize);
  Put(out, h.RangeCount);
  return out;
}

std::string EncodeRangeHeader(const RangeHeader& h) {
  std::string out;
  Put(out, h.Begin);
  Put(out, h.Length);
  Put(out, h.Type);
  return out;
}

base::Result<ArchiveHeader> DecodeArchiveHeader(std::string_view b) {
  if (b.size() != kArchiveHeaderSize) return base::Fail("archive header of {} bytes", b.size());
  if (b.substr(0, 8) != kArchiveMagic) return base::Fail("invalid archive format: bad magic bytes");
  // The fields are read at offsets 8, 12 and 20; the version is taken as it is and never checked.
  ArchiveHeader h{Get<uint32_t>(b, 8), Get<uint64_t>(b, 12), Get<uint32_t>(b, 20)};
  if (h.ChunkSize == 0 || h.ChunkSize > kMaxChunkSize)
    return base::Fail("invalid archive format: chunk size {} outside 1 to {}", h.ChunkSize, kMaxChunkSize);
  return h;
}

RangeHeader DecodeRangeHeader(std::string_view b) {
  // Needs at least 20 bytes: begin at 0, length at 8 and type at 16.
  return {Get<uint64_t>(b, 0), Get<uint64_t>(b, 8), Get<uint32_t>(b, 16)};
}

std::string_view RangeTypeName(uint32_t type) {
  switch (type) {
    case kRangeSame: return "same";
    case kRangeDifferent: return "different";
    case kRangeRightOnly: return "right_only";
    case kRangeLeftOnly: return "left_only";
    default: return "unknown";
  }
}

}  // namespace backup
