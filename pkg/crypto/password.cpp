#include "pkg/crypto/password.h"

#include "pkg/crypto/crypto.h"

namespace crypto {
namespace {

// A uniform number below n, by rejection so no value is favoured.
base::Result<size_t> Below(size_t n) {
  const uint32_t limit = UINT32_MAX - (UINT32_MAX % n);
  while (true) {
    auto b = RandomBytes(4);
    if (!b) return base::Fail(b.error());
    uint32_t v = uint32_t(uint8_t((*b)[0])) | uint32_t(uint8_t((*b)[1])) << 8 | uint32_t(uint8_t((*b)[2])) << 16 |
                 uint32_t(uint8_t((*b)[3])) << 24;
    if (v < limit) return v % n;
  }
}

// Inserts `count` characters of `set` at random places of out.
base::Status Scatter(std::string& out, std::string_view set, size_t count, bool allow_repeat) {
  for (size_t i = 0; i < count; ++i) {
    char c;
    while (true) {
      auto k = Below(set.size());
      if (!k) return base::Fail(k.error());
      c = set[*k];
      if (allow_repeat || out.find(c) == std::string::npos) break;
    }
    auto at = Below(out.size() + 1);
    if (!at) return base::Fail(at.error());
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(*at), c);
  }
  return base::Ok();
}

}  // namespace

base::Result<std::string> GeneratePassword(size_t length, size_t digits, size_t symbols, bool no_upper,
                                           bool allow_repeat) {
  std::string letters(kPasswordLower);
  if (!no_upper) letters += kPasswordUpper;
  if (digits + symbols > length) return base::Fail("number of digits and symbols exceeds the password length");
  size_t nletters = length - digits - symbols;
  if (!allow_repeat) {
    if (digits > kPasswordDigits.size()) return base::Fail("number of digits exceeds the available digits");
    if (symbols > kPasswordSymbols.size()) return base::Fail("number of symbols exceeds the available symbols");
    if (nletters > letters.size()) return base::Fail("number of letters exceeds the available letters");
  }
  std::string out;
  out.reserve(length);
  if (auto s = Scatter(out, letters, nletters, allow_repeat); !s) return base::Fail(s.error());
  if (auto s = Scatter(out, kPasswordDigits, digits, allow_repeat); !s) return base::Fail(s.error());
  if (auto s = Scatter(out, kPasswordSymbols, symbols, allow_repeat); !s) return base::Fail(s.error());
  return out;
}

}  // namespace crypto
