// Clocks the engine and the bootstrapper read.
#pragma once

#include <cstdint>

namespace bootleaf {

// Milliseconds since some fixed moment; 32 bits, differences wrap.
uint32_t GetTickCount();

// Whole seconds on a clock that never goes back.
int64_t WholeSeconds();

}  // namespace bootleaf
