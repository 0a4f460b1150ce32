// The whole-seconds clock as an object, so that waits can run on a virtual clock in tests.
#pragma once

#include <cstdint>

namespace bootleaf {

class TClockSource {
 public:
  virtual ~TClockSource() = default;
  // Elapsed whole seconds on a clock that never goes back (so a wait ends across midnight).
  virtual int64_t WholeSeconds() = 0;
};

// WholeSeconds() of platform/clock.h.
TClockSource& SystemClock();

}  // namespace bootleaf
