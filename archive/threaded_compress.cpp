#include "archive/threaded_compress.h"

#include <algorithm>
#include <memory>
#include <system_error>

#include "archive/format.h"
#include "archive/lzh/lzh_match_ahead.h"
#include "archive/lzh/lzh_model.h"
#include "archive/lzh5/chunked_matches.h"
#include "archive/lzh5/lzh5_match_ahead.h"
#include "archive/parcel.h"
#include "platform/heap.h"

namespace bootleaf {
namespace {

// A warm-up of 128 KB built the real tree at every hand-over of the corpus in 256 KB chunks (64
// KB missed at a few, mostly in pending flags, on text.txt and picture.bmp). A chunk that misses
// is redone, so this is a matter of speed only.
constexpr uint32_t kDefaultWarmUp = 128 * 1024;
// Chunks much shorter than the warm-up would spend most of the time warming up.
constexpr uint32_t kSmallestDefaultChunk = 256 * 1024;
constexpr uint32_t kChunksPerThread = 2;  // so the coder can start while the threads go on

// The LZH5 chunks as the encoder sees them.
class TLZH5Chunks final : public lzh5::TLZH5Answers {
 public:
  TLZH5Chunks(const uint8_t* input, uint32_t size, uint32_t horizon, int threads,
              const TChunkPlan& cut, uint32_t available)
      : matches_(input, size, horizon, threads, cut.chunk_bytes, cut.warm_up_bytes, available) {}
  uint32_t Horizon() const override { return matches_.Horizon(); }
  lzh5::TAnswerView Answers(uint32_t o, uint32_t& end) override { return matches_.Answers(o, end); }
  void HandOver(const lzh5::TDictionary& d, lzh5::TMatchState& m) override {
    lzh5::TLZH5Finder::HandOver(matches_.FinalState(), d, m);
  }
  void Stop() override { matches_.Stop(); }
  const TChunkedMatches<lzh5::TLZH5Finder>& Matches() const { return matches_; }
  void Delivered(uint32_t available) { matches_.Delivered(available); }

