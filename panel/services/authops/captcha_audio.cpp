// The spoken captcha: the embedded digit recordings one after another with
// pauses of random length, a random loudness per digit and a little
// background noise, so that two answers for the same digits never match
// byte for byte.
#include <algorithm>
#include <cstdint>
#include <random>

#include "panel/services/authops/captcha.h"
#include "panel/services/authops/captcha_sounds.h"
#include "panel/services/authops/wav.h"

namespace authops {

std::string EncodeWAV(int rate, std::string_view samples) {
  std::string out;
  auto put16 = [&](uint16_t v) {
    out += char(v & 0xff);
    out += char(v >> 8);
  };
  auto put32 = [&](uint32_t v) {
    put16(uint16_t(v & 0xffff));
    put16(uint16_t(v >> 16));
  };
  out += "RIFF";
  put32(uint32_t(kWavHeaderSize - 8 + samples.size()));
  out += "WAVEfmt ";
  put32(16);
  put16(1);  // PCM
  put16(1);  // mono
  put32(uint32_t(rate));
  put32(uint32_t(rate));  // bytes per second at one byte per sample
  put16(1);
  put16(8);
  out += "data";
  put32(uint32_t(samples.size()));
  out += samples;
  return out;
}

std::string RenderCaptchaWAV(std::string_view digits) {
  std::mt19937_64 rng(std::random_device{}());
  auto pause = [&](double lo, double hi) {
    return size_t(std::uniform_real_distribution<double>(lo, hi)(rng) * kSoundRate);
  };
  std::string samples(pause(0.3, 0.5), char(128));
  for (char c : digits) {
    if (c < '0' || c > '9') continue;
    const double gain = std::uniform_real_distribution<double>(0.75, 1.0)(rng);
    for (unsigned char s : DigitSound(c - '0'))
      samples += char(std::clamp(128 + int(std::lround((int(s) - 128) * gain)), 0, 255));
    samples.append(pause(0.3, 0.6), char(128));
  }
  std::uniform_int_distribution<int> noise(-3, 3);
  for (char& s : samples) s = char(std::clamp(int(static_cast<unsigned char>(s)) + noise(rng), 0, 255));
  return EncodeWAV(kSoundRate, samples);
}

}  // namespace authops
