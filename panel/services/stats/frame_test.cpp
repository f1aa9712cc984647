/*
 * Checks DecodeStatsData on MessagePack frames: every counter map and the time read back with
 * unknown keys skipped, the three timestamp extension forms including one before 1970, and a list
 * of malformed records that must all be refused.
 */
#include "panel/services/stats/frame.h"

#include <gtest/gtest.h>

#include "panel/services/stats/frame_encode_test.h"

namespace stats {
namespace {

// Raw bytes from small integers, for frames built by hand.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(char(c));
  return s;
}

TEST(FrameTest, ReadsEveryFieldAndSkipsUnknownKeys) {
  // Exercises an unknown key, a negative counter and a value beyond 32 bits.
  auto bytes = testing::EncodeFrame(1700000000123456789, {{"CPU", {{"web01", 130}, {"u3-shop", 7}}},
                                                          {"RAM", {{"web01", 2147483648}}},
                                                          {"BWrxB", {{"web01", -5}}},
                                                          {"Procs", {{"u3-shop", 12}}},
                                                          {"Later", {{"x", 1}}}});
  auto d = DecodeStatsData(bytes);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->TimeNanos, 1700000000123456789);
  // Rounded down from the nanosecond time to whole seconds.
  EXPECT_EQ(d->Unix(), 1700000000);
  EXPECT_EQ(d->CPU.size(), 2u);
  EXPECT_EQ(ValueOr0(d->CPU, "web01"), 130);
  EXPECT_EQ(ValueOr0(d->RAM, "web01"), 2147483648);
  EXPECT_EQ(ValueOr0(d->BWrxB, "web01"), -5);
  EXPECT_EQ(ValueOr0(d->Procs, "u3-shop"), 12);
  // An absent name in a map reads as 0.
  EXPECT_EQ(ValueOr0(d->DiskRb, "web01"), 0);
}

TEST(FrameTest, TimestampForms) {
  struct Case {
    const char* name;
    std::string time;
    int64_t nanos;
  };
  // 1700000000 = 0x6553f100
  const Case cases[] = {
      {"32-bit seconds", Bytes({0xd6, 0xff, 0x65, 0x53, 0xf1, 0x00}), 1700000000000000000},
      // nanoseconds 5 in the top 30 bits, seconds in the low 34
      {"64-bit", Bytes({0xd7, 0xff, 0x00, 0x00, 0x00, 0x14, 0x65, 0x53, 0xf1, 0x00}), 1700000000000000005},
      {"96-bit before 1970",
       Bytes({0xc7, 12, 0xff, 0x00, 0x00, 0x00, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), -999999999},
  };
  for (const auto& c : cases) {
    // Each timestamp is wrapped in a one-entry map under the key Time, the only field the decoder
    // requires.
    std::string b = Bytes({0x81, 0xa4}) + "Time" + c.time;
    auto d = DecodeStatsData(b);
    ASSERT_TRUE(d) << c.name << ": " << d.error().message();
    EXPECT_EQ(d->TimeNanos, c.nanos) << c.name;
  }
  auto early = DecodeStatsData(Bytes({0x81, 0xa4}) + "Time" +
                               Bytes({0xc7, 12, 0xff, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  // -999999999 nanoseconds rounds down to -1, not toward zero.
  EXPECT_EQ(early->Unix(), -1);
}

TEST(FrameTest, RefusesMalformedRecords) {
  auto good = testing::EncodeFrame(1700000000000000000, {{"CPU", {{"web01", 1}}}});
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Cover truncation, trailing bytes, wrong types at each level, declared counts larger than the
  // input that remains, and values outside range.
  const Case cases[] = {
      {"empty", ""},
      {"truncated", good.substr(0, good.size() - 1)},
      {"trailing bytes", good + Bytes({0x01})},
      {"not a map", Bytes({0x91, 0x01})},
      {"no time", Bytes({0x81, 0xa3}) + "CPU" + Bytes({0x80})},
      {"more entries than bytes", Bytes({0xdf, 0xff, 0xff, 0x0c, 0x80})},
      {"nested count beyond the bytes", Bytes({0x81, 0xa1, 'x', 0xdd, 0x7f, 0xff, 0xff, 0xff, 0x01})},
      {"integer key", Bytes({0x81, 0x01, 0x01})},
      {"time as integer", Bytes({0x81, 0xa4}) + "Time" + Bytes({0x05})},
      {"other extension type", Bytes({0x81, 0xa4}) + "Time" + Bytes({0xd6, 0x05, 0, 0, 0, 0})},
      {"nanoseconds beyond a second",
       Bytes({0x81, 0xa4}) + "Time" + Bytes({0xc7, 12, 0xff, 0x3b, 0x9a, 0xca, 0x00, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"counters not a map", Bytes({0x81, 0xa3}) + "CPU" + Bytes({0x01})},
      {"counter key not text", Bytes({0x81, 0xa3}) + "CPU" + Bytes({0x81, 0x01, 0x01})},
      {"counter not an integer", Bytes({0x81, 0xa3}) + "CPU" + Bytes({0x81, 0xa1, 'a', 0xa1, 'b'})},
      {"counter beyond int64",
       Bytes({0x81, 0xa3}) + "CPU" + Bytes({0x81, 0xa1, 'a', 0xcf, 0x80, 0, 0, 0, 0, 0, 0, 0})},
  };
  // Every case must fail; the error text is not checked here.
  for (const auto& c : cases) EXPECT_FALSE(DecodeStatsData(c.bytes)) << c.name;
}

}  // namespace
}  // namespace stats
