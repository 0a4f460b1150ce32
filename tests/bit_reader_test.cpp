// The stream reader against the model reader, for both input rules: the same bits, the same
// bytes taken from the frame and the progress events between the same bits, however a decoder
// mixes the reader's careful steps with its own runs over the bits loaded ahead, across the
// frame's refills, stop requests and the end of the input.
#include "archive/bit_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <vector>

#include "archive/frame.h"
#include "tests/test_util.h"

namespace bootleaf {
namespace {

using test::Bytes;

// What a reading shows: each value read and, between them, each progress report (as -1 - the
// percent, values being 0 or more), then how far the frame was read.
struct TReading {
  std::vector<int64_t> log;
  int32_t input_checksum = 0;
  int32_t asked_past_end = 0;
  int64_t consumed = 0;  // bits: the stream reader's count, the model's own sum
  bool operator==(const TReading&) const = default;
};

// Where two readings part: the first entry of the log that differs, and the counts.
void PrintTo(const TReading& r, std::ostream* os) {
  *os << r.log.size() << " entries, checksum " << r.input_checksum << ", " << r.asked_past_end
      << " bytes asked past the end, " << r.consumed << " bits consumed; log from entry "
      << (r.log.size() > 8 ? r.log.size() - 8 : 0) << ":";
  for (std::size_t i = r.log.size() > 8 ? r.log.size() - 8 : 0; i < r.log.size(); ++i)
    *os << " " << r.log[i];
}

// A frame over the input whose progress reports go to the log; a stop is asked at report
// stop_at (0: never).
struct TFrameRun {
  TFrameRun(const Bytes& input, int stop_at) : source(input) {
    progress = [this, stop_at](int32_t& percent) {
      reading.log.push_back(-1 - percent);
      if (++reports == stop_at) percent = -1;
    };
    TFrame::Setup setup;
    setup.source_size = static_cast<int32_t>(input.size());
    setup.output_allowance = INT32_MAX;
    setup.progress = &progress;
    frame.emplace(dest, source, setup);
  }
  TReading Finish(int64_t consumed) {
    reading.input_checksum = frame->InputChecksum();
    reading.asked_past_end = frame->BytesAskedPastEnd();
    // After a stop the frame checks no count of bits, and the 0 it answered the stop with
    // moved no cursor: the counts part there.
    reading.consumed = frame->StopRequested() ? -1 : consumed;
    return reading;
  }

