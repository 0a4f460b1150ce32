// Raw stored data of one method, decoded to an arbitrary expected size.
#include "fuzz/fuzz_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return bootleaf::FuzzDecoder(bootleaf::kMethodLZH, data, size);
}
