/*
 * Each random value comes from MustRandomBytes, which aborts the process rather than return
 * anything when the source fails. RandStr and GenerateMAC format those bytes. Username2GUIDV4
 * draws nothing and depends only on its input.
 */
#include "panel/utils/random.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "pkg/base/log.h"
#include "pkg/base/strings.h"
#include "pkg/crypto/crypto.h"

namespace utils {

std::string MustRandomBytes(size_t n, bool log) {
  auto bytes = crypto::RandomBytes(n);
  if (bytes) return std::move(*bytes);
  if (log) base::Logf("[CRYPTO] random read failed: {}", bytes.error().message());
  // This is printed whether or not logging was asked for. The flush matters because abort does not
  // flush stdio.
  fmt::print(stderr, "fatal: random read failed: {}\n", bytes.error().message());
  std::fflush(stderr);
  std::abort();
}

std::string RandStr(size_t n, bool readable) {
  // Each byte gives two hex digits. For example, n = 5 reads 3 bytes, makes 6 digits and keeps 5.
  if (!readable) return base::HexEncode(MustRandomBytes((n + 1) / 2)).substr(0, n);
  static constexpr std::string_view kAlphabet = "AaBbCcDdEeFfGgHhJjKkMmNnPpQqRrSsTtWwXxYyZz23456789";
  static_assert(kAlphabet.size() == 50);
  std::string out = MustRandomBytes(n);
  for (char& c : out) c = kAlphabet[static_cast<unsigned char>(c) % kAlphabet.size()];
  return out;
}

std::string GenerateMAC() {
  std::string b = MustRandomBytes(6);
  auto u = [&b](int i) { return static_cast<unsigned>(static_cast<unsigned char>(b[i])); };
  // Clearing bit 0 and setting bit 1 of the first byte turns 0xFF into 0xFE.
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", (u(0) & 0xFC) | 0x02, u(1), u(2), u(3), u(4),
                     u(5));
}

std::string Username2GUIDV4(std::string_view username) {
  std::string s(username.empty() ? std::string_view("_") : username);
  while (s.size() < 16) s = s + s + "_";
  s.resize(16);
  // Sets the version nibble to 4 and the variant bits to 10, so the result has the shape of a
  // version-4 GUID.
  s[6] = static_cast<char>((static_cast<unsigned char>(s[6]) & 0x0F) | 0x40);
  s[8] = static_cast<char>((static_cast<unsigned char>(s[8]) & 0x3F) | 0x80);
  std::string h = base::HexEncode(s);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4), h.substr(16, 4),
                     h.substr(20));
}

}  // namespace utils
