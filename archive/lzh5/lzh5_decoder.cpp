// Method 4: the block decoder in the -lh5- shape.
#include "archive/frame.h"
#include "archive/lzh5/lzh5_block_decoder.h"

namespace bootleaf {

void ExpandLZH5(TFrame& frame, int32_t expected_size) {
  lzh5::decoder::ExpandBlocks<lzh5::decoder::kLh5Shape>(frame, expected_size);
}

}  // namespace bootleaf
