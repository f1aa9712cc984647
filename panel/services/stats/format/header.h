// On-disk format of the metrics series files. The writers and the readers of
// package stats both go through this header.
//
// One file per scope, entity, metric and tier: <root>/<scope>/<entity>/<metric>.<tier>
// (<root>/cluster/<metric>.<tier> for the cluster). A file is a 64-byte
// header and a ring of fixed-width slots; all integers little-endian.
//
//   0      4   magic "VMS\x01"
//   4      2   VersionMajor (1)       6   2   VersionMinor (0)
//   8      2   Flags (0)              10  6   reserved, zero
//   16     8   CreationUnix           24  8   SlotCount
//   32     8   SlotStride             40  8   ActiveWindowStart
//   48     8   ActiveWindowEnd        56  8   OwnerOID (0)
//   64 + k * SlotStride: slot k
//
// The header is written once, at creation; the window it records is only the
// origin of the ring arithmetic, so a file made under another retention keeps
// working with its own count and origin. A slot stores no time: its period
// follows from its position in the ring.
//
// Slot (stride = 8 + payload):
//
//   +0   8  sequence word: bit 63 set while a write is in progress; the other
//           bits count completed writes in steps of two (0 in a fresh file)
//   +8      payload:
//           cpu bwrx bwtx (stride 12)           uint32 value
//           ppsrx .. ram  (stride 16)           uint64 value
//           bw.day        (stride 24)           uint64 rx, uint64 tx
//           bw.month.p95  (stride 40)           float64 rx, tx, total at +8 +16 +24,
//                                               uint32 samples at +32, +36..39 zero
//
// With stride 12 the sequence word of an odd slot sits on a 4-byte boundary
// and one slot in sixteen straddles a cache line: see slot.h for how it is
// still read and written atomically.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "pkg/base/error.h"

namespace format {

inline constexpr size_t kHeaderSize = 64;
inline constexpr uint8_t kMagic[4] = {0x56, 0x4D, 0x53, 0x01};
inline constexpr uint16_t kVersionMajor = 1;

inline const base::Sentinel ErrShortHeader{"format: header shorter than 64 bytes"};
inline const base::Sentinel ErrBadMagic{"format: bad magic in header"};
inline const base::Sentinel ErrUnsupportedVersion{"format: unsupported header version"};

// The kind of entity a series belongs to; its name is the directory name.
enum class Scope : uint8_t { kVMs = 0, kOwners = 1, kNodes = 2, kCluster = 3, kContainers = 4 };
inline constexpr Scope kScopes[] = {Scope::kVMs, Scope::kOwners, Scope::kNodes, Scope::kCluster, Scope::kContainers};

// The measured quantity; its name is the file's base name.
enum class Metric : uint8_t {
  kCPU = 0,
  kBWRx = 1,
  kBWTx = 2,
  kPPSRx = 3,
  kPPSTx = 4,
  kDiskR = 5,
  kDiskW = 6,
  kIOPSR = 7,
  kIOPSW = 8,
  kRAM = 9,
  kBWDay = 10,
  kBWMonthP95 = 11,
};
inline constexpr int kMetricCount = 12;

enum class Tier : uint8_t { kHot = 0, kCold = 1 };

std::string_view String(Scope s);   // "unknown" outside the table
std::string_view String(Metric m);  // "unknown" outside the table
std::string_view String(Tier t);    // "hot" or "cold", the file suffix

bool Known(Scope s);
bool Known(Metric m);

// Bytes per slot of a metric's files (0 for an unknown metric).
uint64_t SlotStride(Metric m);
// Payload width of a counter or level metric: 4 for cpu, bwrx and bwtx, 8 for
// ppsrx to ram, 0 for the paired and percentile metrics.
int PayloadWidth(Metric m);
// The value at which writers clamp and saturate a counter or level metric.
uint64_t MaxValue(Metric m);

struct Header {
  uint16_t VersionMajor = kVersionMajor;
  uint16_t VersionMinor = 0;
  uint16_t Flags = 0;
  int64_t CreationUnix = 0;
  uint64_t SlotCount = 0;
  uint64_t SlotStride = 0;
  int64_t ActiveWindowStart = 0;
  int64_t ActiveWindowEnd = 0;
  int64_t OwnerOID = 0;

  // Writes the 64 bytes into buf (at least 64 bytes); bytes 10..15 are left
  // as buf has them, so callers pass a zeroed buffer.
  base::Status Marshal(uint8_t* buf, size_t len) const;
  static base::Result<Header> Unmarshal(const uint8_t* buf, size_t len);

  // Exactly 64 bytes through a descriptor, from its current position.
  base::Status WriteTo(int fd) const;
  static base::Result<Header> ReadFrom(int fd);

  // The data section's length, or nothing when SlotCount x SlotStride
  // overflows what a file can hold.
  bool DataBytes(uint64_t& out) const;
};

// At offset 0 of an open file.
base::Status WriteHeader(int fd, const Header& h);
base::Result<Header> ReadHeader(int fd);

}  // namespace format
