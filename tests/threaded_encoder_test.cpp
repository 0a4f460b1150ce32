// The LZH and LZH5 encoders with match finding on threads: every stream, checksum, progress
// event, stop and failure is the one of the single-threaded encoder, for every thread count and
// for chunkings forced small so that every hand-over path runs. Nothing here depends on timing
// or on the number of cores: the threads only change who computes an answer, never the answer.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "archive/frame.h"
#include "archive/parcel.h"
#include "archive/threaded_compress.h"
#include "platform/heap.h"
#include "tests/test_util.h"

namespace bootleaf {
namespace {

using test::Bytes;

uint64_t Fnv1a(const Bytes& bytes) {
  uint64_t h = 0xCBF29CE484222325u;
  for (uint8_t b : bytes) h = (h ^ b) * 0x100000001B3u;
  return h;
}

// Everything a compressing ProcessStream call lets a caller see.
struct TRun {
  Bytes stream;
  int32_t checksum = 0;
  int32_t written = 0;
  std::vector<int32_t> events;
  std::string error;
  int64_t source_position = 0;
};

bool operator==(const TRun& a, const TRun& b) {
  return a.stream == b.stream && a.checksum == b.checksum && a.written == b.written &&
         a.events == b.events && a.error == b.error && a.source_position == b.source_position;
}

// stop_at: the progress event (1 = the first) whose handler asks to stop; fail_at: the one
// whose handler raises; 0 never.
TRun Compress(uint8_t method, const Bytes& input, int threads, int stop_at = 0,
              int32_t margin = kUnlimitedCompressionMargin, int fail_at = 0) {
  TParcel parcel;
  parcel.CompressionThreads = threads;
  parcel.CompressionMargin = margin;
  TRun run;
  parcel.OnShowProgress = [&](int32_t& p) {
    run.events.push_back(p);
    if (static_cast<int>(run.events.size()) == stop_at) p = -1;
    if (static_cast<int>(run.events.size()) == fail_at) throw Exception("handler failed");
  };
  TMemoryStream source(input);
  TMemoryStream dest;
  try {
    run.written = parcel.ProcessStream(dest, source, static_cast<int32_t>(input.size()), 0, method,
                                       run.checksum, TParcelProcessMode::Compress, false);
  } catch (const Exception& e) {
    run.error = e.what();
  }
  run.stream = dest.Bytes();
  run.source_position = source.Position();
  return run;
}

// The coder entry itself, with a forced chunking.
Bytes CompressAhead(uint8_t method, const Bytes& input, int threads, const TChunkPlan& plan) {
  TMemoryStream source(input);
  TMemoryStream dest;
  TFrame::Setup setup;
  setup.direction = TParcelProcessMode::Compress;
  setup.source_size = static_cast<int32_t>(input.size());
  setup.output_allowance = INT32_MAX;
  TFrame frame(dest, source, setup);
  const uint32_t size = static_cast<uint32_t>(input.size());
  if (method == kMethodLZH)
    CompressLZHAhead(frame, input.data(), size, threads, plan);
  else
    CompressLZH5Ahead(frame, input.data(), size, threads, plan);
  frame.Finish();
  return dest.Bytes();
}

Bytes Repeat(const std::string& unit, std::size_t size) {
  Bytes out;
  while (out.size() < size) out.insert(out.end(), unit.begin(), unit.end());
  out.resize(size);
  return out;
}

// Random bytes with repeats placed just after the offsets of splits: a match that starts in
// one chunk's warm-up territory and runs across the boundary, from near and from far in the
// window.
Bytes SplitBreaker(std::size_t size, const std::vector<std::size_t>& splits) {
  Bytes b = test::RandomBytes(size, 99);
  for (std::size_t split : splits) {
    for (std::size_t at : {split - 3, split, split + 1}) {
      const std::size_t from = at - 8100;  // near the far end of the LZH5 window
      if (at + 300 < size) std::memmove(&b[at], &b[from], 300);
    }
    if (split + 4200 < size) std::memmove(&b[split + 4000], &b[split + 4000 - 4030], 90);
  }
  return b;
}

struct TInput {
  std::string name;
  Bytes bytes;
};

std::vector<TInput> EdgeInputs() {
  std::vector<TInput> in;
  in.push_back({"empty", {}});
  in.push_back({"one byte", {0x41}});
  in.push_back({"two bytes", {0x41, 0x42}});
  in.push_back({"run of 300", Bytes(300, 'x')});
  in.push_back({"run of 100000", Bytes(100000, 'y')});
  in.push_back({"1 MiB of zeros", Bytes(1 << 20, 0)});
  in.push_back({"random 300000", test::RandomBytes(300000, 7)});
  in.push_back({"abc repeated", Repeat("abc", 200000)});
  in.push_back({"two letters", [] {
                  Bytes b = test::RandomBytes(300000, 3);
                  for (uint8_t& c : b) c = 'a' + (c & 1);
                  return b;
                }()});
  in.push_back({"split breaker", SplitBreaker(600000, {65536, 131072, 196608, 262144, 327680})});
  return in;
}

// ---- Exactly today's streams ---------------------------------------------------------------

// Sizes and FNV-1a hashes of the streams the single-threaded encoders wrote before the match
// finders changed; every faster path must keep them.
TEST(ThreadedEncoderTest, CorpusStreamsAreTodaysForEveryThreadCount) {
  struct TCase {
    const char* file;
    uint8_t method;
    std::size_t size;
    uint64_t hash;
  };
  const TCase cases[] = {
      {"text.txt", kMethodLZH, 788355, 0x11079AA0EC03BAEBu},
      {"text.txt", kMethodLZH5, 663994, 0x3CE3E92D3F34FC54u},
      {"winexe.bin", kMethodLZH, 2003312, 0x7D7C62A345DED92Cu},
      {"winexe.bin", kMethodLZH5, 1904356, 0xCDB79982A6DC1933u},
      {"picture.bmp", kMethodLZH, 221029, 0x733A1696A41A2B41u},
      {"picture.bmp", kMethodLZH5, 162882, 0xDC3D9A9A8783F94Cu},
      {"random.bin", kMethodLZH, 1049313, 0xC55C4B9322799C98u},
      {"random.bin", kMethodLZH5, 1052048, 0x5F6CB54F02C4191Du},
  };
  for (const TCase& c : cases) {
    const Bytes input = test::ReadCorpus(c.file);
    for (int threads : {1, 2, 3, 8}) {
      SCOPED_TRACE(std::string(c.file) + " method " + std::to_string(c.method) + " threads " +
                   std::to_string(threads));
      const TRun run = Compress(c.method, input, threads);
      EXPECT_EQ(run.error, "");
      EXPECT_EQ(run.stream.size(), c.size);
      EXPECT_EQ(Fnv1a(run.stream), c.hash);
      EXPECT_EQ(static_cast<uint32_t>(run.checksum), test::ByteSum(input));
    }
  }
}

TEST(ThreadedEncoderTest, EdgeInputsGiveTheSameStreamsAndEventsOnTwoToEightThreads) {
  for (const TInput& in : EdgeInputs()) {
    for (uint8_t method : {kMethodLZH, kMethodLZH5}) {
      const TRun one = Compress(method, in.bytes, 1);
      for (int threads = 2; threads <= 8; ++threads) {
        SCOPED_TRACE(in.name + " method " + std::to_string(method) + " threads " +
                     std::to_string(threads));
        EXPECT_TRUE(Compress(method, in.bytes, threads) == one);
      }
    }
  }
}

// ---- Every hand-over path ------------------------------------------------------------------

// Chunks far smaller than the defaults: warm-ups that cannot reach the real tree (every chunk
// redone to its end), ones that reach it only some way into the chunk (a redo that stops at a
// checkpoint), and ones long enough to reach it at the start.
TEST(ThreadedEncoderTest, SmallChunksGiveTodaysStreamThroughEveryHandOver) {
  struct TCase {
    const char* what;
    uint32_t chunk;
    uint32_t warm_up;
  };
  const TCase plans[] = {
      {"warm-up shorter than the window", 20000, 1000},
      {"warm-up of one window", 30000, 8192},
      {"warm-up of 16 KB", 70000, 16384},
      {"warm-up of 64 KB", 100000, 65536},
  };
  std::vector<TInput> inputs;
  for (TInput& in : EdgeInputs())
    if (in.bytes.size() >= 100000 && in.bytes.size() < 1000000) inputs.push_back(std::move(in));
  inputs.push_back({"text.txt, first 600000 bytes", [] {
                      Bytes b = test::ReadCorpus("text.txt");
                      b.resize(600000);
                      return b;
                    }()});
  TAheadStats total;
  bool joined_at_a_checkpoint = false;
  for (const TInput& in : inputs) {
    const Bytes one = test::Encode(kMethodLZH5, in.bytes);
    for (const TCase& plan : plans) {
      for (int threads : {3}) {
        SCOPED_TRACE(in.name + ", " + plan.what + ", threads " + std::to_string(threads));
        TAheadStats stats;
        TChunkPlan cut;
        cut.chunk_bytes = plan.chunk;
        cut.warm_up_bytes = plan.warm_up;
        cut.stats = &stats;
        EXPECT_EQ(CompressAhead(kMethodLZH5, in.bytes, threads, cut), one);
        total.chunks += stats.chunks;
        total.redone += stats.redone;
        if (stats.redone > 0 && stats.redone_offsets < uint64_t{stats.redone} * plan.chunk / 2)
          joined_at_a_checkpoint = true;
      }
    }
  }
  EXPECT_GT(total.redone, 0u) << "no chunk was redone: the redo path did not run";
  EXPECT_LT(total.redone, total.chunks) << "every chunk was redone: no warm-up held";
  EXPECT_TRUE(joined_at_a_checkpoint) << "no redo met the thread's tree at a checkpoint";
}

// picture.bmp has a hand-over where a 64 KB warm-up leaves the tree different from the real
// one (pending flags on long repeats of the bitmap).
TEST(ThreadedEncoderTest, PictureSplitThatNeedsARedoGivesTodaysStream) {
  const Bytes input = test::ReadCorpus("picture.bmp");
  const Bytes one = test::Encode(kMethodLZH5, input);
  TAheadStats stats;
  TChunkPlan cut;
  cut.chunk_bytes = 172032;
  cut.warm_up_bytes = 65536;
  cut.stats = &stats;
  EXPECT_EQ(CompressAhead(kMethodLZH5, input, 4, cut), one);
  EXPECT_GT(stats.redone, 0u);
}

TEST(ThreadedEncoderTest, SmallLZHInputsOnThreadsGiveTodaysStream) {
  TChunkPlan always;
  always.smallest_input = 0;
  for (const TInput& in : EdgeInputs()) {
    const Bytes one = test::Encode(kMethodLZH, in.bytes);
    for (int threads : {2, 3, 8}) {
      SCOPED_TRACE(in.name + " threads " + std::to_string(threads));
      EXPECT_EQ(CompressAhead(kMethodLZH, in.bytes, threads, always), one);
    }
  }
}

// ---- The frame's behaviour -----------------------------------------------------------------

// The LZH5 threads start while the source is read, on chunks cut for the size the source was
// given. A source that ends sooner has the coder rebuild its tree from the last chunk it took;
// the stream, checksum, events and source position are the one thread's.
TEST(ThreadedEncoderTest, SourceShorterThanItsGivenSizeGivesTheOneThreadResult) {
  const Bytes text = test::ReadCorpus("text.txt");
  const Bytes input(text.begin(), text.begin() + 700000);
  for (int32_t missing : {1, 5000, 400000}) {
    SCOPED_TRACE("given " + std::to_string(missing) + " bytes more than there are");
    std::vector<TRun> runs;
    for (int threads : {1, 2, 4}) {
      TParcel parcel;
      parcel.CompressionThreads = threads;
      parcel.CompressionMargin = kUnlimitedCompressionMargin;
      TRun run;
      parcel.OnShowProgress = [&](int32_t& p) { run.events.push_back(p); };
      TMemoryStream source(input);
      TMemoryStream dest;
      run.written =
          parcel.ProcessStream(dest, source, static_cast<int32_t>(input.size()) + missing, 0,
                               kMethodLZH5, run.checksum, TParcelProcessMode::Compress, false);
      run.stream = dest.Bytes();
      run.source_position = source.Position();
      runs.push_back(run);
    }
    ASSERT_FALSE(runs[0].stream.empty());
    EXPECT_EQ(runs[0].source_position, static_cast<int64_t>(input.size()));
    for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_TRUE(runs[i] == runs[0]) << "run " << i;
  }
}

// A stop asked at any fetch ends the input there, with the same stream, checksum (which counts
// the bytes the encoder still takes after the stop), events and source position.
TEST(ThreadedEncoderTest, StopRequestEndsTheInputWhereItDoesOnOneThread) {
  const Bytes input = SplitBreaker(400000, {131072, 262144});
  for (uint8_t method : {kMethodLZH, kMethodLZH5}) {
    for (int stop_at : {1, 2, 9, 16, 30, 48}) {
      SCOPED_TRACE("method " + std::to_string(method) + " stop at event " +
                   std::to_string(stop_at));
      const TRun one = Compress(method, input, 1, stop_at);
      ASSERT_EQ(one.events.size(), static_cast<std::size_t>(stop_at));
      for (int threads : {2, 4}) EXPECT_TRUE(Compress(method, input, threads, stop_at) == one);
    }
  }
}

// A stream that outgrows the allowance fails at the same event, with the same message.
TEST(ThreadedEncoderTest, OutgrownAllowanceFailsAtTheSameEvent) {
  const Bytes input = test::RandomBytes(500000, 11);
  for (uint8_t method : {kMethodLZH, kMethodLZH5}) {
    SCOPED_TRACE("method " + std::to_string(method));
    const TRun one = Compress(method, input, 1, 0, 0);
    EXPECT_EQ(one.error, "Could not compress data");
    EXPECT_TRUE(Compress(method, input, 3, 0, 0) == one);
  }
}

// The LZH5 blocks coded on threads reach the frame later than the one thread writes them, which
// must not show: a stream that outgrows the allowance early, part way, at its last byte or not
// at all, and a handler that fails part way, leave the same output, events, message and source
// position. Blocks go to the threads only while all of them would fit, so the allowances near
// the stream's size are the ones that matter.
TEST(ThreadedEncoderTest, LZH5BlocksCodedAheadFailWhereTheOneThreadFails) {
  Bytes input = test::ReadCorpus("text.txt");
  const Bytes exe = test::ReadCorpus("winexe.bin");
  input.insert(input.end(), exe.begin(), exe.begin() + 400000);
  const auto size = static_cast<int32_t>(input.size());
  const TRun whole = Compress(kMethodLZH5, input, 1);
  ASSERT_EQ(whole.error, "");
  const int32_t s = whole.written;
  for (int32_t allowance : {s / 10, s / 2, s - 20000, s - 1, s, s + 1, s + 30000}) {
    SCOPED_TRACE("allowance " + std::to_string(allowance) + " of " + std::to_string(s));
    const TRun one = Compress(kMethodLZH5, input, 1, 0, size - allowance);
    EXPECT_EQ(one.error, allowance < s ? "Could not compress data" : "");
    for (int threads : {2, 6})
      EXPECT_TRUE(Compress(kMethodLZH5, input, threads, 0, size - allowance) == one);
  }
  const int events = static_cast<int>(whole.events.size());
  for (int fail_at : {2, events / 2, events}) {
    SCOPED_TRACE("handler fails at event " + std::to_string(fail_at));
    const TRun one = Compress(kMethodLZH5, input, 1, 0, kUnlimitedCompressionMargin, fail_at);
    EXPECT_EQ(one.error, "handler failed");
    for (int threads : {2, 6})
      EXPECT_TRUE(Compress(kMethodLZH5, input, threads, 0, kUnlimitedCompressionMargin, fail_at) ==
                  one);
  }
}

// However many threads code the blocks and however many blocks wait for them, the stream is
// the one thread's: each block's bits start where the one before ended, at every bit offset.
TEST(ThreadedEncoderTest, LZH5BlocksOnAnyNumberOfThreadsGiveTodaysStream) {
  struct TCase {
    int block_threads;
    int in_flight;
  };
  const TCase cases[] = {{-1, 0}, {1, 1}, {1, 2}, {3, 2}, {4, 16}};
  std::vector<TInput> inputs = EdgeInputs();
  inputs.push_back({"picture.bmp", test::ReadCorpus("picture.bmp")});
  for (const TInput& in : inputs) {
    const Bytes one = test::Encode(kMethodLZH5, in.bytes);
    for (const TCase& c : cases) {
      SCOPED_TRACE(in.name + ", " + std::to_string(c.block_threads) + " block threads, " +
                   std::to_string(c.in_flight) + " in flight");
      TChunkPlan cut;
      cut.chunk_bytes = 70000;
      cut.warm_up_bytes = 16384;
      cut.block_threads = c.block_threads;
      cut.blocks_in_flight = c.in_flight;
      EXPECT_EQ(CompressAhead(kMethodLZH5, in.bytes, 3, cut), one);
    }
  }
}

// Threads the system will not start (its limit of processes, as memory for their stacks would
// do): the encoders go on with those that started, or on the calling thread alone, to the same
// stream. Run in a child under a user of its own, whose limit counts only the child itself.
TEST(ThreadedEncoderTest, ThreadsThatCannotStartLeaveTheSameStream) {
  const Bytes input = SplitBreaker(700000, {131072, 262144, 393216});
  for (uint8_t method : {kMethodLZH, kMethodLZH5}) {
    const TRun one = Compress(method, input, 1, 0);
    ASSERT_TRUE(one.error.empty()) << one.error;
    // 1: no thread starts; 3: two of the eight do.
    for (rlim_t processes : {1, 3}) {
      SCOPED_TRACE("method " + std::to_string(method) + ", " + std::to_string(processes) +
                   " processes");
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        constexpr uid_t kLoneUser = 54321;
        if (::geteuid() == 0 && (::setgid(kLoneUser) != 0 || ::setuid(kLoneUser) != 0)) ::_exit(5);
        const rlimit limit{processes, processes};
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(6);
        // The probes wait until all are asked for: one that ended at once would give its place
        // to the next, and the limit would seem not to hold.
        std::promise<void> release;
        const std::shared_future<void> released = release.get_future().share();
        std::vector<std::thread> started;
        try {
          for (rlim_t i = 0; i < processes; ++i)
            started.emplace_back([released] { released.wait(); });
          ::_exit(4);  // one more started than the limit allows: the test proves nothing
        } catch (const std::system_error&) {
        }
        release.set_value();
        for (std::thread& t : started) t.join();
        int code = 3;
        try {
          const TRun threaded = Compress(method, input, 8, 0);
          code = threaded == one ? 0 : threaded.error.empty() ? 1 : 2;
        } catch (...) {
        }
        ::_exit(code);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      // 1: another stream; 2: an engine failure, 3: another one; 4: the limit held no thread
      // back; 5, 6: no limit could be set.
      EXPECT_EQ(WEXITSTATUS(status), 0);
    }
  }
}

// Inputs many times the window the LZH5 threads read through: the window wraps many times, the
// threads wait for room and the coder reads on while it waits. Streams, events, stops and a
// source that ends early are the one thread's, and the memory held stays that of a short input.
TEST(ThreadedEncoderTest, LongLZH5InputsGoThroughABoundedWindow) {
  Bytes input;
  for (const char* f : {"text.txt", "winexe.bin", "picture.bmp", "random.bin", "text.txt"}) {
    const Bytes b = test::ReadCorpus(f);
    input.insert(input.end(), b.begin(), b.end());
  }
  const TRun one = Compress(kMethodLZH5, input, 1);
  for (int threads : {2, 4}) EXPECT_TRUE(Compress(kMethodLZH5, input, threads) == one);
  // Twice the input, both long enough for the longest chunks: the ring and the slots, not the
  // input, make the memory. The copies differ, so that no match reaches from one to the next.
  {
    Bytes big;
    for (uint8_t copy = 0; copy < 3; ++copy)
      for (uint8_t b : input) big.push_back(static_cast<uint8_t>(b + copy));
    const Bytes head(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(big.size() / 2));
    HeapResetPeak();
    Compress(kMethodLZH5, head, 2);
    const std::size_t peak_head = HeapPeakBytes();
    HeapResetPeak();
    Compress(kMethodLZH5, big, 2);
    EXPECT_LE(HeapPeakBytes(), peak_head + 1024 * 1024);
    EXPECT_LT(HeapPeakBytes(), 64u * 1024 * 1024);
  }
  for (int stop_at : {200, 1500}) {
    SCOPED_TRACE("stop at event " + std::to_string(stop_at));
    const TRun stopped = Compress(kMethodLZH5, input, 1, stop_at);
    EXPECT_TRUE(Compress(kMethodLZH5, input, 3, stop_at) == stopped);
  }
  // Announced 2 MB more than there is: the threads learn it only when the ring reads the end.
  for (int threads : {1, 3}) {
    TParcel parcel;
    parcel.CompressionThreads = threads;
    parcel.CompressionMargin = kUnlimitedCompressionMargin;
    TMemoryStream source(input);
    TMemoryStream dest;
    int32_t checksum = 0;
    parcel.ProcessStream(dest, source, static_cast<int32_t>(input.size()) + 2000000, 0, kMethodLZH5,
                         checksum, TParcelProcessMode::Compress, false);
    EXPECT_EQ(dest.Bytes(), one.stream) << "threads " << threads;
    EXPECT_EQ(checksum, one.checksum);
    EXPECT_EQ(source.Position(), static_cast<int64_t>(input.size()));
  }
}

// LZH from a seekable source through a window of window_bytes, the way ProcessStream runs it
// with 16 MiB; extra: bytes announced beyond the input, so that the source ends early.
TRun CompressLZHThroughWindow(const Bytes& input, int threads, uint32_t window_bytes,
                              int stop_at = 0, int32_t extra = 0) {
  TRun run;
  const TShowProgressEvent progress = [&](int32_t& p) {
    run.events.push_back(p);
    if (static_cast<int>(run.events.size()) == stop_at) p = -1;
  };
  TMemoryStream source(input);
  TMemoryStream dest;
  TFrame::Setup setup;
  setup.direction = TParcelProcessMode::Compress;
  setup.source_size = static_cast<int32_t>(input.size()) + extra;
  setup.output_allowance = INT32_MAX;
  setup.progress = &progress;
  bool stopped = false;
  try {
    run.written =
        CompressLZHOnThreads(dest, source, setup, threads, window_bytes, run.checksum, stopped);
  } catch (const Exception& e) {
    run.error = e.what();
  }
  run.stream = dest.Bytes();
  run.source_position = source.Position();
  return run;
}

// LZH inputs many times its window: the ring wraps over and over, the match threads wait for
// bytes and for room, and where the encoder has to rebuild its tree (a stop, a source that
// ends before the threads have the bytes they need) it reads the source again. Streams,
// checksums, events and where the source is left are the one thread's at every count.
TEST(ThreadedEncoderTest, LongLZHInputsGoThroughABoundedWindow) {
  Bytes input;
  for (const char* f : {"text.txt", "winexe.bin", "random.bin"}) {
    const Bytes b = test::ReadCorpus(f);
    input.insert(input.end(), b.begin(), b.end());
  }
  constexpr uint32_t kWindow = 1u << 20;  // the input wraps it 8 times
  const TRun one = CompressLZHThroughWindow(input, 1, kWindow);
  ASSERT_TRUE(one.error.empty()) << one.error;
  ASSERT_GT(one.events.size(), 20u);
  for (int threads : {2, 3, 9}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    EXPECT_TRUE(CompressLZHThroughWindow(input, threads, kWindow) == one);
  }
  // Stops early, mid-way (the tree is rebuilt from bytes the ring no longer holds) and near
  // the end, where the threads have handed over.
  const auto events = static_cast<int>(one.events.size());
  for (int stop_at : {1, events / 2, events - 1}) {
    SCOPED_TRACE("stop at event " + std::to_string(stop_at));
    const TRun stopped = CompressLZHThroughWindow(input, 1, kWindow, stop_at);
    EXPECT_TRUE(CompressLZHThroughWindow(input, 4, kWindow, stop_at) == stopped);
  }
  // Announced more than there is: by a few bytes (the threads end within their last stretch),
  // by more than the window holds; and an input that ends in its first stretch.
  const Bytes head(input.begin(), input.begin() + 3000);
  const struct {
    const Bytes* input;
    int32_t extra;
  } kShort[] = {{&input, 1}, {&input, 2000000}, {&head, 61}, {&head, 5000}};
  for (const auto& c : kShort) {
    SCOPED_TRACE("size " + std::to_string(c.input->size()) + " extra " + std::to_string(c.extra));
    const TRun alone = CompressLZHThroughWindow(*c.input, 1, kWindow, 0, c.extra);
    ASSERT_EQ(alone.source_position, static_cast<int64_t>(c.input->size()));
    for (int threads : {3, 4})
      EXPECT_TRUE(CompressLZHThroughWindow(*c.input, threads, kWindow, 0, c.extra) == alone);
  }
}

// The ring of the LZH threads wrapped a few times by an input short enough for every build (the
// long case above is left out where threads are checked): one match thread (whose answer ring
// wraps too), two that share the roots, a stop that makes the encoder read the source again,
// and a source that ends early once the ring has wrapped. The ring is smaller than the 1 MiB
// callers are asked for: room comes back 4,096 symbols at a time, and the ring must hold about
// two such stretches (of these bytes at most 90 KB; of long runs of zeros, 60 bytes a symbol,
// 480 KB).
TEST(ThreadedEncoderTest, ShortLZHInputWrapsTheRingOfItsThreads) {
  constexpr uint32_t kWindow = 256 * 1024;
  Bytes input = test::ReadCorpus("text.txt");
  input.resize(kWindow + kWindow / 4);
  const Bytes exe = test::ReadCorpus("winexe.bin");
  input.insert(input.end(), exe.begin(), exe.begin() + kWindow + kWindow / 4);
  const TRun one = CompressLZHThroughWindow(input, 1, kWindow);
  ASSERT_TRUE(one.error.empty()) << one.error;
  const auto events = static_cast<int>(one.events.size());
  const struct {
    int threads;
    int stop_at;
    int32_t extra;
  } kCases[] = {{2, 0, 0}, {3, events * 3 / 4, 0}, {3, 0, 100000}};
  for (const auto& c : kCases) {
    SCOPED_TRACE("threads " + std::to_string(c.threads) + " stop at event " +
                 std::to_string(c.stop_at) + " extra " + std::to_string(c.extra));
    const TRun alone = c.stop_at == 0 && c.extra == 0
                           ? one
                           : CompressLZHThroughWindow(input, 1, kWindow, c.stop_at, c.extra);
    EXPECT_TRUE(CompressLZHThroughWindow(input, c.threads, kWindow, c.stop_at, c.extra) == alone);
  }
}

// Through ProcessStream the LZH threads hold the same memory for an input twice as long.
TEST(ThreadedEncoderTest, LZHThreadsHoldMemoryThatDoesNotGrowWithTheInput) {
  Bytes big;
  const Bytes text = test::ReadCorpus("text.txt");
  const Bytes exe = test::ReadCorpus("winexe.bin");
  for (uint8_t copy = 0; big.size() < 40u * 1024 * 1024; ++copy) {
    // The copies differ, so that matches stay near.
    for (uint8_t b : text) big.push_back(static_cast<uint8_t>(b + copy));
    for (uint8_t b : exe) big.push_back(static_cast<uint8_t>(b ^ copy));
  }
  const Bytes head(big.begin(), big.begin() + static_cast<std::ptrdiff_t>(big.size() / 2));
  HeapResetPeak();
  const TRun half = Compress(kMethodLZH, head, 4);
  const std::size_t peak_head = HeapPeakBytes();
  HeapResetPeak();
  const TRun whole = Compress(kMethodLZH, big, 4);
  EXPECT_TRUE(half.error.empty() && whole.error.empty());
  EXPECT_LE(HeapPeakBytes(), peak_head + 1024 * 1024);
  EXPECT_LT(HeapPeakBytes(), 64u * 1024 * 1024);
}

// A -j far beyond what helps is taken as the most that does: the same stream, in bounded memory.
TEST(ThreadedEncoderTest, HugeThreadCountIsClampedToTheSameStreamInBoundedMemory) {
  const Bytes input = test::ReadCorpus("text.txt");
  for (uint8_t method : {kMethodLZH, kMethodLZH5}) {
    SCOPED_TRACE("method " + std::to_string(method));
    const TRun one = Compress(method, input, 1);
    HeapResetPeak();
    EXPECT_TRUE(Compress(method, input, 100000) == one);
    EXPECT_LT(HeapPeakBytes(), 64u * 1024 * 1024);
  }
}

// The tools' default follows the CPUs the process may run on, as taskset narrows them, not the
// machine's count.
TEST(ThreadedEncoderTest, DefaultThreadsAreTheCpusThisThreadMayUse) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  const int all = DefaultCompressionThreads();
  EXPECT_GE(all, 1);
  EXPECT_LE(all, kMostUsefulThreads);
  EXPECT_LE(all, CPU_COUNT(&saved));
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu(), &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  EXPECT_EQ(DefaultCompressionThreads(), 1);
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

TEST(ThreadedEncoderTest, WorkingMemoryIsGivenBackOnEveryWayOut) {
  const Bytes input = test::RandomBytes(400000, 5);
  const std::size_t held = HeapBytesInUse();
  for (uint8_t method : {kMethodLZH, kMethodLZH5}) {
    Compress(method, input, 4);
    Compress(method, input, 4, 0, 0);  // fails part way
    Compress(method, input, 4, 3);     // stops part way
    EXPECT_EQ(HeapBytesInUse(), held) << "method " << int{method};
  }
}

}  // namespace
}  // namespace bootleaf
