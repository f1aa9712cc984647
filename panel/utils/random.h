// Random identifiers the panel makes up: strings, MAC addresses, and a
// machine GUID derived from a user name. All draw from the operating
// system's cryptographic source and are safe from any thread; a failing
// source ends the process (nothing random may silently be predictable).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utils {

// n characters: from the readable alphabet (no I, L, O, U, V, 0, 1), or
// lower-case hexadecimal when `readable` is false.
std::string RandStr(size_t n, bool readable);

// "xx:xx:xx:xx:xx:xx", unicast and locally administered.
std::string GenerateMAC();

// A version-4-shaped GUID that is always the same for the same name.
std::string Username2GUIDV4(std::string_view username);

// n bytes from the cryptographic source. On failure, logs a "[CRYPTO] " line
// naming the read and its cause when `log` is set, then aborts.
std::string MustRandomBytes(size_t n, bool log = true);

}  // namespace utils
