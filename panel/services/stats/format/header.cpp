/*
 * Names, slot geometry and the 64-byte header of series files. Marshal and Unmarshal turn the
 * header into and out of little-endian bytes at fixed offsets, checking magic and major version on
 * the way in. WriteTo and ReadFrom loop until all 64 bytes pass through a descriptor, and
 * WriteHeader and ReadHeader seek to offset 0 before calling them, so the header is always at the
 * file's start.
 */
#include "panel/services/stats/format/header.h"

#include <cerrno>
#include <cstring>
#include <limits>
#include <unistd.h>

namespace format {
namespace {

// Indexed by the enum's value, so the order must follow Scope; String checks Known before
// indexing.
constexpr std::string_view kScopeNames[] = {"vms", "owners", "nodes", "cluster", "containers"};
// Twelve entries in Metric order, matching kMetricCount.
constexpr std::string_view kMetricNames[] = {"cpu",   "bwrx",  "bwtx",  "ppsrx", "ppstx",  "diskr",
                                             "diskw", "iopsr", "iopsw", "ram",   "bw.day", "bw.month.p95"};

template <class T>
void Put(uint8_t* p, T v) {
  // Byte i holds bits 8i..8i+7; casting an int64_t through uint64_t keeps a negative value's two's
  // complement bytes. Example: 2880 is stored as 0x40, 0x0B.
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = uint8_t(uint64_t(v) >> (8 * i));
}
template <class T>
T Get(const uint8_t* p) {
  uint64_t v = 0;
  for (size_t i = 0; i < sizeof(T); ++i) v |= uint64_t(p[i]) << (8 * i);
  // The narrowing cast drops the unused high bits and gives back a signed value's sign.
  return T(v);
}

}  // namespace

std::string_view String(Scope s) { return Known(s) ? kScopeNames[size_t(s)] : "unknown"; }
std::string_view String(Metric m) { return Known(m) ? kMetricNames[size_t(m)] : "unknown"; }
std::string_view String(Tier t) { return t == Tier::kHot ? "hot" : "cold"; }

// Holds because Scope runs without gaps from 0 to kContainers.
bool Known(Scope s) { return uint8_t(s) <= uint8_t(Scope::kContainers); }
bool Known(Metric m) { return uint8_t(m) < kMetricCount; }

uint64_t SlotStride(Metric m) {
  if (!Known(m)) return 0;
  // Sequence word plus two uint64 counters: 8 + 16.
  if (m == Metric::kBWDay) return 24;
  // Sequence word plus three float64, a uint32 and four zero bytes: 8 + 32.
  if (m == Metric::kBWMonthP95) return 40;
  // Example: cpu gives 8 + 4 = 12, ppsrx gives 8 + 8 = 16.
  return 8 + uint64_t(PayloadWidth(m));
}

int PayloadWidth(Metric m) {
  // Relies on enum order: cpu, bwrx and bwtx come at or before kBWTx, ppsrx to ram at or before
  // kRAM.
  if (m <= Metric::kBWTx) return 4;
  if (m <= Metric::kRAM) return 8;
  return 0;
}

uint64_t MaxValue(Metric m) {
  // iopsr and iopsw keep an 8-byte payload but clamp at the uint32 maximum.
  if (m <= Metric::kBWTx || m == Metric::kIOPSR || m == Metric::kIOPSW) return std::numeric_limits<uint32_t>::max();
  return std::numeric_limits<uint64_t>::max();
}

base::Status Header::Marshal(uint8_t* b, size_t len) const {
  if (len < kHeaderSize) return base::Fail(ErrShortHeader);
  std::memcpy(b, kMagic, 4);
  Put(b + 4, VersionMajor);
  Put(b + 6, VersionMinor);
  // Bytes 10..15 are not touched, so they keep whatever the caller's buffer held.
  Put(b + 8, Flags);
  Put(b + 16, CreationUnix);
  Put(b + 24, SlotCount);
  Put(b + 32, SlotStride);
  Put(b + 40, ActiveWindowStart);
  Put(b + 48, ActiveWindowEnd);
  Put(b + 56, OwnerOID);
  return {};
}

base::Result<Header> Header::Unmarshal(const uint8_t* b, size_t len) {
  if (len < kHeaderSize) return base::Fail(ErrShortHeader);
  // Builds a readable view of the four bytes found: printable ones as they are, quotes,
  // backslashes and others as \xNN, so the message reads got "VMS\x02".
  if (std::memcmp(b, kMagic, 4) != 0) {
    std::string got;
    for (int i = 0; i < 4; ++i) {
      if (b[i] >= 0x20 && b[i] < 0x7f && b[i] != '"' && b[i] != '\\') got += char(b[i]);
      else got += fmt::format("\\x{:02x}", b[i]);
    }
    return base::Fail(base::Errorf("{}: got \"{}\"", ErrBadMagic.text, got).With(ErrBadMagic));
  }
  Header h;
  h.VersionMajor = Get<uint16_t>(b + 4);
  h.VersionMinor = Get<uint16_t>(b + 6);
  // Only the major version is checked; any minor version is accepted.
  if (h.VersionMajor != kVersionMajor)
    return base::Fail(base::Errorf("{}: got {}.{}, want {}.x", ErrUnsupportedVersion.text, h.VersionMajor,
                                   h.VersionMinor, kVersionMajor)
                          .With(ErrUnsupportedVersion));
  h.Flags = Get<uint16_t>(b + 8);
  h.CreationUnix = Get<int64_t>(b + 16);
  h.SlotCount = Get<uint64_t>(b + 24);
  h.SlotStride = Get<uint64_t>(b + 32);
  h.ActiveWindowStart = Get<int64_t>(b + 40);
  h.ActiveWindowEnd = Get<int64_t>(b + 48);
  h.OwnerOID = Get<int64_t>(b + 56);
  return h;
}

bool Header::DataBytes(uint64_t& out) const {
  // Leaves room for the header, so header plus data still fits a signed 64-bit file offset.
  constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max()) - kHeaderSize;
  // Checked by division so the product below cannot wrap; a stride of 0 yields 0 bytes.
  if (SlotStride != 0 && SlotCount > kMax / SlotStride) return false;
  out = SlotCount * SlotStride;
  return true;
}

base::Status Header::WriteTo(int fd) const {
  uint8_t buf[kHeaderSize] = {};
  if (auto s = Marshal(buf, sizeof buf); !s) return s;
  size_t done = 0;
  while (done < sizeof buf) {
    ssize_t n = write(fd, buf + done, sizeof buf - done);
    // A write interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail("write header: {}", std::strerror(errno));
    if (n == 0) return base::Fail("write header: zero-byte write");
    done += size_t(n);
  }
  return {};
}

base::Result<Header> Header::ReadFrom(int fd) {
  uint8_t buf[kHeaderSize];
  size_t done = 0;
  while (done < sizeof buf) {
    ssize_t n = read(fd, buf + done, sizeof buf - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail("read header: {}", std::strerror(errno));
    // At end of file the loop stops early and Unmarshal refuses the short buffer with
    // ErrShortHeader.
    if (n == 0) break;
    done += size_t(n);
  }
  return Unmarshal(buf, done);
}

base::Status WriteHeader(int fd, const Header& h) {
  if (lseek(fd, 0, SEEK_SET) < 0) return base::Fail("seek: {}", std::strerror(errno));
  return h.WriteTo(fd);
}

base::Result<Header> ReadHeader(int fd) {
  if (lseek(fd, 0, SEEK_SET) < 0) return base::Fail("seek: {}", std::strerror(errno));
  return Header::ReadFrom(fd);
}

}  // namespace format
