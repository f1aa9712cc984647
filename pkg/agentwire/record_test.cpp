/*
 * Checks the statistics record codec. It covers byte-for-byte encoding against stored hex, the key
 * order, the fixed-width figures and the shortest Time form. It also reads records in forms the
 * encoder does not write and refuses malformed buffers. Decode is a separate msgpuck walk that
 * reports the layout of an encoded frame, and Bytes, FromHex and testing::EncodeFrame build the
 * inputs.
 */
#include <gtest/gtest.h>
#include <msgpuck.h>

#include <climits>
#include <cstring>
#include <map>
#include <vector>

#include "pkg/agentwire/agentwire.h"
#include "pkg/agentwire/encode_test.h"

namespace agentwire {
namespace {

// Each int is truncated to one char, so 0xff becomes the byte ff.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(char(c));
  return s;
}

// Takes two hex digits per byte; a trailing odd digit is ignored.
std::string FromHex(std::string_view hex) {
  std::string s;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    s.push_back(char(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return s;
}

// Records and the bytes the agent of the previous release wrote for them:
// panels of that release read what this agent sends, spool files of that
// agent are sent by this one, and both must stay as they are.
struct Golden {
  const char* name;
  StatsRecord record;
  const char* hex;
};

// busy takes the 64-bit Time form because it has nanoseconds. It also has INT64_MIN and INT64_MAX
// figures, a 40-byte name with a str8 header, and db_2 sorting before web01. whole takes the
// 32-bit form, and early, 1.5 s before 1970, takes the 96-bit form.
std::vector<Golden> Goldens() {
  StatsRecord busy;
  busy.TimeNanos = 1767225600123456789LL;
  busy.CPU = {{"web01", 93784}, {"db_2", 7}};
  busy.DiskRb = {{"web01", 4096}};
  busy.DiskWi = {{"x", INT64_MIN}};
  busy.BWrxB = {{"web01", -1}};
  busy.BWtxP = {{std::string(40, 'n'), INT64_MAX}};
  busy.RAM = {{"c1", int64_t(1) << 40}};
  busy.RAMBuffer = {{"web01", 0}};
  busy.Procs = {{"c1", 3}};
  StatsRecord whole;
  whole.TimeNanos = 1767225600LL * 1000000000;
  StatsRecord early;
  early.TimeNanos = -1500000000;
  return {
      {"every figure, names in byte order, the 64-bit time", busy,
       "8da454696d65d7ff1d6f34546955b900a343505582a464625f32d30000000000000007a57765623031d30000000000016e58a6446973"
       "6b526281a57765623031d30000000000001000a64469736b576280a64469736b526980a64469736b576981a178d38000000000000000"
       "a5425772784281a57765623031d3ffffffffffffffffa5425774784280a5425772785080a5425774785081d9286e6e6e6e6e6e6e6e6e"
       "6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6e6ed37fffffffffffffffa352414d81a26331d30000010000"
       "000000a952414d42756666657281a57765623031d30000000000000000a550726f637381a26331d30000000000000003"},
      {"empty maps, whole seconds", whole,
       "8da454696d65d6ff6955b900a343505580a64469736b526280a64469736b576280a64469736b526980a64469736b576980a54257727842"
       "80a5425774784280a5425772785080a5425774785080a352414d80a952414d42756666657280a550726f637380"},
      {"before 1970", early,
       "8da454696d65c70cff1dcd6500fffffffffffffffea343505580a64469736b526280a64469736b576280a64469736b526980a64469736b"
       "576980a5425772784280a5425774784280a5425772785080a5425774785080a352414d80a952414d42756666657280a550726f637380"},
  };
}

// Compares every figure map and the time.
bool SameFigures(const StatsRecord& a, const StatsRecord& b) {
  for (const auto& f : kFigureKeys<StatsRecord::Values>)
    if (a.*f.member != b.*f.member) return false;
  return a.TimeNanos == b.TimeNanos;
}

TEST(StatsRecordTest, EncodesTheBytesOfThePreviousRelease) {
  // Both directions are checked: the encoder must give the stored bytes, and the decoder must read
  // them back to the same record.
  for (const auto& g : Goldens()) {
    SCOPED_TRACE(g.name);
    EXPECT_EQ(EncodeStatsRecord(g.record), FromHex(g.hex));
    auto back = DecodeStatsRecord(FromHex(g.hex));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_TRUE(SameFigures(*back, g.record));
  }
}

// A frame read back: field name to its map, in the order they came.
struct Decoded {
  std::vector<std::string> keys;
  int64_t sec = 0;
  uint32_t nsec = 0;
  // The bytes of Time: head, optional length, type and body.
  size_t timeBytes = 0;
  std::map<std::string, std::map<std::string, int64_t>> maps;
  // Cleared when any figure is not in the d3 form.
  bool allFixedWidth = true;
};

// Walks a frame with msgpuck directly, apart from DecodeStatsRecord, so the layout the encoder
// chose can be inspected. It assumes string keys and, after Time, maps of string to integer.
Decoded Decode(const std::string& frame) {
  Decoded d;
  const char* p = frame.data();
  EXPECT_EQ(mp_typeof(*p), MP_MAP);
  uint32_t n = mp_decode_map(&p);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t len;
    const char* k = mp_decode_str(&p, &len);
    std::string key(k, len);
    d.keys.push_back(key);
    if (key == "Time") {
      const char* start = p;
      uint8_t head = uint8_t(*p++);
      // d6 and d7 carry 4 and 8 bytes; otherwise the head is c7, and its length byte follows.
      uint32_t size = head == 0xd6 ? 4 : head == 0xd7 ? 8 : uint8_t(*p++);
      EXPECT_EQ(int8_t(*p++), -1);  // the timestamp type
      const char* body = p;
      p += size;
      d.timeBytes = size_t(p - start);
      uint64_t v;
      if (size == 4) {
        uint32_t s;
        std::memcpy(&s, body, 4);
        d.sec = __builtin_bswap32(s);
      } else if (size == 8) {
        std::memcpy(&v, body, 8);
        v = __builtin_bswap64(v);
        // The top 30 bits are nanoseconds and the low 34 bits are seconds.
        d.nsec = uint32_t(v >> 34);
        d.sec = int64_t(v & ((uint64_t(1) << 34) - 1));
      } else {
        uint32_t ns;
        std::memcpy(&ns, body, 4);
        std::memcpy(&v, body + 4, 8);
        d.nsec = __builtin_bswap32(ns);
        d.sec = int64_t(__builtin_bswap64(v));
      }
      continue;
    }
    EXPECT_EQ(mp_typeof(*p), MP_MAP) << key;
    uint32_t m = mp_decode_map(&p);
    auto& out = d.maps[key];
    for (uint32_t j = 0; j < m; j++) {
      const char* name = mp_decode_str(&p, &len);
      // The head byte is checked before mp_decode_int consumes the integer.
      if (uint8_t(*p) != 0xd3) d.allFixedWidth = false;
      out[std::string(name, len)] = mp_decode_int(&p);
    }
  }
  // The frame must be consumed exactly.
  EXPECT_EQ(p, frame.data() + frame.size());
  return d;
}

TEST(StatsRecordTest, ThirteenKeysInOrderWithFixedWidthFigures) {
  StatsRecord d;
  d.TimeNanos = 1767225600LL * 1000000000;
  d.CPU["web01"] = 93784;
  d.BWrxB["web01"] = -1;
  d.RAM["c1"] = int64_t(1) << 40;
  d.Procs["c1"] = 3;
  std::string f = EncodeStatsRecord(d);
  // A fixmap of 13 entries: Time and the twelve figures.
  ASSERT_EQ(uint8_t(f[0]), 0x8d);
  Decoded got = Decode(f);
  EXPECT_EQ(got.keys, (std::vector<std::string>{"Time", "CPU", "DiskRb", "DiskWb", "DiskRi", "DiskWi", "BWrxB", "BWtxB",
                                                "BWrxP", "BWtxP", "RAM", "RAMBuffer", "Procs"}));
  EXPECT_TRUE(got.allFixedWidth);
  EXPECT_EQ(got.maps["CPU"]["web01"], 93784);
  EXPECT_EQ(got.maps["BWrxB"]["web01"], -1);
  EXPECT_EQ(got.maps["RAM"]["c1"], int64_t(1) << 40);
  EXPECT_TRUE(got.maps["DiskRb"].empty());  // an empty map, never nil
}

// 0 also takes 6 bytes, since it is whole and non-negative. -1500000000 has negative seconds,
// which only the 96-bit form holds.
TEST(StatsRecordTest, TimeTakesTheShortestTimestampForm) {
  struct Case {
    int64_t nanos;
    size_t bytes;  // the extension with its head
  } cases[] = {
      {1767225600LL * 1000000000, 6},               // whole seconds in 32 bits
      {1767225600LL * 1000000000 + 123456789, 10},  // nanoseconds, seconds in 34 bits
      {0, 6},
      {-1500000000, 15},  // before 1970
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nanos);
    StatsRecord d;
    d.TimeNanos = c.nanos;
    Decoded got = Decode(EncodeStatsRecord(d));
    EXPECT_EQ(got.timeBytes, c.bytes);
    // A reference split with the same floor rule as the encoder.
    int64_t sec = c.nanos / 1000000000, ns = c.nanos % 1000000000;
    if (ns < 0) ns += 1000000000, sec -= 1;
    EXPECT_EQ(got.sec, sec);
    EXPECT_EQ(got.nsec, uint32_t(ns));
  }
}

// ghost is in no map, so every figure is 0.
TEST(StatsRecordTest, CountersOfANameTakeZeroForMissingFigures) {
  StatsRecord r = Goldens()[0].record;
  Counters web = CountersOf(r, "web01");
  EXPECT_EQ(web.CPU, 93784);
  EXPECT_EQ(web.DiskRb, 4096);
  EXPECT_EQ(web.BWrxB, -1);
  EXPECT_EQ(web.RAM, 0);
  Counters c1 = CountersOf(r, "c1");
  EXPECT_EQ(c1.RAM, int64_t(1) << 40);
  EXPECT_EQ(c1.Procs, 3);
  EXPECT_EQ(c1.CPU, 0);
  Counters none = CountersOf(r, "ghost");
  for (const auto& f : kFigureKeys<int64_t>) EXPECT_EQ(none.*f.member, 0) << f.key;
}

TEST(StatsRecordTest, ReadsEveryFieldAndSkipsUnknownKeys) {
  // EncodeFrame writes Time in 96 bits and the keys in byte order. So Time comes first, but the
  // figures arrive as BWrxB, CPU, Later, Procs, RAM, each in its shortest integer form. Later is
  // not a figure and is skipped.
  auto bytes = testing::EncodeFrame(1700000000123456789, {{"CPU", {{"web01", 130}, {"u3-shop", 7}}},
                                                          {"RAM", {{"web01", 2147483648}}},
                                                          {"BWrxB", {{"web01", -5}}},
                                                          {"Procs", {{"u3-shop", 12}}},
                                                          {"Later", {{"x", 1}}}});
  auto d = DecodeStatsRecord(bytes);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->TimeNanos, 1700000000123456789);
  // 1700000000.123456789 s rounds down to 1700000000.
  EXPECT_EQ(d->Unix(), 1700000000);
  EXPECT_EQ(d->CPU, (StatsRecord::Values{{"web01", 130}, {"u3-shop", 7}}));
  EXPECT_EQ(d->RAM, (StatsRecord::Values{{"web01", 2147483648}}));
  EXPECT_EQ(d->BWrxB, (StatsRecord::Values{{"web01", -5}}));
  EXPECT_EQ(d->Procs, (StatsRecord::Values{{"u3-shop", 12}}));
  // A field absent from the frame stays empty.
  EXPECT_TRUE(d->DiskRb.empty());

