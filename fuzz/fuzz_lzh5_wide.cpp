// Raw stored data of the LZH5 decoder's wider shapes: the first byte's low bit picks -lh6- or
// -lh7-, its next bit -lhx- instead, the next two bytes give the expected size (as in
// fuzz_decoder.h), the rest is the stream.
#include <cstddef>
#include <cstdint>

#include "archive/exceptions.h"
#include "archive/frame.h"
#include "archive/lzh5/lzh5_wide_decoder.h"
#include "platform/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bootleaf;
  if (size < 3) return 0;
  // Up to 128 KiB of output: two windows of -lh7-, many block ends.
  const int32_t expected = (int32_t{data[1]} << 9) | (int32_t{data[2]} << 1);
  TBorrowedStream source(data + 3, size - 3);
  TMemoryStream dest;
  TFrame::Setup setup;
  setup.source_size = static_cast<int32_t>(size - 3);
  setup.output_allowance = INT32_MAX;
  setup.limit_past_end = true;
  TFrame frame(dest, source, setup);
  try {
    (data[0] & 2 ? ExpandLHX : data[0] & 1 ? ExpandLH7 : ExpandLH6)(frame, expected);
    frame.Finish();
  } catch (const ELZHBadDecodeTable&) {
  } catch (const EStoredDataEnded&) {    // a stream that needs more than its data
  } catch (const EEntrySizeMismatch&) {  // or has more than the size needs
  }
  return 0;
}
