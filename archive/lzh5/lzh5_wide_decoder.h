// The LHA family's wider shapes of the LZH5 block format: -lh6- and -lh7-, 32 and 64 KiB
// dictionaries with 16 and 17 position symbols, and -lh5- with sizes of 2 GiB and more. No
// method number of the archive format runs them; they live in the library bootleaf_lzh5_wide,
// which the installer stub does not link.
// Used like the method coders (archive/frame.h): bytes through the frame, failures raised.
#pragma once

#include <cstdint>

#include "archive/frame.h"

namespace bootleaf {

// Sizes may be 2 GiB and more, as LHA's 64-bit sizes allow.
void ExpandLH6(TFrame& frame, int64_t expected_size);
void ExpandLH7(TFrame& frame, int64_t expected_size);
void ExpandLHX(TFrame& frame, int64_t expected_size);
// -lh5- (and -lh4-) as ExpandLZH5 decodes it, with such sizes.
void ExpandLH5Long(TFrame& frame, int64_t expected_size);

}  // namespace bootleaf