  TMemoryStream source;
  TMemoryStream dest;
  TShowProgressEvent progress;
  std::optional<TFrame> frame;
  TReading reading;
  int reports = 0;
};

// A decoder's reads, drawn at random: careful steps of the rule's sizes, and runs over the bits
// loaded ahead where the decoders have them.
struct TRead {
  bool run;          // a run over loaded bits (when the reader can make one), else one step
  unsigned bits;     // per step, or per piece of a run
  unsigned pieces;   // of a run
  bool zero_at_end;  // TTakeBeforeStep's offset steps
};

std::vector<TRead> DrawReads(std::size_t count, unsigned max_bits, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<TRead> reads(count);
  for (TRead& r : reads) {
    r.run = random() % 3 == 0;
    r.bits = 1 + static_cast<unsigned>(random() % max_bits);
    r.pieces = 1 + static_cast<unsigned>(random() % 3);
    r.zero_at_end = random() % 2 == 0;
  }
  return reads;
}

// -lh5-: the model peeks and takes up to 16 bits. The decoder's runs copy the bit buffer, reload
// it while 16 bytes are ahead, take up to three pieces of up to 16 bits after each reload and hand
// it back holding 16 bits or more, as the symbol loops do.
TReading ModelKeepingTheWindow(const Bytes& input, int stop_at, const std::vector<TRead>& reads) {
  TFrameRun run(input, stop_at);
  TByteReader<TKeepWindowFull, TFrame> model(*run.frame);
  model.Start();
  int64_t consumed = 0;
  for (const TRead& r : reads) {
    for (unsigned k = 0; k < (r.run ? r.pieces : 1); ++k) {
      run.reading.log.push_back(model.Peek(r.bits));
      model.Take(r.bits);
      consumed += r.bits;
    }
  }
  return run.Finish(consumed);
}

TReading StreamKeepingTheWindow(const Bytes& input, int stop_at, const std::vector<TRead>& reads,
                                bool runs) {
  TFrameRun run(input, stop_at);
  TStreamReader<TKeepWindowFull> reader(*run.frame);
  reader.TakeBytes();
  for (const TRead& r : reads) {
    if (runs && r.run && reader.Ahead() >= 16) {
      TBitBuffer in = reader.in;
      in.Reload();
      for (unsigned k = 0; k < r.pieces; ++k) {
        run.reading.log.push_back(in.Peek(r.bits));
        in.Drop(r.bits);
      }
      reader.HandBack(in);
      continue;
    }
    for (unsigned k = 0; k < (r.run ? r.pieces : 1); ++k) {
      run.reading.log.push_back(reader.Peek(r.bits));
      reader.Skip(r.bits);
    }
  }
  reader.Publish();
  return run.Finish(reader.ConsumedBits());
}

// Method 2: steps of up to 8 bits, some of them counting a byte after a stop as 0. The
// decoder's runs are tree walks of one-bit steps straight from the loaded bits, as many as its
// budget allows, settled once after the walk.
TReading ModelTakingBeforeSteps(const Bytes& input, int stop_at, const std::vector<TRead>& reads) {
  TFrameRun run(input, stop_at);
  TByteReader<TTakeBeforeStep, TFrame> model(*run.frame);
  int64_t consumed = 0;
  for (const TRead& r : reads) {
    const unsigned steps = r.run ? r.bits * r.pieces : 1;
    for (unsigned k = 0; k < steps; ++k) {
      const unsigned n = r.run ? 1 : r.bits;
      run.reading.log.push_back(model.Take(n, !r.run && r.zero_at_end));
      consumed += n;
    }
  }
  return run.Finish(consumed);
}

TReading StreamTakingBeforeSteps(const Bytes& input, int stop_at, const std::vector<TRead>& reads,
                                 bool runs) {
  TFrameRun run(input, stop_at);
  TFrame& frame = *run.frame;
  TStreamReader<TTakeBeforeStep> reader(frame);
  const auto edge = [&frame](const uint8_t* next, bool zero_at_end) {
    return ByteFromFrame(frame, next, zero_at_end);
  };
  for (const TRead& r : reads) {
    reader.LoadAhead();
    const unsigned steps = r.run ? r.bits * r.pieces : 1;
    // Walks of up to 24 steps where 32 bits are loaded: the fewest that allow them.
    static_assert(TStreamReader<TTakeBeforeStep>::UncheckedSteps(32) == 3 * 8);
    if (runs && r.run && reader.CanStepUnchecked(32)) {
      uint64_t bits = reader.in.bits;
      for (unsigned k = 0; k < steps; ++k) {
        run.reading.log.push_back(static_cast<int64_t>(bits >> 63));
        bits <<= 1;
      }
      reader.in.bits = bits;
      reader.SettleSteps(steps);
      continue;
    }
    for (unsigned k = 0; k < steps; ++k) {
      const unsigned n = r.run ? 1 : r.bits;
      run.reading.log.push_back(reader.Take(n, !r.run && r.zero_at_end, edge));
    }
  }
  reader.Publish();
  return run.Finish(reader.ConsumedBits());
}

struct TCase {
  const char* what;
  std::size_t size;
  int stop_at;
  std::size_t reads;  // enough to read past the end where the input is small
};
const TCase kCases[] = {
    {"no input: every bit is past the end", 0, 0, 40},
    {"a few bytes, read far past them", 5, 0, 60},
    {"one whole buffer, and past it", 8192, 0, 12000},
    {"a byte more than a buffer", 8193, 0, 12000},
    {"three refills", 20000, 0, 26000},
    {"stop asked at the first refill", 20000, 1, 8000},
    {"stop asked at the second refill", 20000, 2, 20000},
};

TEST(StreamReader, KeepingTheWindowFullReadsAsTheModel) {
  for (const TCase& c : kCases) {
    const Bytes input = test::RandomBytes(c.size, static_cast<uint32_t>(c.size) + 1);
    const auto reads = DrawReads(c.reads, TKeepWindowFull::kMaxTake, 7);
    const TReading model = ModelKeepingTheWindow(input, c.stop_at, reads);
    // Careful steps alone, then mixed with runs: the cursor handed back and the bits counted
    // as consumed (past the end too) are the model's.
    EXPECT_EQ(StreamKeepingTheWindow(input, c.stop_at, reads, false), model) << c.what;
    EXPECT_EQ(StreamKeepingTheWindow(input, c.stop_at, reads, true), model) << c.what;
  }
}

TEST(StreamReader, TakingBeforeStepsReadsAsTheModel) {
  for (const TCase& c : kCases) {
    const Bytes input = test::RandomBytes(c.size, static_cast<uint32_t>(c.size) + 2);
    // Walks of up to 24 one-bit steps, within the 48 the budget allows.
    const auto reads = DrawReads(c.reads, TTakeBeforeStep::kMaxTake, 11);
    const TReading model = ModelTakingBeforeSteps(input, c.stop_at, reads);
    EXPECT_EQ(StreamTakingBeforeSteps(input, c.stop_at, reads, false), model) << c.what;
    EXPECT_EQ(StreamTakingBeforeSteps(input, c.stop_at, reads, true), model) << c.what;
  }
}

}  // namespace
}  // namespace bootleaf
