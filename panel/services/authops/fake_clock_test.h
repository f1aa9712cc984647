// The shared hand-moved clock, by the name this package's tests use.
#pragma once

#include "tests/support/support.h"

namespace authops {

using FakeClock = support::FakeClock;

}  // namespace authops
