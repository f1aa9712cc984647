// The WAV (RIFF) container for 8-bit mono PCM, as the audio captcha writes it.
//
//   "RIFF" <u32 file size - 8> "WAVE"
//   "fmt " <u32 16> <u16 1 = PCM> <u16 channels = 1> <u32 rate>
//          <u32 byte rate = rate> <u16 block align = 1> <u16 bits = 8>
//   "data" <u32 sample bytes> <samples, unsigned, 128 = silence>
//
// All numbers little-endian.
#pragma once

#include <string>
#include <string_view>

namespace authops {

inline constexpr size_t kWavHeaderSize = 44;

std::string EncodeWAV(int rate, std::string_view samples);

}  // namespace authops
