/*
 * Provides one shared clock object over the real clock, created on first use.
 */
#include "platform/clock_source.h"

#include "platform/clock.h"

namespace bootleaf {
namespace {

class TSystemClock final : public TClockSource {
 public:
  // The qualifier matters: the bare name would find this method and recurse forever.
  int64_t WholeSeconds() override { return bootleaf::WholeSeconds(); }
};

}  // namespace

TClockSource& SystemClock() {
  static TSystemClock clock;
  return clock;
}

}  // namespace bootleaf
