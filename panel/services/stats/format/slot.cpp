#include "panel/services/stats/format/slot.h"

#include <thread>

namespace format {

uint64_t AcquireSlot(uint8_t* p, std::chrono::nanoseconds takeover) {
  using Steady = std::chrono::steady_clock;
  uint64_t stuck = 0;
  Steady::time_point since{};
  for (uint32_t spins = 0;; ++spins) {
    uint64_t s = LoadSeq(p);
    if (!SeqBusy(s)) {
      uint64_t held = (s + 1) | kBusyBit;
      if (detail::Cas(p, s, held)) return held;
      continue;
    }
    // The clock is read only now and then: a slot is normally held for a
    // few stores.
    if ((spins & 255) == 0) {
      auto now = Steady::now();
      if (s != stuck || since == Steady::time_point{}) {
        stuck = s;
        since = now;
      } else if (now - since >= takeover) {
        // Two higher and still busy, so a second writer that reached the same
        // verdict fails its swap instead of sharing the slot.
        if (detail::Cas(p, s, s + 2)) return s + 2;
      }
    }
    if (spins > 64) std::this_thread::yield();
    else __builtin_ia32_pause();
  }
}

}  // namespace format
