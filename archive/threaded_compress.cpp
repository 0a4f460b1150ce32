#include "archive/threaded_compress.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "archive/exceptions.h"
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
// is redone by the worker that proves the chunks in order, ahead of the encoder; a longer
// warm-up costs every chunk, a miss only some. On 256 MB of /usr/lib files on 15 threads
// (chunks of 576 KB): 256 KB missed at 26 of 456 chunks and the threads took 11.5 s of CPU,
// 128 KB at 45 and 10.1 s, 64 KB at 82 and 9.5 s; the encoder's thread took 0.72 s with each.
// 64 KB redid twice the offsets of 256 KB, on the one proving thread.
constexpr uint32_t kDefaultWarmUp = 128 * 1024;
// Chunks much shorter than the warm-up would spend most of the time warming up.
constexpr uint32_t kSmallestDefaultChunk = 256 * 1024;
// Longer chunks warm up and hand over less often, but each slot holds three bytes of answers
// per offset and the window a byte, for threads + 2 slots: the chunks share out this much, so
// that the memory of a run stays the same whatever the input's size (about 50 MB).
constexpr uint32_t kSlotBudget = 40 * 1024 * 1024;
constexpr uint32_t kLargestDefaultChunk = 4 * 1024 * 1024;
constexpr uint32_t kChunksPerThread = 2;  // so the coder can start while the threads go on
// Threads beyond this find no more (the coder is the bound; from 8 on none did), and cost
// memory: LZH5's would cut the chunks below half a megabyte, and each of LZH's holds its trees.
// A larger -j is taken as this.
constexpr int kMostThreads = 16;
// LZH: the input goes through a ring of this many bytes (a power of two). The match threads
// run at most 4 Mi answers ahead of the coding thread, which runs at most 64 Ki symbols (of up
// to 60 bytes) ahead of the encoder, whose frame holds the oldest byte: about 8.3 MB apart,
// with room to spare for the pieces read.
constexpr uint32_t kLZHWindowBytes = 16 * 1024 * 1024;
// LZH from a source that cannot seek: its input is kept whole (a stop or a source that ends
// early rebuilds the tree from the start), up to this size; above it the calling thread codes
// alone, reading as it goes.
constexpr uint32_t kLargestLZHOnThreads = 16 * 1024 * 1024;
// LZH on two threads (one finding matches, one coding symbols, beside the writing one) was no
// faster than on one, on 15 cores or pinned to 2 (16 MB of /usr/lib files: 0.72 s against
// 0.67 s pinned); from three on it is (0.47 s at four).
constexpr int kFewestLZHThreads = 3;

// The CPUs this process may run on (its affinity, which taskset or a container may narrow).
int UsableCpus() {
  int usable = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) usable = CPU_COUNT(&set);
  if (usable <= 0) usable = static_cast<int>(std::thread::hardware_concurrency());
  return usable;
}

// The LZH5 chunks as the encoder sees them.
class TLZH5Chunks final : public lzh5::TLZH5Answers {
 public:
  TLZH5Chunks(TInputWindow& input, uint32_t size, uint32_t horizon, int threads,
              const TChunkPlan& cut)
      : matches_(input, size, horizon, threads, cut.chunk_bytes, cut.warm_up_bytes) {}
  uint32_t Horizon() const override { return matches_.Horizon(); }
  lzh5::TAnswerView Answers(uint32_t o, uint32_t& end) override { return matches_.Answers(o, end); }
  void HandOver(const lzh5::TDictionary& d, lzh5::TMatchState& m) override {
    lzh5::TLZH5Finder::HandOver(matches_.FinalState(), d, m);
  }
  void Rebuild(uint32_t upto, const lzh5::TDictionary& d, lzh5::TMatchState& m) override {
    lzh5::TLZH5Finder::HandOver(matches_.Rebuild(upto), d, m);
  }
  void Stop() override { matches_.Stop(); }
  const TChunkedMatches<lzh5::TLZH5Finder>& Matches() const { return matches_; }

 private:
  TChunkedMatches<lzh5::TLZH5Finder> matches_;
};

