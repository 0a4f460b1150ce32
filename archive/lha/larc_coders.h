// LArc's two LZSS methods, which only LHA archives carry (LArc wrote them; LHarc and the Atari
// LHarc kept -lz5- as a method). Used like the method coders (archive/frame.h): bytes through the
// frame, failures raised; sizes may be 2 GiB and more, as LHA's 64-bit sizes allow. They live in
// bootleaf_lha, which the installer stub does not link.
#pragma once

#include <cstdint>

#include "archive/frame.h"

namespace bootleaf {

// -lz5-: flag bytes over byte-aligned literals and 12-bit ring positions, 4 KiB ring.
void ExpandLZ5(TFrame& frame, int64_t expected_size);
// -lzs-: one bit stream of flags, 8-bit literals and 11-bit ring positions, 2 KiB ring.
void ExpandLZS(TFrame& frame, int64_t expected_size);

}  // namespace bootleaf
