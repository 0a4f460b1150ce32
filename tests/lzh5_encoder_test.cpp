// The LZH5 encoder and block writer. Streams are checked three ways: exact bytes for tiny
// inputs, a bit-by-bit reference reader below (tokens, block layout, code limits), and the
// independent -lh5- decoders bsdtar and lhasa on the same streams wrapped as .lzh archives.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/frame.h"
#include "archive/lzh5/lzh5_block_writer.h"
#include "archive/lzh5/lzh5_tables.h"
#include "platform/heap.h"
#include "tests/test_util.h"

namespace bootleaf {
namespace {

using test::Bytes;

Bytes Compress(const Bytes& input, TParcel* parcel = nullptr) {
  return test::Encode(kMethodLZH5, input, parcel);
}

Bytes Repeat(const std::string& s, std::size_t times) {
  Bytes out;
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), s.begin(), s.end());
  return out;
}

Bytes Prefix(const Bytes& bytes, std::size_t n) { return Bytes(bytes.begin(), bytes.begin() + n); }

// ---- Reference reader: the -lh5- stream read one bit at a time ----------------------------

class TBitSource {
 public:
  explicit TBitSource(const Bytes& bytes) : bytes_(bytes) {}
  unsigned Bit() {
    const std::size_t byte = pos_ / 8;
    const unsigned v = byte < bytes_.size() ? (bytes_[byte] >> (7 - pos_ % 8)) & 1 : 0;
    ++pos_;
    return v;
  }
  unsigned Bits(int n) {
    unsigned v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | Bit();
    return v;
  }
  std::size_t Position() const { return pos_; }

 private:
  const Bytes& bytes_;
  std::size_t pos_ = 0;
};

// A canonical code from its lengths, decoded by counting (shorter codes first, symbols in order).
struct TCanonicalCode {
  int single = -1;  // the symbol of a single-symbol table, which takes no bits
  int count[17] = {};
  std::vector<int> symbols;

  static TCanonicalCode FromLengths(const std::vector<int>& lengths) {
    TCanonicalCode c;
    long kraft = 0;
    for (int len : lengths) {
      if (len > 16) throw std::runtime_error("code longer than 16 bits");
      if (len > 0) {
        ++c.count[len];
        kraft += 1L << (16 - len);
      }
    }
    if (kraft != 1L << 16) throw std::runtime_error("incomplete or over-full code");
    for (int len = 1; len <= 16; ++len)
      for (std::size_t s = 0; s < lengths.size(); ++s)
        if (lengths[s] == len) c.symbols.push_back(static_cast<int>(s));
    return c;
  }

  int Decode(TBitSource& in) const {
    if (single >= 0) return single;
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= 16; ++len) {
      code |= static_cast<int>(in.Bit());
      if (code - first < count[len]) return symbols[index + code - first];
      index += count[len];
      first = (first + count[len]) << 1;
      code <<= 1;
    }
    throw std::runtime_error("no such code");
  }
};

struct TToken {
  int length = 0;  // 0 for a literal
  int distance = 0;
  uint8_t literal = 0;
};

struct TBlockView {
  int size = 0;
  TCanonicalCode chars, positions;
  std::vector<int> char_lengths, position_lengths;
  std::string length_walk;  // the length-code symbols of the character lengths: "2:45 * 0 1:15"
  std::vector<TToken> tokens;
};

struct TParsedStream {
  std::vector<TBlockView> blocks;
  Bytes output;
  std::size_t bits = 0;  // bits read up to the last code
};

TCanonicalCode ReadAuxLengths(TBitSource& in, int alphabet, int count_bits, int special,
                              std::vector<int>& lengths) {
  lengths.assign(alphabet, 0);
  const int n = static_cast<int>(in.Bits(count_bits));
  if (n == 0) {
    TCanonicalCode c;
    c.single = static_cast<int>(in.Bits(count_bits));
    if (c.single >= alphabet) throw std::runtime_error("single symbol outside the alphabet");
    return c;
  }
  if (n > alphabet) throw std::runtime_error("count field past the alphabet");
  for (int i = 0; i < n;) {
    int len = static_cast<int>(in.Bits(3));
    if (len == 7)
      while (in.Bit() == 1) ++len;
    lengths[i++] = len;
    if (i == special) i += static_cast<int>(in.Bits(2));
  }
  return TCanonicalCode::FromLengths(lengths);
}

void ReadBlockHeader(TBitSource& in, TBlockView& block) {
  block.size = static_cast<int>(in.Bits(16));
  std::vector<int> length_code_lengths;
  const TCanonicalCode length_code = ReadAuxLengths(in, 19, 5, 3, length_code_lengths);
  block.char_lengths.assign(510, 0);
  const int n = static_cast<int>(in.Bits(9));
  if (n == 0) {
    block.chars.single = static_cast<int>(in.Bits(9));
  } else {
    if (n > 510) throw std::runtime_error("count field past the alphabet");
    std::string walk;
    int i = 0;
    while (i < n) {
      const int c = length_code.Decode(in);
      if (!walk.empty()) walk += ' ';
      if (c == 0) {
        walk += "0";
        ++i;
      } else if (c == 1) {
        const int extra = static_cast<int>(in.Bits(4));
        walk += "1:" + std::to_string(extra);
        i += extra + 3;
      } else if (c == 2) {
        const int extra = static_cast<int>(in.Bits(9));
        walk += "2:" + std::to_string(extra);
        i += extra + 20;
      } else {
        walk += "*";
        block.char_lengths.at(i++) = c - 2;
      }
    }
    if (i > 510) throw std::runtime_error("zero run past the alphabet");
    block.length_walk = walk;
    block.chars = TCanonicalCode::FromLengths(block.char_lengths);
  }
  block.positions = ReadAuxLengths(in, 14, 4, -1, block.position_lengths);
}