// LZH5 blocks coded on threads of their own: once the lazy pass has fixed a block's codes, its
// trees and bits depend on nothing else. The encoder's thread hands a block over (its code
// buffer and frequencies, swapped for an empty pair) and goes on; the finished blocks' bits are
// appended to the frame in order, shifted to where the previous block ended.
//
// Nothing but the output allowance can tell when the bits reach the frame: no event, fetch or
// stop depends on them. So a block goes to a thread only while every block out there, written
// at its longest, would still fit the allowance; else the blocks out there are appended and
// this one is coded at once, and the frame fails (or not) exactly where it fails on one thread.
//
// Threads: the jobs ring is shared under mutex_. Job i is the encoder's until it counts it in
// sent_, then the workers' until its done is set, then the encoder's again.
class TLZH5BlockThreads final : public lzh5::TLZH5BlockQueue {
 public:
  // On threads workers, or as many of them as start (std::system_error when none does), with
  // at most in_flight blocks handed over and not yet appended.
  TLZH5BlockThreads(int threads, int in_flight) : jobs_(static_cast<std::size_t>(in_flight)) {
    for (TJob& j : jobs_) {
      j.codes.Allocate(lzh5::kCodeBufferBytes);
      j.freq.Allocate(lzh5::kCharFreqEntries);
      std::memset(j.freq.data(), 0, lzh5::kCharFreqEntries * sizeof(uint16_t));
      j.bytes.reserve(lzh5::BlockBitsBound(lzh5::kCodeBufferBytes) / 8 + 1);
    }
    workers_.reserve(static_cast<std::size_t>(threads));
    try {
      for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      if (workers_.empty()) throw;  // fewer threads give the same bits
    }
  }
  TLZH5BlockThreads(const TLZH5BlockThreads&) = delete;
  TLZH5BlockThreads& operator=(const TLZH5BlockThreads&) = delete;
  ~TLZH5BlockThreads() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : workers_) t.join();
  }

  void Send(lzh5::TLZH5BlockWriter& w) override {
    AppendFinished(w);
    const uint32_t bound = lzh5::BlockBitsBound(w.BufferPos);
    const int64_t most_bits = (8 - w.set.PendingBitCount) + pending_bits_ + bound;
    if (broken_ || most_bits / 8 > w.frame.OutputAllowanceLeft()) {
      Drain(w);
      lzh5::SendBlock(w);
      return;
    }
    if (sent_ - appended_ == jobs_.size()) AppendOldest(w);
    TJob& j = JobOf(sent_);
    std::swap(j.codes, w.set.CodeBuffer);
    std::swap(j.freq, w.set.CharFreq);  // the one given back is all zeros, as SendBlock leaves it
    std::memcpy(j.position_freq, w.PositionFreq, sizeof j.position_freq);
    std::fill(w.PositionFreq, w.PositionFreq + lzh5::kPositionCount, uint16_t{0});
    j.bound_bits = bound;
    j.failure = nullptr;
    pending_bits_ += bound;
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      j.done = false;
      ++sent_;
      // A worker woken for two blocks costs the wake-up once for both.
      wake = sent_ - taken_ >= kBlocksAWake;
    }
    if (wake) work_.notify_one();
  }

  void Drain(lzh5::TLZH5BlockWriter& w) override {
    while (appended_ < sent_) AppendOldest(w);
  }

  void DrainAfterFailure(lzh5::TLZH5BlockWriter& w) noexcept override {
    if (broken_) return;
    try {
      Drain(w);
    } catch (...) {
      broken_ = true;
    }
  }

 private:
  struct TJob {
    THeapArray<uint8_t> codes;  // the block's CodeBuffer
    THeapArray<uint16_t> freq;  // its CharFreq
    uint16_t position_freq[lzh5::kPositionFreqEntries] = {};
    uint32_t bound_bits = 0;
    std::vector<uint8_t> bytes;  // the block's whole bytes, then tail_bits of tail
    unsigned tail = 0;
    unsigned tail_bits = 0;
    bool done = false;
    std::exception_ptr failure;
  };

  // Where a worker's frame writes: the bytes of the block it codes.
  class TBlockBytes final : public TStream {
   public:
    std::vector<uint8_t>* to = nullptr;
    std::size_t Read(void*, std::size_t) override { return 0; }
    std::size_t Write(const void* buffer, std::size_t count) override {
      const auto* b = static_cast<const uint8_t*>(buffer);
      to->insert(to->end(), b, b + count);
      return count;
    }
    int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
    void SetSize(int64_t) override {}
    std::string Name() const override { return "<block>"; }
  };

  static constexpr uint64_t kBlocksAWake = 2;

  TJob& JobOf(uint64_t i) { return jobs_[i % jobs_.size()]; }

  void Work() {
    lzh5::TLZH5WorkingSet set;  // the tables SendBlock fills; code buffer and counts are a job's
    set.TreeLeft.Allocate(lzh5::kTreeNodes);
    set.TreeRight.Allocate(lzh5::kTreeNodes);
    set.CharLengths.Allocate(lzh5::kCharLengthsBytes);
    set.CharCodes.Allocate(lzh5::kCharCodesEntries);
    set.AuxCodes.Allocate(lzh5::kAuxCodesEntries);
    TBlockBytes sink;
    TMemoryStream nothing;
    TFrame::Setup setup;
    setup.direction = TParcelProcessMode::Compress;
    setup.output_allowance = INT32_MAX;
    std::unique_ptr<TFrame> frame;
    for (;;) {
      uint64_t i;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.wait(lock, [&] { return stopping_ || taken_ < sent_; });
        if (stopping_) return;
        i = taken_++;
      }
      TJob& j = JobOf(i);
      try {
        // A frame counts its bytes against an allowance; a fresh one long before it runs out.
        if (!frame || frame->OutputAllowanceLeft() < int64_t{1} << 24)
          frame = std::make_unique<TFrame>(sink, nothing, setup);
        std::swap(set.CodeBuffer, j.codes);
        std::swap(set.CharFreq, j.freq);
        j.bytes.clear();
        sink.to = &j.bytes;
        set.PendingByte = 0;
        set.PendingBitCount = 8;
        lzh5::TLZH5BlockWriter w(*frame, set);
        std::memcpy(w.PositionFreq, j.position_freq, sizeof j.position_freq);
        lzh5::SendBlock(w);
        frame->Finish();
        j.tail = set.PendingByte;
        j.tail_bits = 8u - set.PendingBitCount;
      } catch (...) {
        j.failure = std::current_exception();
      }
      if (set.CodeBuffer.data() != nullptr) {
        std::swap(set.CodeBuffer, j.codes);
        std::swap(set.CharFreq, j.freq);
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        j.done = true;
      }
      done_.notify_one();
    }
  }

  // Appends the blocks that are done at the front, waiting for none.
  void AppendFinished(lzh5::TLZH5BlockWriter& w) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (appended_ == sent_ || !JobOf(appended_).done) return;
      }
      AppendOldest(w);
    }
  }

  void AppendOldest(lzh5::TLZH5BlockWriter& w) {
    TJob& j = JobOf(appended_);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!j.done && taken_ <= appended_) work_.notify_one();  // a block left for a second one
      done_.wait(lock, [&] { return j.done; });
    }
    ++appended_;
    pending_bits_ -= j.bound_bits;
    try {
      if (j.failure) std::rethrow_exception(j.failure);
      lzh5::AppendBlockBits(w, j.bytes.data(), j.bytes.size(), j.tail, j.tail_bits);
    } catch (...) {
      broken_ = true;  // the frame is where it failed: nothing more goes into it
      throw;
    }
  }

  std::vector<TJob> jobs_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable work_;  // a job was sent, or stopping_
  std::condition_variable done_;  // a job is done
  bool stopping_ = false;
  uint64_t sent_ = 0;   // jobs handed over
  uint64_t taken_ = 0;  // jobs a worker took
  // The encoder's side alone.
  uint64_t appended_ = 0;
  int64_t pending_bits_ = 0;  // the bounds of the jobs sent and not appended
  bool broken_ = false;
};

