// The stream frame and one entry's expansion: progress events, buffering, checksums, keys.
#include "archive/frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>

#include "archive/methods.h"
#include "tests/test_util.h"

namespace bootleaf {
namespace {

using test::Bytes;

// Records every write so tests can see how the frame touches its destination.
class TRecordingStream : public TMemoryStream {
 public:
  // Notes the size before passing the bytes on, so a write that raised would be listed too.
  std::size_t Write(const void* buffer, std::size_t count) override {
    writes.push_back(count);
    return TMemoryStream::Write(buffer, count);
  }
  std::vector<std::size_t> writes;
};

std::vector<int32_t> ProgressOfRunLengthEntry(int32_t stored_size) {
  TParcel parcel;
  std::vector<int32_t> seen;
  parcel.OnShowProgress = [&](int32_t& p) { seen.push_back(p); };
  test::Decode(kMethodRunLength, Bytes(static_cast<std::size_t>(stored_size), 'x'), stored_size,
               nullptr, &parcel);
  return seen;
}

TEST(Frame, ProgressFiresOncePerFetchedChunk) {
  EXPECT_EQ(ProgressOfRunLengthEntry(5000), (std::vector<int32_t>{100}));
  // The input arrives as 8192, 8192 and 3616 bytes. 819200 / 20000 truncates to 40, 1638400 /
  // 20000 to 81, and the last chunk completes 100.
  EXPECT_EQ(ProgressOfRunLengthEntry(20000), (std::vector<int32_t>{40, 81, 100}));
  // A source that fills the buffer exactly gives one event; finding nothing more to fetch does not
  // report again.
  EXPECT_EQ(ProgressOfRunLengthEntry(8192), (std::vector<int32_t>{100}));
  EXPECT_TRUE(ProgressOfRunLengthEntry(0).empty());
}

TEST(Frame, PercentOfDividesFirstForLargeWholes) {
  // Results are truncated, not rounded: 40.96 gives 40. Multiplying first would overflow int32_t
  // for parts above 21,474,836, hence the other order for large wholes.
  EXPECT_EQ(PercentOf(8192, 20000), 40);
  EXPECT_EQ(PercentOf(16384, 20000), 81);
  EXPECT_EQ(PercentOf(50000, 200000), 25);  // 50000 / 2000
  EXPECT_EQ(PercentOf(200001, 200001), 100);
  EXPECT_EQ(PercentOf(8192, 1000000), 0);  // 8192 / 10000
}

TEST(Frame, OutputOfExactlyOneBufferIsWrittenOnceAtTheEnd) {
  TMemoryStream source(Bytes(8192, 'a'));
  TRecordingStream dest;
  TParcel parcel;
  int32_t checksum = 0;
  parcel.ProcessStream(dest, source, 8192, 8192, kMethodRunLength, checksum,
                       TParcelProcessMode::Expand, false);
  // A full buffer must not be followed by an empty write when the frame finishes; that would show
  // here as {8192, 0}.
  EXPECT_EQ(dest.writes, (std::vector<std::size_t>{8192}));
  EXPECT_EQ(static_cast<uint32_t>(checksum), 8192u * 'a');
}

TEST(Frame, ChecksumIsAByteSumWithoutLostCarries) {
  int32_t sum = 0;
  test::Decode(kMethodRunLength, test::ToBytes("abc"), 3, &sum);
  EXPECT_EQ(sum, 294);
  test::Decode(kMethodRunLength, Bytes{255, 1}, 2, &sum);
  EXPECT_EQ(sum, 256);
  const Bytes big = test::RandomBytes(100000, 7);
  EXPECT_EQ(test::Decode(kMethodRunLength, test::Encode(kMethodRunLength, big), 100000, &sum), big);
  EXPECT_EQ(static_cast<uint32_t>(sum), test::ByteSum(big));
}

// The sum runs wide over long stretches and byte by byte over the rest: every length around
// the widths, all-255 bytes (the largest lane sums) and random ones.
TEST(Frame, OutputChecksumOfEveryLengthIsTheByteSum) {
  const Bytes random = test::RandomBytes(kFrameBufferSize, 9);
  const Bytes ones(kFrameBufferSize, 0xFF);
  for (const Bytes* data : {&random, &ones}) {
    for (std::size_t n : {0u, 1u, 15u, 16u, 31u, 32u, 63u, 64u, 65u, 255u, 256u, 257u, 319u, 320u,
                          4097u, 8191u, 8192u}) {
      TMemoryStream source;
      TMemoryStream dest;
      TFrame::Setup setup;
      // The largest allowance keeps the output limit out of this test.
      setup.output_allowance = INT32_MAX;
      TFrame frame(dest, source, setup);
      // The whole stretch goes in with one call, which is what lets the wide summing run. Finish
      // is not called, so the checksum has to be right without it.
      frame.WriteOutputBytes(data->data(), n);
      const Bytes part(data->begin(), data->begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_EQ(static_cast<uint32_t>(frame.OutputChecksum()), test::ByteSum(part)) << n;
    }
  }
}

TEST(Frame, StopRequestEndsTheRunLengthDecoderAtOnce) {
  TParcel parcel;
  int calls = 0;
  // The handler answers through its reference parameter: writing -1 asks the frame to stop. The
  // 20000 bytes would take three fetches, so one call shows that no further chunk was reported,
  // and the empty output that even the chunk already fetched is not decoded.
  parcel.OnShowProgress = [&](int32_t& p) {
    ++calls;
    p = -1;
  };
  const Bytes out = test::Decode(kMethodRunLength, Bytes(20000, 'x'), 20000, nullptr, &parcel);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(calls, 1);
}

TEST(Frame, ProgressHandlerThatKeepsTheValueChangesNothing) {
  const Bytes input = test::RandomBytes(30000, 3);
  const Bytes stored = test::Encode(kMethodRunLength, input);
  TParcel parcel;
  parcel.OnShowProgress = [](int32_t&) {};
  EXPECT_EQ(test::Decode(kMethodRunLength, stored, 30000, nullptr, &parcel), input);
}

TEST(Frame, AllowanceRaisesUnableToCompressBeforeAnythingMoreIsWritten) {
  TParcel parcel;
  // The margin sets how much output the coder may produce. Here 100 bytes would become 200.
  parcel.CompressionMargin = 1;
  // Every 0x94 doubles under run-length coding, so this can never shrink.
  EXPECT_THROW(test::Encode(kMethodRunLength, Bytes(100, 0x94), &parcel), EUnableToCompress);
  // With a margin of 0 the limit is the source size itself: one 0x94 needs two bytes and has room
  // for one.
  parcel.CompressionMargin = 0;
  EXPECT_THROW(test::Encode(kMethodRunLength, Bytes{0x94}, &parcel), EUnableToCompress);
  // Exactly the source size fits a margin of 0.
  EXPECT_EQ(test::Encode(kMethodRunLength, Bytes{1, 2, 3}, &parcel), (Bytes{1, 2, 3}));
}

TEST(Frame, KeyCyclesOverTheStoredBytesInBothDirections) {
  TParcel parcel;
  // The key is applied lowest byte first, as 1, 2, 3, 4, and the fifth stored byte starts again at
  // 1. XOR undoes itself, so the same cycle serves both directions.
  parcel.Key = 0x04030201;
  const Bytes input = {10, 20, 30, 40, 50, 60};
  const Bytes stored = test::Encode(kMethodRunLength, input, &parcel);
  EXPECT_EQ(stored, (Bytes{10 ^ 1, 20 ^ 2, 30 ^ 3, 40 ^ 4, 50 ^ 1, 60 ^ 2}));

  TMemoryStream source(stored);
  TMemoryStream dest;
  int32_t checksum = 0;
  // The final argument turns the key on for this call; the unkeyed calls above pass false.
  parcel.ProcessStream(dest, source, 6, 6, kMethodRunLength, checksum, TParcelProcessMode::Expand,
                       true);
  EXPECT_EQ(dest.Bytes(), input);
}

TEST(Frame, KeyedInputAcrossChunksKeepsTheKeyIndex) {
  TParcel parcel;
  parcel.Key = 0x5A3C9611;
  parcel.CompressionMargin = kUnlimitedCompressionMargin;
  const Bytes input = test::RandomBytes(20001, 11);
  const Bytes stored = test::Encode(kMethodRunLength, input, &parcel);
  TMemoryStream source(stored);
  TMemoryStream dest;
  int32_t checksum = 0;
  parcel.ProcessStream(dest, source, static_cast<int32_t>(stored.size()), 20001, kMethodRunLength,
                       checksum, TParcelProcessMode::Expand, true);
  EXPECT_EQ(dest.Bytes(), input);
  EXPECT_EQ(static_cast<uint32_t>(checksum), test::ByteSum(input));
}

// ExpandEntry with the method-independent rules; run-length data stands in for any coder.
// What a destination and the frame show after each run of output, written in runs or a byte at a
// time.
struct TOutputTrace {
  // Holds one snapshot per run and a last one taken after Finish, so a difference in when bytes
  // reach the destination shows as well as one in which bytes do.
  std::vector<std::vector<std::size_t>> writes;  // the destination's writes after each run
  std::vector<int32_t> counts, sums;
  // SIZE_MAX means no error. EUnableToCompress stores the run's index and EStoredDataEnded the
  // index plus 1000, so one number tells both the kind of error and its place.
  std::size_t raised_in_run = SIZE_MAX;
  Bytes written;
};
struct TOutputCase {
  std::vector<std::size_t> runs;
  int32_t allowance;
  bool key;
  bool ended;  // the input has reported its end, which bounds no output
};
TOutputTrace TraceOutput(const TOutputCase& c, const Bytes& data, bool in_runs) {
  TMemoryStream source;
  TRecordingStream dest;
  TFrame::Setup setup;
  setup.key = 0x5A3C9611;
  setup.key_on_output = c.key;
  setup.output_allowance = c.allowance;
  setup.limit_past_end = true;
  TFrame frame(dest, source, setup);
  if (c.ended) frame.ReadInputByte();
  TOutputTrace t;
  std::size_t at = 0;
  for (std::size_t r = 0; r < c.runs.size() && t.raised_in_run == SIZE_MAX; ++r) {
    try {
      if (in_runs) {
        frame.WriteOutputBytes(data.data() + at, c.runs[r]);
      } else {
        for (std::size_t i = 0; i < c.runs[r]; ++i) frame.WriteOutputByte(data[at + i]);
      }
    } catch (const EUnableToCompress&) {
      t.raised_in_run = r;
    }
    at += c.runs[r];
    t.writes.push_back(dest.writes);
    t.counts.push_back(frame.OutputCount());
    t.sums.push_back(frame.OutputChecksum());
  }
  if (t.raised_in_run == SIZE_MAX) frame.Finish();
  t.writes.push_back(dest.writes);
  t.written = dest.Bytes();
  return t;
}

// Long runs may go to the destination straight from the coder's bytes; what the destination
// receives, when, and the counts, sums and errors stay those of byte-at-a-time writing.
TEST(Frame, OutputRunsWriteAsBytesWrittenOneAtATime) {
  const std::vector<TOutputCase> cases = {
      {{8192, 8192, 8192}, INT32_MAX, false, false},
      {{8193, 1, 16383, 16385, 3}, INT32_MAX, false, false},
      {{100, 70000, 8092, 8192, 30000}, INT32_MAX, false, false},
      {{70000, 70000}, INT32_MAX, true, false},
      {{20000, 20000}, 30000, false, false},
      {{16384, 1}, 16384, false, false},
      {{16385, 8191}, 16385, false, false},
      {{100000, 100000, 100000}, INT32_MAX, false, true},
  };
  const Bytes data = test::RandomBytes(300000, 5);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const TOutputTrace runs = TraceOutput(cases[i], data, true);
    const TOutputTrace bytes = TraceOutput(cases[i], data, false);
    EXPECT_EQ(runs.writes, bytes.writes) << i;
    EXPECT_EQ(runs.counts, bytes.counts) << i;
    EXPECT_EQ(runs.sums, bytes.sums) << i;
    EXPECT_EQ(runs.raised_in_run, bytes.raised_in_run) << i;
    EXPECT_EQ(runs.written, bytes.written) << i;
  }
  // The cases reach the allowance; output after the end of the input is not bounded (a block
  // whose codes take no bits may make megabytes from its header alone).
  EXPECT_EQ(TraceOutput(cases[4], data, true).raised_in_run, 1u);
  EXPECT_EQ(TraceOutput(cases.back(), data, true).raised_in_run, SIZE_MAX);
  EXPECT_EQ(TraceOutput(cases.back(), data, true).written.size(), 300000u);
}

struct EntryCase {
  const char* what;
  uint8_t method;
  // 0 is an unlocked entry. With 1 the key enters the stored checksum but the data is plain; with
  // 2 the data is keyed as well.
  int32_t lock_flag;
  int32_t key;
  int32_t checksum_delta;  // added to the true sum (after the key for locked entries)
  bool key_the_data;
  const char* expected_error;  // nullptr: success
};

class ExpandEntryRules : public ::testing::TestWithParam<EntryCase> {};

// Builds an entry the way its case describes, expands it with the case's key and compares the
// message of the exception, or the output when none is expected.
TEST_P(ExpandEntryRules, ChecksumAndKey) {
  const EntryCase& c = GetParam();
  const Bytes content = test::ToBytes("Hello, Hello, Hello, run-length world!!!!!!!");
  TParcel writer;
  writer.CompressionMargin = kUnlimitedCompressionMargin;
  // Without this the data is written plain, as for lock flag 1, where the key matters to the
  // checksum alone.
  if (c.key_the_data) writer.Key = c.key;
  const Bytes stored =
      c.method == kMethodStored ? content : test::Encode(c.method, content, &writer);
  // A locked entry stores the sum plus the key it was written with (77 in these cases).
  const uint32_t lock_part = c.lock_flag > 0 ? 77u : 0u;
  // Added up as unsigned so that wrapping is defined, then cast to the signed type of the header
  // field.
  const auto expected = static_cast<int32_t>(test::ByteSum(content) + lock_part +
                                             static_cast<uint32_t>(c.checksum_delta));

  TParcel parcel;
  parcel.Key = c.key;
  test::TCountingStream source(stored);
  TMemoryStream dest;
  std::string error;
  try {
    parcel.ExpandEntry(dest, source, static_cast<int32_t>(stored.size()),
                       static_cast<int32_t>(content.size()), expected, c.method, "RLE",
                       c.lock_flag);
  } catch (const Exception& e) {
    // Catching the base class and comparing texts tells a bad checksum from a missing key,
    // whichever class was raised.
    error = e.what();
  }
  if (c.expected_error == nullptr) {
    EXPECT_EQ(error, "") << c.what;
    EXPECT_EQ(dest.Bytes(), content) << c.what;
  } else {
    EXPECT_EQ(error, c.expected_error) << c.what;
  }
}

// These must match the engine's messages letter by letter.
constexpr const char* kBadSum = "Bad checksum during expansion -- data may be invalid";
constexpr const char* kLocked = "File locked -- valid key required";

// Stored entries pass with a wrong checksum and need no key even when locked. For a locked coded
// entry a wrong sum is reported as a locked file, since it cannot be told from a wrong key.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExpandEntryRules,
    ::testing::Values(
        EntryCase{"stored, wrong checksum", kMethodStored, 0, 0, 5, false, nullptr},
        EntryCase{"coded, right checksum", kMethodRunLength, 0, 0, 0, false, nullptr},
        EntryCase{"coded, checksum off by one", kMethodRunLength, 0, 0, 1, false, kBadSum},
        EntryCase{"locked 1, no key", kMethodRunLength, 1, 0, 0, false, kLocked},
        EntryCase{"locked 2, no key", kMethodRunLength, 2, 0, 0, true, kLocked},
        EntryCase{"locked 1, right key, plain data", kMethodRunLength, 1, 77, 0, false, nullptr},
        EntryCase{"locked 2, right key, keyed data", kMethodRunLength, 2, 77, 0, true, nullptr},
        EntryCase{"locked 2, wrong sum", kMethodRunLength, 2, 77, 3, true, kLocked},
        EntryCase{"locked stored entry needs no key", kMethodStored, 2, 0, 0, false, nullptr}));

TEST(ExpandEntry, LockedEntryWithoutKeyReadsAndWritesNothing) {
  TParcel parcel;
  test::TCountingStream source(Bytes(100, 1));
  TMemoryStream dest;
  // The key is left unset, and the refusal has to come before the first read, so neither stream is
  // touched.
  EXPECT_THROW(parcel.ExpandEntry(dest, source, 100, 100, 100, kMethodRunLength, "RLE", 1),
               EInvalidKey);
  EXPECT_EQ(source.reads, 0);
  EXPECT_TRUE(dest.Bytes().empty());
}

TEST(ExpandEntry, StoredEntryOfSizeZeroReadsNothing) {
  TParcel parcel;
  test::TCountingStream source(Bytes(10, 1));
  TMemoryStream dest;
  // The source does hold ten bytes; the size of 0 alone has to prevent the read.
  parcel.ExpandEntry(dest, source, 0, 0, 0, kMethodStored, "NON", 0);
  EXPECT_EQ(source.reads, 0);
  EXPECT_TRUE(dest.Bytes().empty());
}

// The archive ends inside a stored entry: damage, and what was there is written.
TEST(ExpandEntry, ShortStoredSourceIsDamage) {
  TParcel parcel;
  TMemoryStream source(Bytes(10, 1));
  TMemoryStream dest;
  EXPECT_THROW(parcel.ExpandEntry(dest, source, 11, 11, 0, kMethodStored, "NON", 0),
               EStoredDataEnded);
  EXPECT_EQ(dest.Bytes(), Bytes(10, 1));
}

// A source that cannot be read is no damage of the archive: its own error goes on.
TEST(ExpandEntry, StoredSourceThatFailsRaisesItsReadError) {
  class TFailingStream : public TMemoryStream {
   public:
    using TMemoryStream::TMemoryStream;
    std::size_t Read(void*, std::size_t) override { throw EReadError("cannot read: I/O error"); }
  };
  TParcel parcel;
  TFailingStream source(Bytes(10, 1));
  TMemoryStream dest;
  try {
    parcel.ExpandEntry(dest, source, 10, 10, 10, kMethodStored, "NON", 0);
    ADD_FAILURE() << "no exception";
  } catch (const EDamagedData&) {
    ADD_FAILURE() << "taken for damage";
  } catch (const EReadError& e) {
    EXPECT_STREQ(e.what(), "cannot read: I/O error");
  }
}

TEST(ExpandEntry, CustomMethodGoesToOnExpand) {
  TParcel parcel;
  TMemoryStream source(test::ToBytes("xyz-and-more"));
  TMemoryStream dest;
  // Without a handler, as for a method number nothing knows, the data cannot be expanded, even
  // with the checksum of the nothing that would be written.
  for (const uint8_t method : {uint8_t{kMethodCustom}, uint8_t{9}}) {
    EXPECT_THROW(parcel.ExpandEntry(dest, source, 3, 3, 0, method, "ABC", 0), EMethodNotExpandable);
    EXPECT_TRUE(dest.Bytes().empty());
    EXPECT_EQ(source.Position(), 0);
  }

  std::string seen_id;
  parcel.OnExpand = [&](TStream& d, TStream& s, int32_t source_size, int32_t, const std::string& id,
                        int32_t& checksum) {
    seen_id = id;
    Bytes in(static_cast<std::size_t>(source_size));
    s.ReadBuffer(in.data(), in.size());
    for (auto& b : in) b = static_cast<uint8_t>(b - 32);  // upper case
    d.WriteBuffer(in.data(), in.size());
    checksum = static_cast<int32_t>(test::ByteSum(in));
  };
  source.SetPosition(0);
  parcel.ExpandEntry(dest, source, 3, 3, 'X' + 'Y' + 'Z', kMethodCustom, "ABC", 0);
  EXPECT_EQ(dest.Bytes(), test::ToBytes("XYZ"));
  EXPECT_EQ(seen_id, "ABC");
}

TEST(ExpandEntry, SourceEndsAtTheEntryEndAfterAStoppedDecoder) {
  TParcel parcel;
  parcel.OnShowProgress = [](int32_t& p) { p = -1; };
  Bytes data(20000, 'q');
  data.push_back('!');
  TMemoryStream source(data);
  TMemoryStream dest;
  EXPECT_THROW(
      parcel.ExpandEntry(dest, source, 20000, 20000, 20000 * 'q', kMethodRunLength, "RLE", 0),
      ECancelled);
  EXPECT_EQ(source.Position(), 20000);
}

// --- the end of the stored data -------------------------------------------------------------

// Decodes through a frame of its own with the end checked: the bits consumed beyond the end of
// the stored data when the coder finished (negative: left unconsumed).
int64_t ConsumedPastEnd(uint8_t method, const Bytes& stored, int32_t expanded_size) {
  TMemoryStream source(stored);
  TMemoryStream dest;
  TFrame::Setup setup;
  setup.source_size = static_cast<int32_t>(stored.size());
  setup.output_allowance = INT32_MAX;
  setup.limit_past_end = true;
  TFrame frame(dest, source, setup);
  MethodCoders(method).expand(frame, expanded_size);
  frame.Finish();
  EXPECT_EQ(frame.OutputCount(), expanded_size);
  return frame.ConsumedPastEndAtFinish();
}

// Text with a long run of one byte at its end: the encoders end it with blocks whose codes take
// no bits, made after the last byte of the stored data has been fetched.
Bytes TextEndingInALongRun(std::size_t text_size, std::size_t run) {
  const Bytes text = test::ReadCorpus("text.txt");
  Bytes out;
  while (out.size() < text_size) out.insert(out.end(), text.begin(), text.end());
  out.resize(text_size);
  out.insert(out.end(), run, '=');
  return out;
}

// Our encoders' streams end within their last byte: no bit consumed past it, at most the
// padding left (the figures are printed for the record; another archiver's -lh5- streams are
// measured with the LZH5 decoder's tests).
TEST(Frame, WellFormedStreamsEndWithinTheSlack) {
  std::vector<Bytes> inputs;
  for (const std::string& name : test::CorpusNames()) inputs.push_back(test::ReadCorpus(name));
  for (std::size_t n : {1u, 2u, 3u, 17u, 255u, 256u, 4096u, 8191u, 8192u, 8193u, 70000u}) {
    inputs.push_back(test::RandomBytes(n, static_cast<uint32_t>(n) + 1));
    inputs.push_back(Bytes(n, 'z'));
    Bytes text;
    for (std::size_t i = 0; i < n; ++i)
      text.push_back(static_cast<uint8_t>("abcab cabbage\n"[i % 14]));
    inputs.push_back(text);
  }
  inputs.push_back(TextEndingInALongRun(241721, 999937));
  for (const uint8_t method : {kMethodRunLength, kMethodLZH, kMethodLZH5}) {
    int64_t least = INT64_MAX, most = INT64_MIN;
    for (const Bytes& input : inputs) {
      const int64_t past =
          ConsumedPastEnd(method, test::Encode(method, input), static_cast<int32_t>(input.size()));
      least = std::min(least, past);
      most = std::max(most, past);
    }
    std::cout << "method " << int{method} << ": consumed from " << least << " to " << most
              << " bits past the end of the stored data\n";
    if (method == kMethodRunLength) {  // bytes, each a part of a code
      EXPECT_EQ(least, 0);
      EXPECT_EQ(most, 0);
    } else {
      EXPECT_GE(least, -kMaxBitsLeftAtStoredEnd) << int{method};
      EXPECT_LE(most, kMaxBitsPastStoredEnd) << int{method};
    }
  }
}

constexpr const char* kEnded =
    "Stored data ended before the entry was complete -- data may be invalid";
constexpr const char* kSizeMismatch =
    "Expanded size differs from the entry header -- data may be invalid";

// The rule itself, at and around its bounds: consuming more than the slack past the end is
// damage, and so is finishing with more than the slack unconsumed; neither when the end is not
// checked, nor after a stop request, which the caller reports its own way.
TEST(Frame, ConsumingPastTheEndOrLeavingDataIsDamage) {
  const struct {
    const char* what;
    bool checked, stop, finished;
    int64_t past;  // bits consumed beyond the end
    const char* error;
  } cases[] = {
      {"at the end", true, false, true, 0, nullptr},
      {"a bit past it, going on", true, false, false, kMaxBitsPastStoredEnd + 1, kEnded},
      {"a bit past it, finished", true, false, true, kMaxBitsPastStoredEnd + 1, kEnded},
      {"the padding short of it", true, false, true, -kMaxBitsLeftAtStoredEnd, nullptr},
      {"a byte short, finished", true, false, true, -kMaxBitsLeftAtStoredEnd - 1, kSizeMismatch},
      {"far short, going on", true, false, false, -100000, nullptr},
      {"unchecked, far past", false, false, true, 100000, nullptr},
      {"unchecked, far short", false, false, true, -100000, nullptr},
      {"stopped, far past", true, true, false, 100000, nullptr},
      {"stopped, far short", true, true, true, -100000, nullptr},
  };
  for (const auto& c : cases) {
    TMemoryStream source(Bytes(20000, 'a'));
    TMemoryStream dest;
    const TShowProgressEvent stop = [](int32_t& p) { p = -1; };
    TFrame::Setup setup;
    setup.source_size = 20000;
    setup.limit_past_end = c.checked;
    if (c.stop) setup.progress = &stop;
    TFrame frame(dest, source, setup);
    frame.ReadInputByte();
    EXPECT_EQ(frame.StopRequested(), c.stop) << c.what;
    std::string error;
    try {
      const int64_t consumed = 8 * int64_t{20000} + c.past;
      c.finished ? frame.CheckFinished(consumed) : frame.CheckConsumed(consumed);
    } catch (const Exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error ? c.error : "") << c.what;
  }
}

// A stop asked by the progress handler ends the input early, which is no damage: whatever each
// coder makes of the rest, its expansion raises nothing of the end of the data.
TEST(Frame, StopRequestIsNoDamageForAnyMethod) {
  const Bytes text = test::ReadCorpus("text.txt");
  const Bytes input(text.begin(), text.begin() + 60000);
  for (const uint8_t method : {kMethodRunLength, kMethodLZH, kMethodLZH5}) {
    const Bytes stored = test::Encode(method, input);
    ASSERT_GT(stored.size(), std::size_t{kFrameBufferSize}) << int{method};
    for (const bool at_last_chunk : {false, true}) {  // much left unread, or the bits past it
      TParcel parcel;
      parcel.OnShowProgress = [&](int32_t& p) {
        if (!at_last_chunk || p == 100) p = -1;
      };
      EXPECT_NO_THROW(
          test::Decode(method, stored, static_cast<int32_t>(input.size()), nullptr, &parcel))
          << int{method} << " " << at_last_chunk;
    }
  }
}

// Counts past 4 GiB, as LHA members may have them: a pass-through coder over 4 GiB and a little
// more of stored data, fetched and written whole, progress rising to 100 by the halved counts,
// the end of the stored data checked at its bit as for a small entry.
TEST(Frame, CountsGoOnPastFourGiB) {
  class TZeros : public TStream {  // zero bytes without holding them
   public:
    explicit TZeros(int64_t size) : left_(size) {}
    std::size_t Read(void* buffer, std::size_t count) override {
      const auto n = static_cast<std::size_t>(std::min<int64_t>(left_, count));
      std::memset(buffer, 0, n);
      left_ -= static_cast<int64_t>(n);
      return n;
    }
    std::size_t Write(const void*, std::size_t count) override { return count; }
    int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
    void SetSize(int64_t) override {}
    std::string Name() const override { return "zeros"; }

   private:
    int64_t left_;
  };
  const int64_t size = (int64_t{1} << 32) + 12345;
  TZeros source(size), dest(0);
  int64_t events = 0;
  int32_t last = -1;
  bool rising = true;
  const TShowProgressEvent progress = [&](int32_t& p) {
    rising = rising && p >= last && p <= 100;
    last = p;
    ++events;
  };
  TFrame::Setup setup;
  setup.source_size = size;
  setup.output_allowance = INT64_MAX;
  setup.limit_past_end = true;
  setup.progress = &progress;
  TFrame frame(dest, source, setup);
  for (;;) {
    const uint8_t first = frame.ReadInputByte();
    if (frame.EndOfInput()) break;
    frame.WriteOutputByte(first);
    frame.WriteOutputBytes(frame.InputCursor(),
                           static_cast<std::size_t>(frame.InputEnd() - frame.InputCursor()));
    frame.SetInputCursor(frame.InputEnd());
  }
  frame.Finish();
  EXPECT_EQ(frame.OutputTotal(), size);
  EXPECT_EQ(frame.BitsTaken(), 8 * (size + 1));  // the byte asked for past the end counts
  EXPECT_EQ(events, (size + kFrameBufferSize - 1) / kFrameBufferSize);
  EXPECT_TRUE(rising);
  EXPECT_EQ(last, 100);
  EXPECT_NO_THROW(frame.CheckFinished(8 * size));
  EXPECT_THROW(frame.CheckFinished(8 * size + 1), EStoredDataEnded);
  EXPECT_THROW(frame.CheckFinished(8 * size - 8), EEntrySizeMismatch);
}

// A source that ends before the stored size it was given is damage as soon as the coder asks
// for the missing byte, whatever it would make of it; unchecked or after a stop, the byte reads
// as 0 with the end reported, and asking on past the stored size is counted.
TEST(Frame, SourceShorterThanTheStoredSizeIsDamage) {
  for (const bool checked : {true, false}) {
    for (const bool stop : {false, true}) {
      SCOPED_TRACE(std::to_string(checked) + std::to_string(stop));
      TMemoryStream source(test::ToBytes("abc"));
      TMemoryStream dest;
      const TShowProgressEvent stopping = [](int32_t& p) { p = -1; };
      TFrame::Setup setup;
      setup.source_size = 5;
      setup.limit_past_end = checked;
      if (stop) setup.progress = &stopping;
      TFrame frame(dest, source, setup);
      for (int i = 0; i < (stop ? 4 : 3); ++i) frame.ReadInputByte();  // a stop's 0, then abc
      EXPECT_EQ(frame.EndOfInput(), stop);
      if (checked && !stop) {
        EXPECT_THROW(frame.ReadInputByte(), EStoredDataEnded);
      } else {
        EXPECT_EQ(frame.ReadInputByte(), 0);
        EXPECT_TRUE(frame.EndOfInput());
        EXPECT_EQ(frame.BitsTaken(), 8 * (3 + 1));
      }
    }
  }
}

// Whatever a coder makes of what is missing, an entry that does not come out at its size is
// damage; a stream that would decode on from zero bits stops where its data end, and data that
// go on past the entry's size are damage too.
TEST(ExpandEntry, TruncationAndOverlongClaimsAreDamage) {
  const Bytes text = test::ReadCorpus("text.txt");
  const Bytes zeros_behind = test::ToBytes("head") + Bytes(100000, 0);
  const Bytes rle_zeros = test::Encode(kMethodRunLength, zeros_behind);
  Bytes long_text;
  while (long_text.size() < 350000) long_text.insert(long_text.end(), text.begin(), text.end());
  long_text.resize(350000);
  const Bytes short_text(text.begin(), text.begin() + 40);
  const Bytes lh5_short = test::Encode(kMethodLZH5, short_text);
  const auto cut = [](Bytes b, std::size_t n) {
    b.resize(b.size() - n);
    return b;
  };
  const auto size_of = [](const Bytes& b) { return static_cast<int32_t>(b.size()); };
  const struct {
    const char* what;
    uint8_t method;
    Bytes stored;
    int32_t expanded_size;
    uint32_t checksum;
    const char* error;
  } cases[] = {
      {"stored, fewer bytes than claimed", kMethodStored, test::ToBytes("abc"), 5, 0,
       kSizeMismatch},
      {"stored, more bytes than claimed", kMethodStored, test::ToBytes("abc"), 2, 0, kSizeMismatch},
      {"run-length, stored size 0 claiming 2 GB", kMethodRunLength, {}, INT32_MAX, 0, kEnded},
      {"run-length, cut where only zeros were lost", kMethodRunLength, cut(rle_zeros, 2),
       size_of(zeros_behind), test::ByteSum(zeros_behind), kEnded},
      {"run-length, a lone marker at the end", kMethodRunLength, test::FromHex("41 94"), 2,
       0x41 + 0x94, kEnded},
      {"run-length, 1 byte claimed of a long run", kMethodRunLength, test::FromHex("41 94 FF"), 1,
       0x41, kSizeMismatch},
      {"run-length, a run cut at the size", kMethodRunLength, test::FromHex("41 94 FF"), 100,
       100 * 0x41, nullptr},
      {"LZH, stored size 0 claiming 2 GB", kMethodLZH, {}, INT32_MAX, 0, kEnded},
      {"LZH, 58 bytes claiming 2 GB", kMethodLZH, test::RandomBytes(58, 3), INT32_MAX, 0, kEnded},
      {"LZH, 350,000 bytes cut 3,000 bytes early", kMethodLZH,
       cut(test::Encode(kMethodLZH, long_text), 3000), 350000, test::ByteSum(long_text), kEnded},
      {"LZH, data left after the size", kMethodLZH, test::Encode(kMethodLZH, long_text), 300000,
       test::ByteSum(Bytes(long_text.begin(), long_text.begin() + 300000)), kSizeMismatch},
      {"LZH5, stored size 0 claiming 2 GB", kMethodLZH5, {}, INT32_MAX, 0, kEnded},
      {"LZH5, 350,000 bytes cut 3,000 bytes early", kMethodLZH5,
       cut(test::Encode(kMethodLZH5, long_text), 3000), 350000, test::ByteSum(long_text), kEnded},
      {"LZH5, whole data claiming 2 GB", kMethodLZH5, test::Encode(kMethodLZH5, long_text),
       INT32_MAX, test::ByteSum(long_text), kEnded},
      // The missing part would decode from zero bits as NUL literals, which leave the sum.
      {"LZH5, a short stream claiming 250,000 bytes more", kMethodLZH5, lh5_short,
       size_of(short_text) + 250000, test::ByteSum(short_text), kEnded},
      {"LZH5, a short stream claiming 262,000 bytes more", kMethodLZH5, lh5_short,
       size_of(short_text) + 262000, test::ByteSum(short_text), kEnded},
      {"LZH5, data left after the size", kMethodLZH5, test::Encode(kMethodLZH5, long_text), 300000,
       test::ByteSum(Bytes(long_text.begin(), long_text.begin() + 300000)), kSizeMismatch},
      {"LZH5, stored data for an empty entry", kMethodLZH5, lh5_short, 0, 0, kSizeMismatch},
  };
  for (const auto& c : cases) {
    TParcel parcel;
    TMemoryStream source(c.stored);
    TMemoryStream dest;
    std::string error;
    try {
      parcel.ExpandEntry(dest, source, static_cast<int32_t>(c.stored.size()), c.expanded_size,
                         static_cast<int32_t>(c.checksum), c.method, kMethodIds[c.method], 0);
    } catch (const Exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error ? c.error : "") << c.what;
    EXPECT_LT(dest.Bytes().size(), std::size_t{1} << 20) << c.what;
  }
  // For a locked entry a stream that runs on past its data is what a wrong key makes of it.
  TParcel locked;
  locked.Key = 5;
  TMemoryStream source(test::RandomBytes(58, 3));
  TMemoryStream dest;
  EXPECT_THROW(locked.ExpandEntry(dest, source, 58, INT32_MAX, 5, kMethodLZH, "LZH", 2),
               EInvalidKey);
}

// Every cut of a few streams of each method. Where the source ends before the stored size the
// entry claims, it is damage at every offset; where the entry claims the cut size, too.
TEST(ExpandEntry, CutAtEveryByteIsDamage) {
  const Bytes text = test::ReadCorpus("text.txt");
  const std::vector<Bytes> inputs = {Bytes(text.begin(), text.begin() + 700),
                                     test::RandomBytes(300, 4),
                                     test::ToBytes("run") + Bytes(3000, 'r') + test::ToBytes("end"),
                                     TextEndingInALongRun(200, 70000)};
  for (const uint8_t method : {kMethodRunLength, kMethodLZH, kMethodLZH5}) {
    for (const Bytes& input : inputs) {
      const Bytes stored = test::Encode(method, input);
      const auto expanded = static_cast<int32_t>(input.size());
      const auto sum = static_cast<int32_t>(test::ByteSum(input));
      int refused_claims = 0;
      for (std::size_t n = 0; n < stored.size(); ++n) {
        SCOPED_TRACE(std::to_string(method) + " " + std::to_string(input.size()) + " cut at " +
                     std::to_string(n));
        const Bytes part(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(n));
        for (const bool claims_cut_size : {false, true}) {
          TParcel parcel;
          TMemoryStream source(part);
          TMemoryStream dest;
          const auto stored_size = static_cast<int32_t>(claims_cut_size ? n : stored.size());
          try {
            parcel.ExpandEntry(dest, source, stored_size, expanded, sum, method, kMethodIds[method],
                               0);
            ADD_FAILURE() << "passed, claiming the cut size: " << claims_cut_size;
          } catch (const EStoredDataEnded&) {
            refused_claims += claims_cut_size;
          } catch (const Exception& e) {  // a cut length table, or a sum that tells
            EXPECT_TRUE(claims_cut_size) << e.what();
            ++refused_claims;
          }
        }
      }
      // The last byte holds bits of the last code, so every cut consumes bits no encoder wrote.
      EXPECT_EQ(refused_claims, static_cast<int>(stored.size()))
          << int{method} << " " << input.size() << " " << stored.size();
    }
  }
}

}  // namespace
}  // namespace bootleaf
