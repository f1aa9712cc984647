// The spoken digits of the audio captcha, embedded at build time from
// sounds/digit-N.u8 (see sounds/generate.sh): raw samples, 8 kHz, mono,
// unsigned 8-bit, silence trimmed.
#pragma once

#include <string_view>

namespace authops {

inline constexpr int kSoundRate = 8000;

// The samples of one digit 0-9; empty for anything else.
std::string_view DigitSound(int digit);

}  // namespace authops