// The last 256 offsets are coded by the encoder's own tree: there a match may run past the
// input and is cut to what is left, which changes where the next search starts.
uint32_t LZH5Horizon(uint32_t size) { return size > lzh5::kMaxMatch ? size - lzh5::kMaxMatch : 0; }
// The last 60 offsets are found by the encoder's own tree: their strings run past the input.
uint32_t LZHHorizon(uint32_t size) { return size > lzh::MaxMatch ? size - lzh::MaxMatch : 0; }

// The LZH5 threads for an input of size bytes as cut; null when the encoder's own tree does
// better alone.
std::unique_ptr<TLZH5Chunks> StartLZH5Threads(TInputWindow& input, uint32_t size, int threads,
                                              const TChunkPlan& cut) {
  if (threads <= 1 || cut.chunk_bytes == 0) return nullptr;
  try {
    return std::make_unique<TLZH5Chunks>(input, size, LZH5Horizon(size), threads, cut);
  } catch (const std::system_error&) {
    return nullptr;  // no thread would start: the encoder's own tree gives the same stream
  }
}

// The threads that code LZH5 blocks beside match finders on threads: a quarter as many (the
// trees and bits of a block take about a fifth of the time its lazy pass and matches do), and
// eight blocks each in flight (about 50 KB a block), so that the encoder seldom waits for one
// whose thread the system put aside: on 256 MB at -j15 on a busy machine it waited 0.03 s in
// all, against 0.07 to 0.13 s with 3.5 each; null when none starts.
std::unique_ptr<TLZH5BlockThreads> StartBlockThreads(int threads, const TChunkPlan& plan) {
  const int coders =
      plan.block_threads != 0 ? plan.block_threads : std::clamp((threads + 2) / 4, 1, 4);
  if (coders < 0) return nullptr;
  const int in_flight = plan.blocks_in_flight != 0 ? plan.blocks_in_flight : 8 * coders;
  try {
    return std::make_unique<TLZH5BlockThreads>(coders, in_flight);
  } catch (const std::system_error&) {
    return nullptr;  // the encoder codes each block itself, to the same bits
  }
}

