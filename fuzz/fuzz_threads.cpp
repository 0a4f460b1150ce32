// The threaded encoders against the one-thread coder: the same stream for any input, thread
// count and cut into chunks. The first bytes choose the method, the threads, the chunking and
// the threads that code LZH5 blocks; small chunks and warm-ups make every hand-over between
// threads and the coder run on inputs a fuzzer can reach.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "archive/frame.h"
#include "archive/parcel.h"
#include "archive/threaded_compress.h"

namespace {

using namespace bootleaf;

std::vector<uint8_t> OneThread(uint8_t method, const uint8_t* data, size_t size) {
  TParcel parcel;
  parcel.CompressionMargin = kUnlimitedCompressionMargin;
  TBorrowedStream source(data, size);
  TMemoryStream dest;
  int32_t checksum = 0;
  parcel.ProcessStream(dest, source, static_cast<int32_t>(size), 0, method, checksum,
                       TParcelProcessMode::Compress, false);
  return dest.Bytes();
}

std::vector<uint8_t> OnThreads(uint8_t method, const uint8_t* data, size_t size, int threads,
                               const TChunkPlan& plan) {
  TBorrowedStream source(data, size);
  TMemoryStream dest;
  TFrame::Setup setup;
  setup.direction = TParcelProcessMode::Compress;
  setup.source_size = static_cast<int32_t>(size);
  setup.output_allowance = INT32_MAX;
  TFrame frame(dest, source, setup);
  const auto n = static_cast<uint32_t>(size);
  if (method == kMethodLZH)
    CompressLZHAhead(frame, data, n, threads, plan);
  else
    CompressLZH5Ahead(frame, data, n, threads, plan);
  frame.Finish();
  return dest.Bytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t method = (data[0] & 1) ? kMethodLZH5 : kMethodLZH;
  const int threads = 2 + (data[0] >> 1) % 7;  // 2 to 8
  TChunkPlan plan;
  plan.chunk_bytes = 64u + 64u * data[1];   // 64 bytes to 16 KB
  plan.warm_up_bytes = 16u * data[2];       // none to 4 KB
  plan.smallest_input = 0;                  // LZH: threads for any input
  const uint8_t copies = 1 + data[3] % 16;  // long inputs from short ones
  // LZH5: none, or 1 to 3 threads coding the blocks, 1 to 4 of them handed over at once.
  plan.block_threads = (data[3] >> 4) % 4 == 0 ? -1 : (data[3] >> 4) % 4;
  plan.blocks_in_flight = 1 + (data[3] >> 6);
  data += 4;
  size -= 4;
  // The copies differ, so that a match rarely reaches from one into the next.
  std::vector<uint8_t> input;
  input.reserve(size * copies);
  for (uint8_t c = 0; c < copies; ++c)
    for (size_t i = 0; i < size; ++i) input.push_back(static_cast<uint8_t>(data[i] + c * (i & 3)));

  const std::vector<uint8_t> one = OneThread(method, input.data(), input.size());
  const std::vector<uint8_t> many = OnThreads(method, input.data(), input.size(), threads, plan);
  if (one != many) std::abort();
  return 0;
}
