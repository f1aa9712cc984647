/*
 * Checks the header's byte layout against the documented offsets, that Unmarshal refuses short,
 * wrongly tagged and wrong-major buffers with the right sentinel and exact message, that a header
 * round-trips through a file descriptor, and the name, stride and clamp value of every metric and
 * scope.
 */
#include "panel/services/stats/format/header.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include <gtest/gtest.h>

namespace format {
namespace {

TEST(Header, MarshalsTheDocumentedBytes) {
  Header h;
  h.CreationUnix = 1700000030;
  h.SlotCount = 2880;
  h.SlotStride = 12;
  h.ActiveWindowStart = 1699827180;
  h.ActiveWindowEnd = 1699999980;
  uint8_t b[64];
  std::memset(b, 0, sizeof b);
  ASSERT_TRUE(h.Marshal(b, sizeof b));
  // Magic, then major 1 little-endian at 4; minor, flags and the reserved bytes 6..15 stay zero
  // because b was zeroed first.
  const uint8_t want_head[16] = {0x56, 0x4D, 0x53, 0x01, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(b, want_head, 16), 0);
  // 2880 = 0x0B40, little-endian at 24; stride 12 at 32.
  EXPECT_EQ(b[24], 0x40);
  EXPECT_EQ(b[25], 0x0B);
  EXPECT_EQ(b[32], 12);
  auto back = Header::Unmarshal(b, sizeof b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SlotCount, 2880u);
  EXPECT_EQ(back->ActiveWindowStart, 1699827180);
  EXPECT_EQ(back->ActiveWindowEnd, 1699999980);
  EXPECT_EQ(back->CreationUnix, 1700000030);
  // One byte short is refused before anything is written.
  EXPECT_FALSE(h.Marshal(b, 63));
}

TEST(Header, RefusesWhatIsNotASeriesFile) {
  // Only magic and major 1 are set; the remaining bytes are zero, which Unmarshal accepts.
  uint8_t good[64] = {0x56, 0x4D, 0x53, 0x01, 1, 0};
  struct Case {
    const char* name;
    size_t len;
    int patch_at;
    uint8_t patch;
    const base::Sentinel* want;
    const char* text;
  } cases[] = {
      {"short", 63, -1, 0, &ErrShortHeader, "format: header shorter than 64 bytes"},
      {"magic", 64, 3, 0x02, &ErrBadMagic, "format: bad magic in header: got \"VMS\\x02\""},
      {"major 2", 64, 4, 2, &ErrUnsupportedVersion, "format: unsupported header version: got 2.0, want 1.x"},
  };
  for (const auto& c : cases) {
    uint8_t b[64];
    std::memcpy(b, good, 64);
    // -1 means the buffer goes in unchanged, so only its length can make it fail.
    if (c.patch_at >= 0) b[c.patch_at] = c.patch;
    auto h = Header::Unmarshal(b, c.len);
    ASSERT_FALSE(h) << c.name;
    EXPECT_TRUE(Is(h.error(), *c.want)) << c.name;
    EXPECT_EQ(h.error().message(), c.text) << c.name;
  }
  EXPECT_TRUE(Header::Unmarshal(good, 64));
}

TEST(Header, ReadsAndWritesThroughAFile) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  int fd = fileno(f);
  Header h;
  h.SlotCount = 60;
  h.SlotStride = 40;
  ASSERT_TRUE(WriteHeader(fd, h));
  // No rewind needed: ReadHeader seeks to 0 itself.
  auto back = ReadHeader(fd);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SlotStride, 40u);
  // Leaves ten bytes, so ReadFrom meets end of file early and the result is ErrShortHeader.
  ASSERT_EQ(ftruncate(fd, 10), 0);
  auto short_read = ReadHeader(fd);
  ASSERT_FALSE(short_read);
  EXPECT_TRUE(Is(short_read.error(), ErrShortHeader));
  std::fclose(f);
}

TEST(Header, NamesAndGeometryOfEveryMetric) {
  struct Case {
    Metric m;
    const char* name;
    uint64_t stride;
    uint64_t max;
  } cases[] = {
      {Metric::kCPU, "cpu", 12, 4294967295u},     {Metric::kBWRx, "bwrx", 12, 4294967295u},
      {Metric::kBWTx, "bwtx", 12, 4294967295u},   {Metric::kPPSRx, "ppsrx", 16, UINT64_MAX},
      {Metric::kPPSTx, "ppstx", 16, UINT64_MAX},  {Metric::kDiskR, "diskr", 16, UINT64_MAX},
      {Metric::kDiskW, "diskw", 16, UINT64_MAX},  {Metric::kIOPSR, "iopsr", 16, 4294967295u},
      {Metric::kIOPSW, "iopsw", 16, 4294967295u}, {Metric::kRAM, "ram", 16, UINT64_MAX},
      {Metric::kBWDay, "bw.day", 24, UINT64_MAX}, {Metric::kBWMonthP95, "bw.month.p95", 40, UINT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(String(c.m), c.name);
    EXPECT_EQ(SlotStride(c.m), c.stride) << c.name;
    EXPECT_EQ(MaxValue(c.m), c.max) << c.name;
  }
  // One past the last metric falls outside the table.
  EXPECT_EQ(String(Metric(12)), "unknown");
  const char* scopes[] = {"vms", "owners", "nodes", "cluster", "containers"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(String(Scope(i)), scopes[i]);
  EXPECT_EQ(String(Scope(5)), "unknown");
}

}  // namespace
}  // namespace format