// Reads the stream to expected_size bytes, as the decoder of method 4 does.
TParsedStream ParseStream(const Bytes& stream, std::size_t expected_size) {
  TParsedStream parsed;
  TBitSource in(stream);
  int left = 0;
  while (parsed.output.size() < expected_size) {
    if (left == 0) {
      parsed.blocks.emplace_back();
      ReadBlockHeader(in, parsed.blocks.back());
      left = parsed.blocks.back().size == 0 ? 65536 : parsed.blocks.back().size;
    }
    TBlockView& block = parsed.blocks.back();
    --left;
    const int c = block.chars.Decode(in);
    TToken token;
    if (c < 256) {
      token.literal = static_cast<uint8_t>(c);
      parsed.output.push_back(token.literal);
    } else {
      token.length = c - 253;
      const int p = block.positions.Decode(in);
      token.distance = (p == 0 ? 0 : (1 << (p - 1)) + static_cast<int>(in.Bits(p - 1))) + 1;
      for (int m = 0; m < token.length; ++m) {
        const std::ptrdiff_t from =
            static_cast<std::ptrdiff_t>(parsed.output.size()) - token.distance;
        parsed.output.push_back(from < 0 ? 0x20 : parsed.output[from]);
      }
    }
    block.tokens.push_back(token);
  }
  if (left != 0) throw std::runtime_error("last block holds more codes than needed");
  parsed.bits = in.Position();
  return parsed;
}

// The stream decodes to input, ends with the byte that holds its last code bit, and pads that
// byte with zero bits.
TParsedStream ExpectDecodesTo(const Bytes& stream, const Bytes& input) {
  TParsedStream parsed = ParseStream(stream, input.size());
  EXPECT_EQ(parsed.output, input);
  EXPECT_EQ(stream.size(), (parsed.bits + 7) / 8);
  if (parsed.bits % 8 != 0 && !stream.empty()) {
    EXPECT_EQ(stream.back() & ((1u << (8 - parsed.bits % 8)) - 1), 0u) << "padding bits";
  }
  return parsed;
}

std::string Render(const std::vector<TToken>& tokens) {
  std::string s;
  for (const TToken& t : tokens) {
    if (t.length == 0) {
      s += static_cast<char>(t.literal);
    } else {
      s += '<';
      s += std::to_string(t.length);
      s += ',';
      s += std::to_string(t.distance);
      s += '>';
    }
  }
  return s;
}

std::vector<TToken> AllTokens(const TParsedStream& parsed) {
  std::vector<TToken> all;
  for (const TBlockView& b : parsed.blocks) all.insert(all.end(), b.tokens.begin(), b.tokens.end());
  return all;
}

// ---- Exact streams ---------------------------------------------------------------------------

