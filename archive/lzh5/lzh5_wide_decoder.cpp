// The block decoder in the LHA family's wider shapes. Apart from method 4's, so that only the
// tools link them: the installer stub reads -lh5- alone.
#include "archive/lzh5/lzh5_wide_decoder.h"

#include "archive/lzh5/lzh5_block_decoder.h"

namespace bootleaf {

void ExpandLH5Long(TFrame& frame, int64_t expected_size) {
  lzh5::decoder::ExpandBlocks<lzh5::decoder::kLh5LongShape>(frame, expected_size);
}

void ExpandLH6(TFrame& frame, int64_t expected_size) {
  lzh5::decoder::ExpandBlocks<lzh5::decoder::kLh6Shape>(frame, expected_size);
}

void ExpandLH7(TFrame& frame, int64_t expected_size) {
  lzh5::decoder::ExpandBlocks<lzh5::decoder::kLh7Shape>(frame, expected_size);
}

void ExpandLHX(TFrame& frame, int64_t expected_size) {
  lzh5::decoder::ExpandBlocks<lzh5::decoder::kLhxShape>(frame, expected_size);
}

}  // namespace bootleaf
