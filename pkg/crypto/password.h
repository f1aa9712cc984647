// Random passwords and keys with a fixed make-up: how many digits, how many
// symbols, whether upper-case letters may appear and whether a character may
// appear twice. The characters are placed in random order; every choice
// draws from the operating system's cryptographic source.
#pragma once

#include <cstddef>
#include <string>

#include "pkg/base/error.h"

namespace crypto {

inline constexpr std::string_view kPasswordLower = "abcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view kPasswordUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view kPasswordDigits = "0123456789";
inline constexpr std::string_view kPasswordSymbols = "~!@#$%^&*()_+`-={}|[]\\:\"<>?,./";

// length characters: exactly `digits` digits, `symbols` symbols and letters
// for the rest. Fails when the counts do not fit the length, when more
// distinct characters are asked for than a class holds without repeats, or
// when the random source fails.
base::Result<std::string> GeneratePassword(size_t length, size_t digits, size_t symbols, bool no_upper,
                                           bool allow_repeat);

}  // namespace crypto
