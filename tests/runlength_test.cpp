// Method 1: the worked examples in both directions and round trips.
#include <gtest/gtest.h>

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
      {"41 94", "41 94"},                    // a lone marker at the end is one 0x94
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(test::ToHex(test::Decode(kMethodRunLength, FromHex(c.stored), 0)), c.plain)
        << c.stored;
}

TEST(RunLength, RoundTripsCorpusAndEdges) {
  std::vector<Bytes> inputs = {Bytes{}, Bytes{7}, Bytes(1000, 0x94), Bytes(70000, 0),
                               test::RandomBytes(50000, 5)};
  for (const auto& name : test::CorpusNames()) inputs.push_back(test::ReadCorpus(name));
  for (const Bytes& in : inputs) {
    const Bytes stored = test::Encode(kMethodRunLength, in);
    EXPECT_EQ(test::Decode(kMethodRunLength, stored, 0), in) << in.size();
  }
}

}  // namespace
}  // namespace bootleaf
