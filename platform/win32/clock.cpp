// The clocks on Windows: the system's millisecond tick count, and whole seconds from its 64-bit
// sibling, which counts from start-up and never goes back (the time of day does at midnight
// and whenever the clock is set).
#include "platform/clock.h"

#include <windows.h>

namespace bootleaf {

uint32_t GetTickCount() { return ::GetTickCount(); }

int64_t WholeSeconds() { return static_cast<int64_t>(::GetTickCount64() / 1000); }

}  // namespace bootleaf