  // Time last, a nil figure map and a figure map given twice (the later
  // entries win) read as well.
  auto late = DecodeStatsRecord(Bytes({0x84, 0xa3}) + "RAM" + Bytes({0xc0, 0xa3}) + "CPU" +
                                Bytes({0x82, 0xa1, 'a', 0x01, 0xa1, 'b', 0x02, 0xa3}) + "CPU" +
                                Bytes({0x81, 0xa1, 'a', 0xff, 0xa4}) + "Time" + Bytes({0xd6, 0xff, 0, 0, 0, 9}));
  // 0xc0 is nil, so RAM stays empty. Fixint 0xff is -1, which replaces a, while b keeps 2 from the
  // first CPU map. Time's body 0 0 0 9 is 9 s.
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_EQ(late->TimeNanos, 9000000000);
  EXPECT_TRUE(late->RAM.empty());
  EXPECT_EQ(late->CPU, (StatsRecord::Values{{"a", -1}, {"b", 2}}));
}

TEST(StatsRecordTest, TimestampForms) {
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
  // Each case is a one-entry map, 0x81, with the fixstr key Time, 0xa4. In the 64-bit case the
  // upper word 0x00000014 is 5 << 2, because the nanoseconds sit 34 bits up. The 96-bit case is
  // nsec 1 at sec -1, which is -999999999 ns.
  for (const auto& c : cases) {
    std::string b = Bytes({0x81, 0xa4}) + "Time" + c.time;
    auto d = DecodeStatsRecord(b);
    ASSERT_TRUE(d) << c.name << ": " << d.error().message();
    EXPECT_EQ(d->TimeNanos, c.nanos) << c.name;
  }
  auto early = DecodeStatsRecord(Bytes({0x81, 0xa4}) + "Time" +
                                 Bytes({0xc7, 12, 0xff, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  // -999999999 ns rounds down to -1 s, not 0.
  EXPECT_EQ(early->Unix(), -1);
}

TEST(StatsRecordTest, RefusesMalformedRecords) {
  // A well-formed frame to cut short and to extend.
  auto good = testing::EncodeFrame(1700000000000000000, {{"CPU", {{"web01", 1}}}});
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Each case breaks one rule. Some break the structure (empty, truncated, trailing bytes, counts
  // beyond the bytes) and some the record's shape (not a map, no Time, a non-text key). Others
  // break Time (not the timestamp extension, nanoseconds of 10^9, seconds of 2^33 + 1) or a figure
  // map (not a map, key not text, value not an integer, 2^63).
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
      {"seconds beyond any clock",
       Bytes({0x81, 0xa4}) + "Time" + Bytes({0xc7, 12, 0xff, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1})},
      {"counters not a map", Bytes({0x81, 0xa3}) + "CPU" + Bytes({0x01})},
      {"counter key not text", Bytes({0x81, 0xa3}) + "CPU" + Bytes({0x81, 0x01, 0x01})},
      {"counter not an integer", Bytes({0x81, 0xa3}) + "CPU" + Bytes({0x81, 0xa1, 'a', 0xa1, 'b'})},
      {"counter beyond int64", Bytes({0x81, 0xa3}) + "CPU" + Bytes({0x81, 0xa1, 'a', 0xcf, 0x80, 0, 0, 0, 0, 0, 0, 0})},
  };
  // Each case must fail rather than return a partial record.
  for (const auto& c : cases) EXPECT_FALSE(DecodeStatsRecord(c.bytes)) << c.name;
}

}  // namespace
}  // namespace agentwire