void CompressLZH5On(TFrame& frame, TLZH5Chunks* chunks, uint32_t size, int threads,
                    const TChunkPlan& plan) {
  if (chunks == nullptr) {
    CompressLZH5(frame);
    return;
  }
  const std::unique_ptr<TLZH5BlockThreads> blocks = StartBlockThreads(threads, plan);
  CompressLZH5With(frame, *chunks, size, blocks.get());
  if (plan.stats != nullptr) {
    plan.stats->chunks = chunks->Matches().Chunks();
    plan.stats->redone = chunks->Matches().Redone();
    plan.stats->redone_offsets = chunks->Matches().RedoneOffsets();
  }
}

// LZH5: the source is read in pieces of this size, so that the threads can start on the first
// chunks while the rest is read.
constexpr uint32_t kReadPiece = 256 * 1024;

// LZH: the input read again from the source, from where the coder started on it, should the
// encoder have to rebuild its tree; the source is left where it stood, so that the window
// reads on from there.
class TSourceReplay final : public lzh::TReplayInput {
 public:
  TSourceReplay(TStream& source, int64_t start) : source_(source), start_(start) {}

 private:
  static constexpr uint32_t kPiece = 1024 * 1024;
  void Refill(uint32_t o) override {
    if (buffer_.data() == nullptr) buffer_.Allocate(kPiece);
    const uint32_t from = o > lzh::MaxMatch ? o - lzh::MaxMatch : 0;
    const int64_t back = source_.Position();
    source_.SetPosition(start_ + from);
    std::size_t got = 0;
    while (got < kPiece) {
      const std::size_t n = source_.Read(buffer_.data() + got, kPiece - got);
      if (n == 0) break;
      got += n;
    }
    source_.SetPosition(back);
    // The bytes were read once: a source that no longer has them changed under the coder.
    if (from + got <= o) throw EFileShrank(source_.Name(), int64_t{o} + 1, int64_t{from} + got);
    data_ = buffer_.data();
    base_ = from;
    have_ = static_cast<uint32_t>(got);
  }

