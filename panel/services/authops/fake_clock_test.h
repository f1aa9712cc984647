// A clock for tests that they move by hand.
#pragma once

#include <atomic>
#include <cstdint>

#include "pkg/base/time.h"

namespace authops {

struct FakeClock {
  std::atomic<int64_t> now{1'000'000};
  base::Clock Fn() {
    return [this] { return now.load(); };
  }
};

}  // namespace authops