 private:
  TChunkedMatches<lzh5::TLZH5Finder> matches_;
};

// ProcessStream takes the threads from here when this unit is linked.
const bool kRegistered = (SetThreadedCompressor(&CompressOnThreads), true);

// The LZH5 threads for an input of size bytes of which the first available are in memory; null
// when the encoder's own tree does better alone.
std::unique_ptr<TLZH5Chunks> StartLZH5Threads(const uint8_t* input, uint32_t size, int threads,
                                              const TChunkPlan& plan, uint32_t available) {
  // The last 256 offsets are coded by the encoder's own tree: there a match may run past the
  // input and is cut to what is left, which changes where the next search starts.
  const uint32_t horizon = size > lzh5::kMaxMatch ? size - lzh5::kMaxMatch : 0;
  const TChunkPlan cut = PlanChunks(plan, horizon, threads);
  if (threads <= 1 || cut.chunk_bytes == 0) return nullptr;
  try {
    return std::make_unique<TLZH5Chunks>(input, size, horizon, threads, cut, available);
  } catch (const std::system_error&) {
    return nullptr;  // no thread would start: the encoder's own tree gives the same stream
  }
}

void CompressLZH5On(TFrame& frame, TLZH5Chunks* chunks, const uint8_t* input, uint32_t size,
                    const TChunkPlan& plan) {
  if (chunks == nullptr) {
    CompressLZH5(frame);
    return;
  }
  CompressLZH5With(frame, *chunks, input, size);
  if (plan.stats != nullptr) {
    plan.stats->chunks = chunks->Matches().Chunks();
    plan.stats->redone = chunks->Matches().Redone();
    plan.stats->redone_offsets = chunks->Matches().RedoneOffsets();
  }
}

// LZH5: the source is read in pieces of this size, so that the threads can start on the first
// chunks while the rest is read.
constexpr uint32_t kReadPiece = 256 * 1024;

}  // namespace

void CompressLZH5Ahead(TFrame& frame, const uint8_t* input, uint32_t size, int threads,
                       const TChunkPlan& plan) {
  const std::unique_ptr<TLZH5Chunks> chunks = StartLZH5Threads(input, size, threads, plan, size);
  CompressLZH5On(frame, chunks.get(), input, size, plan);
}

void CompressLZHAhead(TFrame& frame, const uint8_t* input, uint32_t size, int threads,
                      const TChunkPlan& plan) {
  // The last 60 offsets are found by the encoder's own tree: their strings run past the input.
  const uint32_t horizon = size > lzh::MaxMatch ? size - lzh::MaxMatch : 0;
  if (threads <= 1 || horizon == 0 || horizon < plan.smallest_input) {
    CompressLZH(frame);
    return;
  }
  std::unique_ptr<lzh::TLZHMatchesAhead> matches;
  try {
    matches = std::make_unique<lzh::TLZHMatchesAhead>(input, size, horizon, threads);
  } catch (const std::system_error&) {
    // A thread the system would not start: the roots are shared out for all of them, so the
    // calling thread codes alone, to the same stream.
    CompressLZH(frame);
    return;
  }
  CompressLZHWith(frame, *matches, input, size);
}

TChunkPlan PlanChunks(const TChunkPlan& asked, uint32_t horizon, int threads) {
  TChunkPlan plan;
  plan.warm_up_bytes = asked.warm_up_bytes != 0 ? asked.warm_up_bytes : kDefaultWarmUp;
  uint32_t chunk = asked.chunk_bytes;
  if (chunk == 0) {
    const uint32_t share =
        horizon / (static_cast<uint32_t>(std::max(threads, 1)) * kChunksPerThread);
    chunk = std::max(kSmallestDefaultChunk, share);
  }
  // One chunk would run on one thread while the coder waits.
  plan.chunk_bytes = threads > 1 && horizon > chunk ? chunk : 0;
  return plan;
}

int32_t CompressOnThreads(TStream& dest, TStream& source, const TFrame::Setup& setup,
                          uint8_t method, int threads, int32_t& checksum, bool& stopped) {
  const uint32_t wanted = setup.source_size > 0 ? static_cast<uint32_t>(setup.source_size) : 0;
  THeapArray<uint8_t> input(std::max<uint32_t>(wanted, 1));
  uint32_t size = 0;
  std::unique_ptr<TLZH5Chunks> lzh5_threads;
  if (method != kMethodLZH)
    lzh5_threads = StartLZH5Threads(input.data(), wanted, threads, TChunkPlan{}, 0);
  while (size < wanted) {
    const uint32_t piece = lzh5_threads ? std::min(wanted - size, kReadPiece) : wanted - size;
    const std::size_t n = source.Read(input.data() + size, piece);
    if (n == 0) break;
    size += static_cast<uint32_t>(n);
    if (lzh5_threads) lzh5_threads->Delivered(size);
  }
  if (size < wanted && lzh5_threads) {
    // Shorter than the frame was told: the chunks were cut for another size.
    lzh5_threads.reset();
    lzh5_threads = StartLZH5Threads(input.data(), size, threads, TChunkPlan{}, size);
  }
  TBorrowedStream copy(input.data(), size);
  // After a stop or a failure the frame has fetched less; on every way out the source is left
  // where a frame reading it directly would have left it.
  const auto rewind = [&] {
    const int64_t fetched = copy.Position();
    if (fetched < size) source.Seek(fetched - static_cast<int64_t>(size), TSeekOrigin::Current);
  };
  TFrame frame(dest, copy, setup);
  stopped = false;
  try {
    if (method == kMethodLZH)
      CompressLZHAhead(frame, input.data(), size, threads, TChunkPlan{});
    else
      CompressLZH5On(frame, lzh5_threads.get(), input.data(), size, TChunkPlan{});
    frame.Finish();
  } catch (...) {
    stopped = frame.StopRequested();
    try {
      rewind();
    } catch (...) {
      // the failure under way is the one to report
    }
    throw;
  }
  stopped = frame.StopRequested();
  rewind();
  checksum = frame.InputChecksum();
  return frame.OutputCount();
}

}  // namespace bootleaf