  TStream& source_;
  int64_t start_;
  THeapArray<uint8_t> buffer_;
};

// LZH on threads over input, a window of size bytes; the encoder alone where no thread would
// start: the roots are shared out for all of them, and it gives the same stream.
void CompressLZHOver(TFrame& frame, TInputWindow& input, lzh::TReplayInput& replay, uint32_t size,
                     int threads) {
  std::unique_ptr<lzh::TLZHMatchesAhead> matches;
  try {
    matches = std::make_unique<lzh::TLZHMatchesAhead>(input, size, LZHHorizon(size), threads);
  } catch (const std::system_error&) {
    CompressLZH(frame);
    return;
  }
  CompressLZHWith(frame, *matches, replay, size);
}

// The frame straight over the source, as with one thread.
int32_t CompressAlone(TStream& dest, TStream& source, const TFrame::Setup& setup, uint8_t method,
                      int32_t& checksum, bool& stopped) {
  TFrame frame(dest, source, setup);
  stopped = false;
  try {
    if (method == kMethodLZH)
      CompressLZH(frame);
    else
      CompressLZH5(frame);
    frame.Finish();
  } catch (...) {
    stopped = frame.StopRequested();
    throw;
  }
  stopped = frame.StopRequested();
  checksum = frame.InputChecksum();
  return frame.OutputCount();
}

