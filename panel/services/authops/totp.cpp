/*
 * Checks authenticator codes. Base32Decode turns the stored secret into key bytes, and
 * TotpVerifyWindow derives the six-digit code of one counter and compares it. MatchGoogleAuthCode
 * tries the steps before, at and after the current 30-second step.
 */
#include "panel/services/authops/totp.h"

#include <fmt/format.h>

#include <array>

#include "pkg/base/strings.h"
#include "pkg/crypto/sha1.h"

namespace authops {

base::Result<std::string> Base32Decode(std::string_view text) {
  if (text.size() % 8 != 0) return base::Fail("base32: length {} needs padding", text.size());
  // How many "=" may close the last block, by the count of data characters.
  // 2, 4, 5 and 7 characters carry whole bytes; 1, 3 and 6 never do.
  static constexpr std::array<bool, 9> kValidData = {false, false, true, false, true, true, false, true, true};
  std::string out;
  for (size_t block = 0; block < text.size(); block += 8) {
    std::string_view chunk = text.substr(block, 8);
    // The data length is the position of the first "="; the find_first_not_of check below rejects
    // anything after it, so "MY=A====" fails.
    size_t data = chunk.find('=');
    if (data == std::string_view::npos) data = 8;
    if (data < 8 && block + 8 != text.size()) return base::Fail("base32: padding before the end");
    if (!kValidData[data] || chunk.find_first_not_of('=', data) != std::string_view::npos)
      return base::Fail("base32: bad padding");
    uint64_t bits = 0;
    for (size_t i = 0; i < 8; ++i) {
      unsigned v = 0;
      if (i < data) {
        char c = chunk[i];
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c >= 'A' && c <= 'Z')
          v = unsigned(c - 'A');
        else if (c >= '2' && c <= '7')
          v = unsigned(c - '2' + 26);
        else
          return base::Fail("base32: illegal character at {}", block + i);
      }
      bits = (bits << 5) | v;
    }
    // Only whole bytes are kept: "MY======" has 2 data characters, which is 10 bits, so one byte
    // taken from bits 39..32.
    const size_t bytes = data * 5 / 8;
    for (size_t i = 0; i < bytes; ++i) out += char((bits >> (32 - 8 * i)) & 0xff);
  }
  return out;
}

bool TotpVerifyWindow(std::string_view key, uint64_t counter, std::string_view code) {
  char msg[8];
  for (int i = 7; i >= 0; --i, counter >>= 8) msg[i] = char(counter & 0xff);
  const std::string mac = crypto::HmacSha1(key, std::string_view(msg, 8));
  // The low four bits of the last MAC byte pick an offset from 0 to 15. The four bytes from there,
  // with the top bit cleared, form a 31-bit value, and SHA-1's 20 bytes always cover offset + 3.
  const size_t off = static_cast<unsigned char>(mac.back()) & 0x0f;
  const uint32_t value = ((uint32_t(static_cast<unsigned char>(mac[off])) & 0x7f) << 24) |
                         (uint32_t(static_cast<unsigned char>(mac[off + 1])) << 16) |
                         (uint32_t(static_cast<unsigned char>(mac[off + 2])) << 8) |
                         uint32_t(static_cast<unsigned char>(mac[off + 3]));
  // Keeps the last six decimal digits with leading zeros, so a value ending in 81804 gives
  // "081804".
  const std::string expected = fmt::format("{:06d}", value % 1000000);
  // Only equal-length strings reach the constant-time compare, so any blank or extra digit fails.
  return code.size() == expected.size() && base::ConstantTimeEqual(expected, code);
}

std::optional<uint64_t> MatchGoogleAuthCode(std::string_view secret, std::string_view code, const base::Clock& clock) {
  auto key = Base32Decode(secret);
  if (!key) return std::nullopt;
  const int64_t now = clock();
  if (now < 0) return std::nullopt;
  const uint64_t t = uint64_t(now) / kTotpStep;
  // The earlier step is tried first, and the matching counter is returned so a caller can refuse a
  // step already spent.
  for (uint64_t c : {t - 1, t, t + 1})
    if (TotpVerifyWindow(*key, c, code)) return c;
  return std::nullopt;
}

bool VerifyGoogleAuthCode(std::string_view secret, std::string_view code, const base::Clock& clock) {
  return MatchGoogleAuthCode(secret, code, clock).has_value();
}

}  // namespace authops