TEST(LZH5EncoderTest, TinyInputsGiveExactStreams) {
  struct Case {
    const char* input;
    const char* stream;
  };
  const Case cases[] = {
      // "A": one block with single-symbol tables, 52 header bits and 7 closing zero bits:
      // 16 bits size 1 (00 01); length code: count 0, symbol 0 (10 zero bits); character code:
      // count 0 (9 zero bits), symbol 65 = 001000001; position code: count 0, symbol 0 (8 zero
      // bits). Bits 32..39 are 000 00100 (04), bits 40..47 0001 0000 (10), then 00: 7 bytes, of
      // which the last holds the 4 remaining header bits and 4 of the closing zeros.
      {"A", "00 01 00 00 04 10 00"},
      // "AB": lengths 1 and 1, codes 0 and 1. Size 2 (16 bits); length code (symbols 2 and 3,
      // length 1 each): count 4 = 00100, lengths 000 000 001, the 2-bit zero count 00 after
      // the third, 001; character lengths: count 67 = 001000011, symbol 2 (0) with run 65 - 20
      // = 000101101, symbol 3 (1) twice; position code count 0 and symbol 0 (8 zero bits);
      // the codes 0 and 1. 66 bits, then zero bits to the ninth byte.
      {"AB", "00 02 20 04 24 30 B7 00 40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const Bytes stream = Compress(test::ToBytes(c.input));
    EXPECT_EQ(test::ToHex(stream), c.stream);
    ExpectDecodesTo(stream, test::ToBytes(c.input));
  }
}

TEST(LZH5EncoderTest, EmptyInputWritesNothingAndReleasesTheTables) {
  const std::size_t held = HeapBytesInUse();
  EXPECT_TRUE(Compress({}).empty());
  EXPECT_EQ(HeapBytesInUse(), held);
}

// ---- Match choice ---------------------------------------------------------------------------

TEST(LZH5EncoderTest, ChoosesLiteralsAndMatchesByTheLazyRule) {
  struct Case {
    const char* name;
    Bytes input;
    std::string tokens;
  };
  const Case cases[] = {
      {"a 2-byte repeat stays literal", test::ToBytes("ab1ab"), "ab1ab"},
      {"a 3-byte repeat is a match", test::ToBytes("abc1abc"), "abc1<3,4>"},
      // At the second "abc" the next position offers "bcdefg": 'a' goes out as a literal.
      {"a longer match one step later wins", test::ToBytes("abc1bcdefg2abcdefg"),
       "abc1bcdefg2a<6,8>"},
      {"an equal match one step later does not", test::ToBytes("abc1bcd2abcd"), "abc1bcd2<3,8>d"},
      // The window past the end reads as spaces, so "abcd " would match 5 bytes.
      {"a match stops at the end of the input", test::ToBytes("abcd XYZabcd"), "abcd XYZ<4,8>"},
      {"a run longer than 256 is a literal and matches of distance 1", Repeat("z", 1000),
       "z<256,1><256,1><256,1><231,1>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TParsedStream parsed = ExpectDecodesTo(Compress(c.input), c.input);
    EXPECT_EQ(Render(AllTokens(parsed)), c.tokens);
  }
}

// ---- Blocks and code-length tables -------------------------------------------------------

TEST(LZH5EncoderTest, CharacterLengthsAreSentWithZeroRuns) {
  struct Case {
    const char* input;
    const char* walk;
  };
  const Case cases[] = {
      // 65 zeros (2 with 45), 'A', 19 zeros (a single 0, then 1 with 15), 'U'.
      {"AU", "2:45 * 0 1:15 *"},
      // Zero runs of 1 (C), 3 (E..G) and 17 (I..Y) between the used bytes.
      {"ABDHZ", "2:45 * * 0 * 1:0 * 1:14 *"},
      // Runs of 2 and 18.
      {"ADW", "2:45 * 0 0 * 1:15 *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const TParsedStream parsed =
        ExpectDecodesTo(Compress(test::ToBytes(c.input)), test::ToBytes(c.input));
    ASSERT_EQ(parsed.blocks.size(), 1u);
    EXPECT_EQ(parsed.blocks[0].length_walk, c.walk);
  }
}

TEST(LZH5EncoderTest, BlocksStartAtTheFirstGroupPast16360Bytes) {
  const Bytes input = Prefix(test::ReadCorpus("text.txt"), 300000);
  const TParsedStream parsed = ExpectDecodesTo(Compress(input), input);
  ASSERT_GT(parsed.blocks.size(), 3u);
  for (std::size_t i = 0; i < parsed.blocks.size(); ++i) {
    SCOPED_TRACE("block " + std::to_string(i));
    const TBlockView& b = parsed.blocks[i];
    EXPECT_EQ(b.size, static_cast<int>(b.tokens.size()));
    for (int len : b.char_lengths) EXPECT_LE(len, 16);
    if (i + 1 == parsed.blocks.size()) continue;
    // The buffered form: a flag byte per group of eight, 1 byte per literal, 3 per match.
    ASSERT_EQ(b.tokens.size() % 8, 0u);
    std::size_t bytes = 0, before_last_group = 0;
    for (std::size_t k = 0; k < b.tokens.size(); ++k) {
      if (k % 8 == 0) {
        before_last_group = bytes;
        ++bytes;
      }
      bytes += b.tokens[k].length == 0 ? 1 : 3;
    }
    EXPECT_GE(bytes, lzh5::kBlockTrigger);
    EXPECT_LT(before_last_group, lzh5::kBlockTrigger);
  }
}

// 1 literal and 5,239 matches fill the first block (655 groups, 16,373 bytes); 100 further
// matches of 256 make a second block of the single symbol 509 at the single position 0, whose
// codes take no bits at all.
Bytes ZeroRunOfTwoBlocks() { return Bytes(1 + (5239 + 100) * 256, 0); }

TEST(LZH5EncoderTest, BlockOfOneMatchSymbolCostsOnlyItsHeader) {
  const Bytes input = ZeroRunOfTwoBlocks();
  const Bytes stream = Compress(input);
  const TParsedStream parsed = ExpectDecodesTo(stream, input);
  ASSERT_EQ(parsed.blocks.size(), 2u);
  EXPECT_EQ(parsed.blocks[0].size, 5240);
  EXPECT_EQ(parsed.blocks[0].positions.single, 0);
  EXPECT_EQ(parsed.blocks[1].size, 100);
  EXPECT_EQ(parsed.blocks[1].chars.single, 509);
  EXPECT_EQ(parsed.blocks[1].positions.single, 0);
}

// ---- Huffman codes and table writers, through the block writer's own steps -------------------

class BlockWriterTest : public ::testing::Test {
 protected:
  BlockWriterTest() : frame_(dest_, source_, FrameSetup()), writer_(frame_, set_) {
    lzh5::AllocateLZH5Tables(set_, true);
  }

  static TFrame::Setup FrameSetup() {
    TFrame::Setup s;
    s.direction = TParcelProcessMode::Compress;
    s.output_allowance = 1 << 20;
    return s;
  }

  // Everything written so far, as '0' and '1', after the closing zero bits.
  std::string WrittenBits() {
    lzh5::EmitBits(writer_, 7, 0);
    frame_.Finish();
    std::string bits;
    for (uint8_t b : dest_.Bytes())
      for (int i = 7; i >= 0; --i) bits += ((b >> i) & 1) ? '1' : '0';
    return bits;
  }

  void ExpectBits(const std::string& expected) {
    std::string want;
    for (char c : expected)
      if (c != ' ') want += c;
    const std::string bits = WrittenBits();
    ASSERT_GE(bits.size(), want.size());
    EXPECT_EQ(bits.substr(0, want.size()), want);
    EXPECT_EQ(bits.find('1', want.size()), std::string::npos) << "only zero bits follow";
    EXPECT_LT(bits.size(), want.size() + 8);
  }

  TMemoryStream source_, dest_;
  TFrame frame_;
  lzh5::TLZH5WorkingSet set_;
  lzh5::TLZH5BlockWriter writer_;
};

TEST_F(BlockWriterTest, MakeTreeBreaksTiesByHeapOrder) {
  struct Case {
    const char* name;
    std::vector<uint16_t> freq;
    unsigned root;
    std::vector<int> lengths;
    std::vector<int> codes;
  };
  const Case cases[] = {
      // The heap gives up 0, 4, 1, 3, 2 in this order; the tree has three leaves at depth 2
      // and two at depth 3, and the first two of the list (0, 4) get length 3.
      {"five equal", {1, 1, 1, 1, 1}, 8, {3, 2, 2, 2, 3}, {0xC000, 0x0000, 0x4000, 0x8000, 0xE000}},
      // Of the children 1 and 2 (both 1) the left one is taken, and the new node (weight 2)
      // stays above the symbol 3 of equal weight: 0+1, then 2 + that node, then 3 + the rest.
      {"left child and parent stay on ties",
       {1, 1, 1, 2},
       6,
       {3, 3, 2, 1},
       {0xC000, 0xE000, 0x8000, 0x0000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.freq.size());
    std::vector<uint16_t> freq(c.freq);
    freq.resize(2 * n);
    std::vector<uint8_t> lengths(n);
    std::vector<uint16_t> codes(n);
    EXPECT_EQ(lzh5::MakeTree(writer_, n, freq.data(), lengths.data(), codes.data()), c.root);
    EXPECT_EQ(std::vector<int>(lengths.begin(), lengths.end()), c.lengths);
    EXPECT_EQ(std::vector<int>(codes.begin(), codes.end()), c.codes);
    unsigned total = 0;
    for (uint16_t f : c.freq) total += f;
    EXPECT_EQ(freq[c.root], total);  // the root's weight
  }
}

TEST_F(BlockWriterTest, MakeTreeLimitsCodesTo16Bits) {
  // Fibonacci frequencies give a tree 18 deep: 1..17 once and two leaves at 18. Counted at 16,
  // they over-fill the code by 2; two splits of the longest short codes (15, then 14) fix it,
  // so the lengths are 13..1 for the 13 most frequent, 15 twice and 16 four times.
  uint16_t freq[38] = {};
  uint16_t a = 1, b = 1;
  for (int i = 0; i < 19; ++i) {
    freq[i] = a;
    const uint16_t next = static_cast<uint16_t>(a + b);
    a = b;
    b = next;
  }
  uint8_t lengths[19];
  uint16_t codes[19];
  EXPECT_GE(lzh5::MakeTree(writer_, 19, freq, lengths, codes), 19u);
  const std::vector<int> got(lengths, lengths + 19);
  EXPECT_EQ(got,
            (std::vector<int>{16, 16, 16, 16, 15, 15, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
  EXPECT_NO_THROW(TCanonicalCode::FromLengths(got));  // complete, nothing over 16
  // Canonical and left-aligned: the 15-bit codes follow the 13-bit one, the 16-bit ones last.
  EXPECT_EQ(codes[18], 0x0000);
  EXPECT_EQ(codes[6], 0xFFF0);
  EXPECT_EQ(codes[4], 0xFFF8);
  EXPECT_EQ(codes[0], 0xFFFC);
  EXPECT_EQ(codes[3], 0xFFFF);
}

TEST_F(BlockWriterTest, MakeTreeOfOneOrNoSymbol) {
  uint16_t freq[28] = {};
  uint8_t lengths[14];
  uint16_t codes[14] = {};
  EXPECT_EQ(lzh5::MakeTree(writer_, 14, freq, lengths, codes), 0u);
  freq[9] = 7;
  codes[9] = 0x1234;
  EXPECT_EQ(lzh5::MakeTree(writer_, 14, freq, lengths, codes), 9u);
  EXPECT_EQ(codes[9], 0);  // sent as a single-symbol table, it writes no bits
  for (uint8_t len : lengths) EXPECT_EQ(len, 0);
}

TEST_F(BlockWriterTest, AuxLengthTablesUseTheShortAndTheLongForm) {
  struct Case {
    const char* name;
    int alphabet, count_bits, special;
    std::vector<uint8_t> lengths;
    const char* bits;
  };
  const Case cases[] = {
      {"count 3: zero count after the third length covers entries 3..5",
       19,
       5,
       3,
       {2, 2, 1},
       "00011 010 010 001 11"},
      {"zero count 0 is written too", 19, 5, 3, {1, 2, 3, 3}, "00100 001 010 011 00 011"},
      {"count 2: no zero count", 19, 5, 3, {1, 1}, "00010 001 001"},
      {"lengths 7 and 16; two zeros skipped",
       19,
       5,
       3,
       {16, 0, 0, 0, 0, 7},
       "00110 1111111111110 000 000 10 1110"},
      {"position table: 7 and more as 111, ones, a zero; no zero count",
       14,
       4,
       -1,
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 13},
       "1110 001 010 011 100 101 110 1110 11110 111110 1111110 11111110 111111110 000 "
       "1111111110"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dest_.Bytes().clear();
    dest_.SetPosition(0);
    set_.PendingByte = 0;
    set_.PendingBitCount = 8;
    std::fill(std::begin(set_.AuxLengths), std::end(set_.AuxLengths), uint8_t{0});
    std::copy(c.lengths.begin(), c.lengths.end(), set_.AuxLengths);
    lzh5::WriteAuxLengths(writer_, c.alphabet, c.count_bits, c.special);
    ExpectBits(c.bits);
  }
}

// ---- The frame around the encoder ----------------------------------------------------------

struct TStopResult {
  Bytes stream;
  int32_t checksum = 0;
  int progress_calls = 0;
};

// Compresses input through ProcessStream; the progress handler asks to stop on call stop_at
// (never when 0).
TStopResult CompressWithStop(const Bytes& input, int stop_at) {
  TParcel parcel;
  TStopResult result;
  parcel.OnShowProgress = [&](int32_t& percentage) {
    if (++result.progress_calls == stop_at) percentage = -1;
  };
  TMemoryStream source(input), dest;
  parcel.ProcessStream(dest, source, static_cast<int32_t>(input.size()), 0, kMethodLZH5,
                       result.checksum, TParcelProcessMode::Compress, false);
  result.stream = dest.Bytes();
  return result;
}

TEST(LZH5EncoderTest, FetchesAndStopRequestsFollowTheWindow) {
  // The first fill makes exactly 8,192 reads; a slide comes after 7,936 positions and then
  // every 8,192, and reads 8,192 bytes. After a stop the frame keeps delivering the fetched
  // chunk: those bytes count in the checksum but are no data. So a stop on the first fetch
  // leaves 8,191 bytes summed and nothing written, and a stop at a slide codes the bytes
  // before it completely.
  struct Case {
    std::size_t size;
    int stop_at;
    std::size_t coded;   // bytes the stream decodes to
    std::size_t summed;  // bytes in the input checksum
    int progress_calls;
  };
  const Case cases[] = {
      {5000, 0, 5000, 5000, 1},    {8192, 0, 8192, 8192, 1},  {8193, 0, 8193, 8193, 2},
      {9000, 1, 0, 8191, 1},       {20000, 2, 8192, 8192, 2}, {30000, 3, 16384, 16384, 3},
      {30000, 0, 30000, 30000, 4},
  };
  const Bytes text = test::ReadCorpus("text.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, stop at call " + std::to_string(c.stop_at));
    const Bytes input = Prefix(text, c.size);
    const TStopResult r = CompressWithStop(input, c.stop_at);
    EXPECT_EQ(r.progress_calls, c.progress_calls);
    EXPECT_EQ(static_cast<uint32_t>(r.checksum), test::ByteSum(Prefix(input, c.summed)));
    if (c.coded == 0)
      EXPECT_TRUE(r.stream.empty());
    else
      ExpectDecodesTo(r.stream, Prefix(input, c.coded));
  }
}

TEST(LZH5EncoderTest, RaisesUnableToCompressWhenTheAllowanceIsUsedUp) {
  struct Case {
    const char* name;
    Bytes input;
    int32_t margin;
    bool raises;
  };
  const Bytes text = Prefix(test::ReadCorpus("text.txt"), 40000);
  const Case cases[] = {
      {"random bytes grow", test::RandomBytes(40000, 7), 0, true},
      {"text shrinks", text, 0, false},
      {"text with a margin it cannot meet", text, 39000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t held = HeapBytesInUse();
    TParcel parcel;
    parcel.CompressionMargin = c.margin;
    if (c.raises) {
      try {
        Compress(c.input, &parcel);
        ADD_FAILURE() << "no EUnableToCompress";
      } catch (const EUnableToCompress& e) {
        EXPECT_STREQ(e.what(), "Could not compress data");
      }
    } else {
      ExpectDecodesTo(Compress(c.input, &parcel), c.input);
    }
    EXPECT_EQ(HeapBytesInUse(), held) << "working set released";
  }
}

// The allowance counts every byte, the last partial one included: a stream of n bytes fits an
// allowance of n and fails one byte short, wherever n falls in the frame's buffer.
TEST(LZH5EncoderTest, AllowanceOfTheStreamsOwnSizeIsEnough) {
  const Bytes text = test::ReadCorpus("text.txt");
  const Bytes inputs[] = {Prefix(text, 40000), Prefix(text, 300000), test::RandomBytes(30000, 5),
                          Repeat("ab", 100000)};
  for (const Bytes& input : inputs) {
    const auto size = static_cast<int32_t>(input.size());
    const Bytes full = Compress(input);
    const auto n = static_cast<int32_t>(full.size());
    SCOPED_TRACE(std::to_string(input.size()) + " bytes in, " + std::to_string(n) + " out");
    TParcel fits;
    fits.CompressionMargin = size - n;
    EXPECT_EQ(Compress(input, &fits), full);
    TParcel short_by_one;
    short_by_one.CompressionMargin = size - n + 1;
    EXPECT_THROW(Compress(input, &short_by_one), EUnableToCompress);
  }
}

// ---- Round trips -------------------------------------------------------------------------

struct TNamedInput {
  std::string name;
  Bytes bytes;
};

// Inputs around the window's edges, runs and matches that span the slides, and the corpus.
std::vector<TNamedInput> MakeSharedInputs() {
  const Bytes text = test::ReadCorpus("text.txt");
  Bytes repeated;  // one random 3,000-byte block again and again: matches cross every slide
  const Bytes block = test::RandomBytes(3000, 11);
  for (int i = 0; i < 14; ++i) repeated.insert(repeated.end(), block.begin(), block.end());
  Bytes mixed = Prefix(text, 20000);
  mixed.insert(mixed.end(), 70000, 0x20);
  mixed.insert(mixed.end(), text.begin() + 20000, text.begin() + 60000);
  std::vector<TNamedInput> inputs = {
      {"one byte", {0xFF}},
      {"AU", test::ToBytes("AU")},
      {"AB", test::ToBytes("AB")},
      {"lazy", test::ToBytes("abc1bcdefg2abcdefg")},
      {"8192 bytes", Prefix(text, 8192)},
      {"8193 bytes", Prefix(text, 8193)},
      {"ends where the second slide comes", Prefix(text, 8192 + 7936)},
      {"the second slide finds the end", Prefix(text, 2 * 8192)},
      {"one byte for the third slide", Prefix(text, 3 * 8192 + 1)},
      {"random block repeated", repeated},
      {"spaces between text", mixed},
      {"random", test::RandomBytes(50000, 3)},
      {"zero run of two blocks", ZeroRunOfTwoBlocks()},
  };
  for (const std::string& name : test::CorpusNames())
    inputs.push_back({name, test::ReadCorpus(name)});
  return inputs;
}

// The shared inputs with their streams, compressed once per test program.
struct TSharedInput : TNamedInput {
  Bytes stream;
};

const std::vector<TSharedInput>& SharedInputs() {
  static const std::vector<TSharedInput> shared = [] {
    std::vector<TSharedInput> out;
    for (TNamedInput& in : MakeSharedInputs()) {
      Bytes stream = Compress(in.bytes);
      out.push_back({std::move(in), std::move(stream)});
    }
    return out;
  }();
  return shared;
}

// ---- A model of the match finder ----------------------------------------------------------
//
// The dictionary tree again, with explicit child maps instead of hash chains and node numbers,
// so that the lookups, splits, removals and the lazily passed positions are checked against a
// second construction. It yields the codes the encoder must choose; the stream must carry
// exactly those.

class TModelMatchFinder {
 public:
  explicit TModelMatchFinder(const Bytes& input) : input_(input), text_(16640, 0) {
    for (int c = 0; c < 256; ++c) roots_[c].kind = kRoot;
    for (int i = 0; i < 8192; ++i) leaves_[i].kind = kLeaf;
  }

  std::vector<TToken> Run() {
    for (unsigned i = 8448; i < 16640; ++i) {
      if (next_ < input_.size()) {
        text_[i] = input_[next_++];
        ++bytes_ahead_;
      } else {
        text_[i] = 0x20;
      }
    }
    if (bytes_ahead_ == 0) return tokens_;
    Insert();
    while (bytes_ahead_ > 0) {
      const int last_len = best_len_;
      const unsigned last_pos = best_pos_;
      Advance();
      best_len_ = std::min(best_len_, bytes_ahead_);
      if (best_len_ > last_len || last_len < 3) {
        tokens_.push_back({0, 0, text_[pos_ - 1]});
      } else {
        tokens_.push_back({last_len, static_cast<int>((pos_ - 1 - last_pos) & 8191), 0});
        if (tokens_.back().distance == 0) tokens_.back().distance = 8192;
        for (int i = 1; i < last_len; ++i) Advance();
        best_len_ = std::min(best_len_, bytes_ahead_);
      }
    }
    return tokens_;
  }

 private:
  enum Kind { kInner, kRoot, kLeaf };
  static constexpr unsigned kFlag = 0x8000;
  struct Node {
    Kind kind = kInner;
    int level = 1;          // inner nodes; roots 1
    unsigned position = 0;  // inner nodes: a recent position, kFlag while not passed upwards
    Node* parent = nullptr;
    std::map<int, Node*> children;
    Node* replaced_by = nullptr;  // leaves replaced by a newer equal string
  };

  Node* Leaf(unsigned p) { return &leaves_[p - 8192]; }
  unsigned LeafPos(const Node* n) const { return static_cast<unsigned>(n - leaves_) + 8192; }
  unsigned Below(unsigned p) const { return p >= pos_ ? p - 8192 : p; }

  void Replace(Node* old, Node* now) {  // now takes old's place under old's parent
    for (auto& [c, child] : old->parent->children)
      if (child == old) child = now;
    now->parent = old->parent;
  }
  void Add(Node* q, int c, Node* r) {
    ASSERT_EQ(q->children.count(c), 0u);
    q->children[c] = r;
    r->parent = q;
  }
  Node* Child(Node* q, int c) {
    auto it = q->children.find(c);
    return it == q->children.end() ? nullptr : it->second;
  }

  void Advance() {
    --bytes_ahead_;
    if (++pos_ == 16384) {
      std::copy(text_.begin() + 8192, text_.end(), text_.begin());
      unsigned i = 8448;
      while (i < 16640 && next_ < input_.size()) text_[i++] = input_[next_++];
      if (i < 16640) text_[i] = 0;  // what the frame returns at the end
      bytes_ahead_ += static_cast<int>(i - 8448);
      pos_ = 8192;
    }
    Delete();
    Insert();
  }

  void Split(Node* old) {
    inner_.push_back(std::make_unique<Node>());
    Node* n = inner_.back().get();
    Replace(old, n);
    n->level = best_len_;
    n->position = pos_;
    old->parent = nullptr;
    Add(n, text_[best_pos_ + best_len_], old);
    Add(n, text_[pos_ + best_len_], Leaf(pos_));
  }

  void Insert() {
    const uint8_t* key = text_.data() + pos_;
    Node* q;
    Node* r;
    if (best_len_ >= 4) {
      --best_len_;
      r = Leaf((best_pos_ + 1) | 8192);
      while (r->parent == nullptr) r = r->replaced_by;
      q = r->parent;
      while (q->level >= best_len_) {
        r = q;
        q = q->parent;
      }
      Node* t = q;
      while (t->kind == kInner && (t->position & kFlag)) {
        t->position = pos_;
        t = t->parent;
      }
      if (t->kind == kInner) t->position = pos_ | kFlag;
    } else {
      q = &roots_[key[0]];
      r = Child(q, key[1]);
      if (r == nullptr) {
        Add(q, key[1], Leaf(pos_));
        best_len_ = 1;
        return;
      }
      best_len_ = 2;
    }
    for (;;) {
      int limit;
      if (r->kind == kLeaf) {
        limit = 256;
        best_pos_ = Below(LeafPos(r));
      } else {
        limit = r->level;
        best_pos_ = Below(r->position & ~kFlag);
      }
      for (; best_len_ < limit; ++best_len_) {
        if (key[best_len_] != text_[best_pos_ + best_len_]) {
          Split(r);
          return;
        }
      }
      if (best_len_ == 256) break;
      r->position = pos_;
      q = r;
      r = Child(q, key[best_len_]);
      if (r == nullptr) {
        Add(q, key[best_len_], Leaf(pos_));
        return;
      }
      ++best_len_;
    }
    Replace(r, Leaf(pos_));
    r->parent = nullptr;
    r->replaced_by = Leaf(pos_);
  }

  void Delete() {
    Node* leaf = Leaf(pos_);
    if (leaf->parent == nullptr) return;
    Node* r = leaf->parent;
    for (auto it = r->children.begin(); it != r->children.end(); ++it) {
      if (it->second == leaf) {
        r->children.erase(it);
        break;
      }
    }
    leaf->parent = nullptr;
    if (r->kind == kRoot || r->children.size() > 1) return;
    const unsigned t = Below(r->position & ~kFlag);
    unsigned s = t;
    Node* q = r->parent;
    while (q->kind == kInner && (q->position & kFlag)) {
      s = std::max(s, Below(q->position & ~kFlag));
      q->position = s | 8192;
      q = q->parent;
    }
    if (q->kind == kInner) {
      s = std::max(s, Below(q->position));
      q->position = s | 8192 | kFlag;
    }
    // The one child left is found through the byte of the string at r's position.
    Node* child = Child(r, text_[t + r->level]);
    ASSERT_NE(child, nullptr) << "remaining child not found at position " << pos_;
    Replace(r, child);
    r->parent = nullptr;
    r->children.clear();
  }

  const Bytes& input_;
  std::size_t next_ = 0;
  std::vector<uint8_t> text_;
  Node roots_[256];
  Node leaves_[8192];
  std::vector<std::unique_ptr<Node>> inner_;  // never reused: numbers are not observable
  std::vector<TToken> tokens_;
  unsigned pos_ = 8448;
  int best_len_ = 0;
  unsigned best_pos_ = 0;
  int bytes_ahead_ = 0;
};

bool SameTokens(const std::vector<TToken>& a, const std::vector<TToken>& b, std::size_t* at) {
  for (*at = 0; *at < std::min(a.size(), b.size()); ++*at) {
    const TToken& x = a[*at];
    const TToken& y = b[*at];
    if (x.length != y.length || x.distance != y.distance || x.literal != y.literal) return false;
  }
  return a.size() == b.size();
}

TEST(LZH5EncoderTest, ChoosesTheCodesOfTheModelMatchFinder) {
  for (const TSharedInput& in : SharedInputs()) {
    SCOPED_TRACE(in.name);
    // The corpus files in part: the model is slow, and 150,000 bytes pass 18 slides.
    const Bytes input = in.bytes.size() > 1000000 ? Prefix(in.bytes, 150000) : in.bytes;
    const Bytes& stream = input.size() == in.bytes.size() ? in.stream : Compress(input);
    const std::vector<TToken> want = TModelMatchFinder(input).Run();
    std::size_t at = 0;
    EXPECT_TRUE(SameTokens(AllTokens(ParseStream(stream, input.size())), want, &at))
        << "codes differ from code " << at << " on";
  }
}

TEST(LZH5EncoderTest, EdgeInputsAndCorpusDecodeWithTheReferenceReader) {
  for (const TSharedInput& in : SharedInputs()) {
    SCOPED_TRACE(in.name);
    const TParsedStream parsed = ExpectDecodesTo(in.stream, in.bytes);
    for (const TBlockView& b : parsed.blocks)
      for (int len : b.char_lengths) ASSERT_LE(len, 16);
  }
}

TEST(LZH5EncoderTest, SameInputGivesSameBytes) {
  for (const TSharedInput& in : SharedInputs()) {
    if (in.name != "winexe.bin") continue;
    EXPECT_TRUE(Compress(in.bytes) == in.stream);
  }
}

TEST(LZH5EncoderTest, RoundTripsThroughTheMethodDecoder) {
  for (const TSharedInput& in : SharedInputs()) {
    SCOPED_TRACE(in.name);
    const Bytes& stream = in.stream;
    int32_t checksum = 0;
    const Bytes out =
        test::Decode(kMethodLZH5, stream, static_cast<int32_t>(in.bytes.size()), &checksum);
    EXPECT_EQ(out, in.bytes);
    EXPECT_EQ(static_cast<uint32_t>(checksum), test::ByteSum(in.bytes));
  }
}

// ---- Other -lh5- decoders ------------------------------------------------------------------

uint16_t Crc16(const Bytes& bytes) {  // the CRC of the LHA format: polynomial 0xA001, reflected
  uint16_t crc = 0;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

void PutLE(Bytes& out, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A level-0 LHA archive of one -lh5- member "data.bin".
Bytes WrapAsLzh(const Bytes& stream, const Bytes& original) {
  const std::string name = "data.bin";
  Bytes h;
  for (char c : std::string("-lh5-")) h.push_back(static_cast<uint8_t>(c));
  PutLE(h, static_cast<uint32_t>(stream.size()), 4);
  PutLE(h, static_cast<uint32_t>(original.size()), 4);
  PutLE(h, 0, 2);                                    // time 00:00:00
  PutLE(h, ((2020 - 1980) << 9) | (1 << 5) | 1, 2);  // date 2020-01-01
  h.push_back(0x20);                                 // archive attribute
  h.push_back(0);                                    // header level 0
  h.push_back(static_cast<uint8_t>(name.size()));
  h.insert(h.end(), name.begin(), name.end());
  PutLE(h, Crc16(original), 2);
  uint8_t sum = 0;
  for (uint8_t b : h) sum = static_cast<uint8_t>(sum + b);
  Bytes archive{static_cast<uint8_t>(h.size()), sum};
  archive.insert(archive.end(), h.begin(), h.end());
  archive.insert(archive.end(), stream.begin(), stream.end());
  archive.push_back(0);  // end of archive
  return archive;
}

Bytes RunAndCapture(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  Bytes out;
  char buffer[65536];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.insert(out.end(), buffer, buffer + n);
  pclose(pipe);
  return out;
}

struct TExternalDecoder {
  const char* program;
  const char* arguments;  // before the archive path; the member goes to standard output
  // libarchive (3.6) refuses a block whose character code is a single symbol, which the format
  // allows and lhasa reads: such streams go to lhasa only.
  bool reads_single_symbol_character_codes;
};

bool HasSingleSymbolCharacterCode(const Bytes& stream, const Bytes& input) {
  for (const TBlockView& b : ParseStream(stream, input.size()).blocks)
    if (b.chars.single >= 0) return true;
  return false;
}

class ExternalDecoderTest : public ::testing::TestWithParam<TExternalDecoder> {};

TEST_P(ExternalDecoderTest, ExtractsOurStreams) {
  const TExternalDecoder& tool = GetParam();
  if (access(tool.program, X_OK) != 0)
    GTEST_SKIP() << tool.program << " is not installed (libarchive-tools / lhasa)";
  const std::vector<TSharedInput>& inputs = SharedInputs();
  const std::string path =
      ::testing::TempDir() + "lzh5_encoder_" + std::to_string(getpid()) + ".lzh";
  int extracted = 0;
  for (const TSharedInput& in : inputs) {
    SCOPED_TRACE(in.name);
    const Bytes& stream = in.stream;
    if (!tool.reads_single_symbol_character_codes && HasSingleSymbolCharacterCode(stream, in.bytes))
      continue;
    const Bytes archive = WrapAsLzh(stream, in.bytes);
    {
      std::ofstream file(path, std::ios::binary | std::ios::trunc);
      file.write(reinterpret_cast<const char*>(archive.data()),
                 static_cast<std::streamsize>(archive.size()));
    }
    const Bytes out = RunAndCapture(std::string(tool.program) + " " + tool.arguments + " '" + path +
                                    "' 2>/dev/null");
    EXPECT_TRUE(out == in.bytes) << "extracted " << out.size() << " bytes of " << in.bytes.size();
    ++extracted;
  }
  std::remove(path.c_str());
  EXPECT_GE(extracted, static_cast<int>(inputs.size()) - 2);
}

INSTANTIATE_TEST_SUITE_P(Tools, ExternalDecoderTest,
                         ::testing::Values(TExternalDecoder{"/usr/bin/bsdtar", "-xOf", false},
                                           TExternalDecoder{"/usr/bin/lhasa", "pq", true}),
                         [](const auto& info) {
                           return std::string(info.param.program).find("bsdtar") !=
                                          std::string::npos
                                      ? std::string("bsdtar")
                                      : std::string("lhasa");
                         });

}  // namespace
}  // namespace bootleaf
