// Checks and conversions of operator-entered texts: size texts, host names
// and dotted IPv4 addresses.
#pragma once

#include <cstdint>
#include <string_view>

#include "pkg/base/error.h"

namespace utils {

// "10GB", "2 mb", "1.5KB", "512": bytes, with binary units (KB = 1024) and
// halves rounded away from zero. The number is read up to the first
// character that cannot continue it, so "10G" is 10. The empty text is 0.
base::Result<int64_t> ParseSize(std::string_view text);

// The Mbit/s a VM's port is capped at for its plan's port speed text: a bare
// number is Mbit/s, as the VM pages read it; a size text ("100MB") counts its
// megabytes, at least 1. 0 means no cap: empty, "unlimited", 0 or a text
// that reads as no size. The VM start script and the bandwidth throttle's
// restore both use it, so a restored VM gets the class its start gave it.
int64_t PortSpeedMbit(std::string_view text);

// Dot-separated labels of 1 to 63 letters, digits and "-", none starting or
// ending with "-".
bool ValidHostname(std::string_view text);

// Four dot-separated decimal parts from 0 to 255 (a sign and leading zeros
// are allowed).
bool ValidIPv4(std::string_view text);

}  // namespace utils