// Runs code over a frame reading copy, which stands in for source and has read ahead of it,
// then leaves source where the frame stopped fetching, on every way out (after a stop or a
// failure it has fetched less). read() tells how far source was read.
template <class Code, class Read>
int32_t CompressOver(TStream& dest, TStream& source, TStream& copy, const Read& read,
                     const TFrame::Setup& setup, int32_t& checksum, bool& stopped,
                     const Code& code) {
  const auto rewind = [&] {
    const int64_t fetched = copy.Position();
    const int64_t ahead = read();
    if (fetched < ahead) source.Seek(fetched - ahead, TSeekOrigin::Current);
  };
  TFrame frame(dest, copy, setup);
  stopped = false;
  try {
    code(frame);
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

}  // namespace

void CompressLZH5Ahead(TFrame& frame, const uint8_t* input, uint32_t size, int threads,
                       const TChunkPlan& plan) {
  TInputWindow window(input, size);
  const TChunkPlan cut = PlanChunks(plan, LZH5Horizon(size), threads);
  const std::unique_ptr<TLZH5Chunks> chunks = StartLZH5Threads(window, size, threads, cut);
  CompressLZH5On(frame, chunks.get(), size, threads, plan);
}

void CompressLZHAhead(TFrame& frame, const uint8_t* input, uint32_t size, int threads,
                      const TChunkPlan& plan) {
  // The last 60 offsets are found by the encoder's own tree: their strings run past the input.
  const uint32_t horizon = size > lzh::MaxMatch ? size - lzh::MaxMatch : 0;
  if (threads <= 1 || horizon == 0 || horizon < plan.smallest_input) {
    CompressLZH(frame);
    return;
  }
  TInputWindow window(input, size);
  lzh::TFlatReplayInput replay(input, size);
  CompressLZHOver(frame, window, replay, size, threads);
}

TChunkPlan PlanChunks(const TChunkPlan& asked, uint32_t horizon, int threads) {
  TChunkPlan plan;
  plan.warm_up_bytes = asked.warm_up_bytes != 0 ? asked.warm_up_bytes : kDefaultWarmUp;
  uint32_t chunk = asked.chunk_bytes;
  if (chunk == 0) {
    const uint32_t share =
        horizon / (static_cast<uint32_t>(std::max(threads, 1)) * kChunksPerThread);
    const uint32_t slots = static_cast<uint32_t>(std::max(threads, 1)) + 2;
    const uint32_t affordable = kSlotBudget / (4 * slots) / (64 * 1024) * (64 * 1024);
    chunk = std::clamp(std::min(share, affordable), kSmallestDefaultChunk, kLargestDefaultChunk);
  }
  // One chunk would run on one thread while the coder waits.
  plan.chunk_bytes = threads > 1 && horizon > chunk ? chunk : 0;
  return plan;
}

int32_t CompressLZHOnThreads(TStream& dest, TStream& source, const TFrame::Setup& setup,
                             int threads, uint32_t window_bytes, int32_t& checksum, bool& stopped) {
  const uint32_t wanted = setup.source_size > 0 ? static_cast<uint32_t>(setup.source_size) : 0;
  if (threads <= 1 || LZHHorizon(wanted) == 0)
    return CompressAlone(dest, source, setup, kMethodLZH, checksum, stopped);
  const int64_t start = source.Position();
  TInputWindow window(source, wanted, window_bytes, kReadPiece);
  TSourceReplay replay(source, start);
  TWindowStream copy(window);
  return CompressOver(
      dest, source, copy, [&] { return static_cast<int64_t>(window.High()); }, setup, checksum,
      stopped,
      [&](TFrame& frame) {
        // The roots are shared out by the bytes read before the threads start.
        while (window.FillPiece()) {
        }
        CompressLZHOver(frame, window, replay, wanted, std::min(threads, kMostThreads));
      });
}

int DefaultCompressionThreads() { return std::clamp(UsableCpus(), 1, kMostUsefulThreads); }

int32_t CompressOnThreads(TStream& dest, TStream& source, const TFrame::Setup& setup,
                          uint8_t method, int threads, int32_t& checksum, bool& stopped) {
  const uint32_t wanted = setup.source_size > 0 ? static_cast<uint32_t>(setup.source_size) : 0;
  threads = std::min(threads, kMostThreads);
  if (method == kMethodLZH) {
    // Its threads hand answers on to one another all the time: more of them than CPUs take turns,
    // and on 2 CPUs -j15 took 0.80 s against 0.67 s alone (16 MB of /usr/lib files).
    threads = std::min(threads, UsableCpus());
    if (threads < kFewestLZHThreads || LZHHorizon(wanted) < TChunkPlan{}.smallest_input)
      return CompressAlone(dest, source, setup, method, checksum, stopped);
    if (source.Seek(0, TSeekOrigin::Current) >= 0)
      return CompressLZHOnThreads(dest, source, setup, threads, kLZHWindowBytes, checksum, stopped);
    if (wanted > kLargestLZHOnThreads)
      return CompressAlone(dest, source, setup, method, checksum, stopped);
    THeapArray<uint8_t> input(std::max<uint32_t>(wanted, 1));
    uint32_t size = 0;
    while (size < wanted) {
      const std::size_t n = source.Read(input.data() + size, wanted - size);
      if (n == 0) break;
      size += static_cast<uint32_t>(n);
    }
    TBorrowedStream copy(input.data(), size);
    return CompressOver(
        dest, source, copy, [&] { return int64_t{size}; }, setup, checksum, stopped,
        [&](TFrame& frame) { CompressLZHAhead(frame, input.data(), size, threads, TChunkPlan{}); });
  }
  const TChunkPlan cut = PlanChunks(TChunkPlan{}, LZH5Horizon(wanted), threads);
  if (threads <= 1 || cut.chunk_bytes == 0)
    return CompressAlone(dest, source, setup, method, checksum, stopped);
  TInputWindow window(
      source, wanted,
      TChunkedMatches<lzh5::TLZH5Finder>::WindowBytes(cut.chunk_bytes, cut.warm_up_bytes, threads),
      kReadPiece);
  std::unique_ptr<TLZH5Chunks> chunks = StartLZH5Threads(window, wanted, threads, cut);
  // No thread would start: the encoder's own tree gives the same stream, straight off the source.
  if (!chunks) return CompressAlone(dest, source, setup, method, checksum, stopped);
  TWindowStream copy(window);
  return CompressOver(
      dest, source, copy, [&] { return static_cast<int64_t>(window.High()); }, setup, checksum,
      stopped,
      [&](TFrame& frame) { CompressLZH5On(frame, chunks.get(), wanted, threads, TChunkPlan{}); });
}

}  // namespace bootleaf
