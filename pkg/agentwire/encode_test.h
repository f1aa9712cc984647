// Builds statistics records for tests and benchmarks in the forms a reader
// must take besides the agent's own: Time in its widest form, then any keys
// given, in byte order, with figures in their shortest form.
#pragma once

#include <msgpuck.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace agentwire::testing {

using FrameValues = std::map<std::string, std::map<std::string, int64_t>>;

// Time in the 96-bit form (nanoseconds and signed seconds), which holds any
// instant.
inline std::string EncodeFrame(int64_t unix_nanos, const FrameValues& maps) {
  std::vector<char> buf(64);
  size_t need = 64;
  for (const auto& [field, m] : maps) need += 16 + field.size() + m.size() * 32;
  for (const auto& [field, m] : maps)
    for (const auto& [k, v] : m) need += k.size();
  buf.resize(need);
  char* p = buf.data();
  p = mp_encode_map(p, uint32_t(maps.size() + 1));
  p = mp_encode_str(p, "Time", 4);
  int64_t sec = unix_nanos / 1000000000, nsec = unix_nanos % 1000000000;
  if (nsec < 0) {
    nsec += 1000000000;
    sec -= 1;
  }
  *p++ = char(0xc7);
  *p++ = 12;
  *p++ = char(-1);
  uint32_t n32 = __builtin_bswap32(uint32_t(nsec));
  uint64_t s64 = __builtin_bswap64(uint64_t(sec));
  std::memcpy(p, &n32, 4);
  std::memcpy(p + 4, &s64, 8);
  p += 12;
  for (const auto& [field, m] : maps) {
    p = mp_encode_str(p, field.data(), uint32_t(field.size()));
    p = mp_encode_map(p, uint32_t(m.size()));
    for (const auto& [k, v] : m) {
      p = mp_encode_str(p, k.data(), uint32_t(k.size()));
      p = v < 0 ? mp_encode_int(p, v) : mp_encode_uint(p, uint64_t(v));
    }
  }
  return std::string(buf.data(), p);
}

// The counters of one VM in round r of a busy node's frames: every counter
// moves on each round, as under fast polling; the memory stays.
inline void AddBusyVM(FrameValues& fv, const std::string& name, int64_t r) {
  fv["CPU"][name] = r;
  fv["BWrxB"][name] = r * 150000;
  fv["BWtxB"][name] = r * 90000;
  fv["BWrxP"][name] = r * 120;
  fv["BWtxP"][name] = r * 80;
  fv["DiskRb"][name] = r * 40960;
  fv["DiskWb"][name] = r * 81920;
  fv["DiskRi"][name] = r * 10;
  fv["DiskWi"][name] = r * 20;
  fv["RAM"][name] = 1 << 30;
}

}  // namespace agentwire::testing
