// Method 1: the worked examples in both directions and round trips.
#include <gtest/gtest.h>

#include "archive/exceptions.h"
#include "archive/frame.h"
#include "tests/test_util.h"

namespace bootleaf {
namespace {

using test::Bytes;
using test::FromHex;

struct RunLengthCase {
  const char* plain;
  const char* stored;
};

TEST(RunLength, EncoderExamples) {
  const RunLengthCase cases[] = {
      {"41 41 41 42", "41 94 03 42"},
      {"41 41 42", "41 41 42"},
      {"94", "94 00"},
      {"94 94", "94 00 94 00"},
      {"00 00 00", "00 94 03"},
      {"", ""},
      {"41 41 41 41 94 94 41", "41 94 04 94 00 94 00 41"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test::ToHex(test::Encode(kMethodRunLength, FromHex(c.plain))), c.stored) << c.plain;
}

TEST(RunLength, LongRunIsCutAt255) {
  EXPECT_EQ(test::ToHex(test::Encode(kMethodRunLength, Bytes(300, 0x41))), "41 94 FF 41 94 2D");
}

TEST(RunLength, DecoderExamples) {
  const RunLengthCase cases[] = {
      {"41 41 41 42", "41 94 03 42"},
      {"41 41 41 94 94", "41 94 03 94 03"},  // after a pair the previous byte is 0x94
      {"00 00 00 00", "94 05"},              // the previous byte starts at 0x00
      {"41 41", "41 94 FF"},                 // a run that passes the size is cut there
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto size = static_cast<int32_t>(FromHex(c.plain).size());
    EXPECT_EQ(test::ToHex(test::Decode(kMethodRunLength, FromHex(c.stored), size)), c.plain)
        << c.stored;
  }
}

// Every stored byte is part of a code, and the decoder stops at the entry's size: data that end
// before it, a marker whose count is missing, and data left after it are damage. Unchecked, a
// lone marker at the end still reads its count as 0.
TEST(RunLength, DataMustEndWhereTheSizeIsReached) {
  const struct {
    const char* stored;
    int32_t size;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {"41 94 03 42", 3, "Expanded size"},      // 42 is left over
      {"41 94 03 42", 5, "Stored data ended"},  // one byte short
      {"41 94", 2, "Stored data ended"},        // the marker's count is missing
      {"41 94", 1, "Expanded size"},            // the marker is left over
      {"41", 0, "Expanded size"},               // stored data for an empty entry
      {"", 1, "Stored data ended"},
      {"41 94 03 42", 4, nullptr},
  };
  for (const auto& c : cases) {
    std::string error;
    try {
      test::Decode(kMethodRunLength, FromHex(c.stored), c.size);
    } catch (const Exception& e) {
      error = e.what();
    }
    if (c.error == nullptr) {
      EXPECT_EQ(error, "") << c.stored << " as " << c.size;
    } else {
      EXPECT_TRUE(error.starts_with(c.error)) << c.stored << " as " << c.size << ": " << error;
    }
  }
  TMemoryStream source(FromHex("41 94"));
  TMemoryStream dest;
  TFrame::Setup setup;
  setup.source_size = 2;
  setup.output_allowance = INT32_MAX;
  TFrame frame(dest, source, setup);
  RunLengthDecode(frame, 100);
  frame.Finish();
  EXPECT_EQ(test::ToHex(dest.Bytes()), "41 94");
}

// A 1-byte entry whose data claim a run of 127 MB makes its 1 byte and no more.
TEST(RunLength, OutputStopsAtTheSize) {
  Bytes stored = {0x41};
  for (int i = 0; i < 500000; ++i) stored.insert(stored.end(), {0x94, 0xFF});
  TMemoryStream source(stored);
  TMemoryStream dest;
  TFrame::Setup setup;
  setup.source_size = static_cast<int32_t>(stored.size());
  setup.output_allowance = INT32_MAX;
  setup.limit_past_end = true;
  TFrame frame(dest, source, setup);
  EXPECT_THROW(RunLengthDecode(frame, 1), EEntrySizeMismatch);
  EXPECT_EQ(frame.OutputCount(), 1);
}

TEST(RunLength, RoundTripsCorpusAndEdges) {
  std::vector<Bytes> inputs = {Bytes{}, Bytes{7}, Bytes(1000, 0x94), Bytes(70000, 0),
                               test::RandomBytes(50000, 5)};
  for (const auto& name : test::CorpusNames()) inputs.push_back(test::ReadCorpus(name));
  for (const Bytes& in : inputs) {
    const Bytes stored = test::Encode(kMethodRunLength, in);
    EXPECT_EQ(test::Decode(kMethodRunLength, stored, static_cast<int32_t>(in.size())), in)
        << in.size();
  }
}

}  // namespace
}  // namespace bootleaf
