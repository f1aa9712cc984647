/*
 * Checks the random, MAC, GUID and validation helpers against fixed tables and against the
 * properties their outputs must have. Random outputs are checked by alphabet, length and spread
 * over many draws rather than by exact value, while ParseSize, ValidHostname and ValidIPv4 are
 * driven by input tables with expected results.
 */
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "panel/utils/random.h"
#include "panel/utils/validate.h"
#include "re2/re2.h"

namespace utils {
namespace {

TEST(RandStr, ReadableAlphabetAndHex) {
  // The 50 characters allowed in readable strings.
  const std::string readable = "AaBbCcDdEeFfGgHhJjKkMmNnPpQqRrSsTtWwXxYyZz23456789";
  std::string s = RandStr(4000, true);
  ASSERT_EQ(s.size(), 4000u);
  // Every character drawn must come from the readable alphabet, and with 4000 draws every one of
  // its characters is expected to show up at least once.
  std::set<char> seen(s.begin(), s.end());
  for (char c : seen) EXPECT_NE(readable.find(c), std::string::npos) << c;
  EXPECT_EQ(seen.size(), readable.size()) << "4000 draws reach every one of the 50 characters";

  // Non-readable strings are lower-case hex of exactly the requested length, including the lengths
  // zero and odd.
  for (size_t n : {0, 1, 5, 8, 33}) {
    std::string h = RandStr(n, false);
    EXPECT_EQ(h.size(), n);
    EXPECT_TRUE(RE2::FullMatch(h, "[0-9a-f]*")) << h;
  }
  EXPECT_EQ(RandStr(0, true), "");
  // Two 16-character draws are expected to differ, so equal results mean the generator repeats
  // itself.
  EXPECT_NE(RandStr(16, true), RandStr(16, true));
}

TEST(GenerateMAC, UnicastLocallyAdministered) {
  std::set<std::string> macs;
  for (int i = 0; i < 200; ++i) {
    std::string mac = GenerateMAC();
    ASSERT_TRUE(RE2::FullMatch(mac, "[0-9a-f]{2}(:[0-9a-f]{2}){5}")) << mac;
    // Bit 0 of the first octet must be clear (unicast) and bit 1 set (locally administered).
    int first = std::stoi(mac.substr(0, 2), nullptr, 16);
    EXPECT_EQ(first & 1, 0) << mac;
    EXPECT_EQ(first & 2, 2) << mac;
    macs.insert(mac);
  }
  // Allows a few collisions among 200 draws but fails if the generator repeats often.
  EXPECT_GT(macs.size(), 190u);
}

TEST(Username2GUIDV4, DerivedFromTheRepeatedName) {
  // "abc" grows to abcabc_abcabc__a; byte 6 ('_') becomes 0x4f, byte 8 ('b') 0xa2.
  EXPECT_EQ(Username2GUIDV4("abc"), "61626361-6263-4f61-a263-6162635f5f61");
  // The GUID is a pure function of the name: same name, same GUID; one changed letter, a different
  // GUID.
  EXPECT_EQ(Username2GUIDV4("abc"), Username2GUIDV4("abc"));
  EXPECT_NE(Username2GUIDV4("abc"), Username2GUIDV4("abd"));
  // 16 bytes or more: only the first 16 count.
  EXPECT_EQ(Username2GUIDV4("0123456789abcdefXYZ"), Username2GUIDV4("0123456789abcdef"));
  for (std::string name : {"", "a", "vm123", "0123456789abcdef", "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"}) {
    std::string g = Username2GUIDV4(name);
    // Whatever the bytes of the name, including high bytes, the version nibble reads 4 and the
    // variant nibble 8 to b.
    ASSERT_TRUE(RE2::FullMatch(g, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")) << g;
  }
  // The empty name and "_" give the same GUID.
  EXPECT_EQ(Username2GUIDV4(""), Username2GUIDV4("_"));
}

TEST(ParseSize, Table) {
  struct Case {
    std::string in;
    int64_t want;
  };
  // Cases to note: "10G" and "100M" are 10 and 100 because only the two-letter units and a bare B
  // are units; "0.5B" and "-0.5B" round away from zero to 1 and -1; "2E" has no exponent digits so
  // reads 2; "0x10" reads only the leading 0; "12abcB" drops the B and reads 12.
  for (const Case& tc : {
           Case{"", 0},
           Case{"   ", 0},
           Case{"10GB", 10737418240},
           Case{" 2 mb ", 2097152},
           Case{"512", 512},
           Case{"512B", 512},
           Case{"512 b", 512},
           Case{"1.5KB", 1536},
           Case{"0.5B", 1},
           Case{"-0.5B", -1},
           Case{"1TB", 1099511627776},
           Case{"10G", 10},
           Case{"100M", 100},
           Case{"1e3", 1000},
           Case{"1e3KB", 1024000},
           Case{"2E", 2},
           Case{".5KB", 512},
           Case{"5.KB", 5120},
           Case{"+3MB", 3145728},
           Case{"0x10", 0},
           Case{"12abcB", 12},
       }) {
    auto got = ParseSize(tc.in);
    ASSERT_TRUE(got) << tc.in << ": " << got.error().message();
    EXPECT_EQ(*got, tc.want) << tc.in;
  }
  // "1e400" overflows a double and "9000000TB" is about 9.9e18 bytes, beyond the int64 range; the
  // others carry no number.
  for (std::string bad : {"GB", "B", "KB", "abc", "-", ".", "NAN", "INF", "1e400", "9000000TB"})
    EXPECT_FALSE(ParseSize(bad)) << bad;
}

TEST(ValidHostname, Table) {
  // Five 63-character labels together pass, so no total length limit applies.
  for (const std::string& ok : std::vector<std::string>{"node-1.example", "a", "A1", "1a", "x.y.z", std::string(63, 'a'),
                         std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                             std::string(63, 'd') + "." + std::string(63, 'e')})
    EXPECT_TRUE(ValidHostname(ok)) << ok;
  for (const std::string& bad : std::vector<std::string>{"a..b", "-a", "a-", "a.", ".a", "", std::string(64, 'a'), "a." + std::string(64, 'b'),
                          "under_score", "sp ace", "a.-b", "ü.example", "a.b-"})
    EXPECT_FALSE(ValidHostname(bad)) << bad;
}

TEST(ValidIPv4, Table) {
  // A sign and leading zeros are accepted, as long as each part lands in 0 to 255.
  for (std::string ok : {"10.0.0.1", "010.0.0.1", "+1.2.3.4", "-0.0.0.0", "255.255.255.255", "0.0.0.0"})
    EXPECT_TRUE(ValidIPv4(ok)) << ok;
  // Spaces around the text, a doubled sign, a missing part and a part too large to parse are
  // refused.
  for (std::string bad : {"256.1.1.1", "1.2.3", "1.2.3.4.5", "a.b.c.d", "", "1..2.3", "-1.2.3.4", "1.2.3.4 ",
                          " 1.2.3.4", "1.2.3.+", "++1.2.3.4", "1.2.3.99999999999999999999"})
    EXPECT_FALSE(ValidIPv4(bad)) << bad;
}

}  // namespace
}  // namespace utils
