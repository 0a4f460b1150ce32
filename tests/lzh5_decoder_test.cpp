// The LZH5 (-lh5-) decoder: golden archives of an independent encoder, hand-made streams for
// the edge cases and for damaged tables, and a plain reference decoder (the bit-at-a-time
// reading of the format) that the fast decoder must match in every output byte, in the
// exception, in the bytes fetched and in the progress events.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "archive/bit_reader.h"
#include "archive/exceptions.h"
#include "archive/frame.h"
#include "archive/lzh5/lzh5_tables.h"
#include "archive/lzh5/lzh5_wide_decoder.h"
#include "platform/heap.h"
#include "tests/test_util.h"

namespace bootleaf {
namespace {

using test::Bytes;
constexpr uint8_t kMethodLZH5 = 4;

// The block format's shapes: dictionary, position symbols, bits of the position count field.
struct TShape {
  const char* name;
  unsigned dict_bits, positions, count_bits;
  void (*expand)(TFrame&, int32_t);
  unsigned dict() const { return 1u << dict_bits; }
};
const TShape kLh5{"-lh5-", 13, 14, 4, ExpandLZH5};
const TShape kLh6{"-lh6-", 15, 16, 5, [](TFrame& f, int32_t n) { ExpandLH6(f, n); }};
const TShape kLh7{"-lh7-", 16, 17, 5, [](TFrame& f, int32_t n) { ExpandLH7(f, n); }};
const TShape kLhx{"-lhx-", 18, 19, 5, [](TFrame& f, int32_t n) { ExpandLHX(f, n); }};

// ---------------------------------------------------------------------------------------------
// The reference decoder. Bits come one at a time through the model reader, which takes bytes
// from the frame as the format's reader does; codes are decoded bit by bit
// from the canonical code (no lookup tables). The checks on damaged tables sit where the fast
// decoder has them: a count field above the alphabet or a single-symbol value outside it as
// soon as read, a length above 16 and a zero run past the 511 bytes of CharLengths once their
// bits are consumed, and a code that is not exactly complete when its lengths are all read.

class TPlainLZH5 {
 public:
  TPlainLZH5(TFrame& frame, const TShape& shape) : frame_(frame), shape_(shape) {}

  void Expand(int32_t expected) {
    bits_.Start();
    const unsigned mask = shape_.dict() - 1;
    std::vector<uint8_t> ring(shape_.dict(), 0x20);
    unsigned r = 0;
    int32_t produced = 0;
    while (produced < expected) {
      const unsigned c = DecodeChar();
      if (c <= 255) {
        ring[r] = static_cast<uint8_t>(c);
        r = (r + 1) & mask;
        frame_.WriteOutputByte(static_cast<uint8_t>(c));
        ++produced;
      } else {
        const unsigned length = c - 253;
        const unsigned source = (r - DecodePosition() - 1) & mask;
        // A last match that runs past the expected size is cut there.
        const unsigned kept =
            std::min<unsigned>(length, static_cast<unsigned>(expected - produced));
        produced += static_cast<int32_t>(kept);
        for (unsigned m = 0; m < kept; ++m) {
          const uint8_t b = ring[(source + m) & mask];
          ring[r] = b;
          r = (r + 1) & mask;
          frame_.WriteOutputByte(b);
        }
      }
    }
  }

 private:
  struct TCode {
    int single = -1;  // the one symbol of a code sent as count 0
    unsigned count[17] = {};
    std::vector<unsigned> sorted;  // symbols by length, then value
  };

  unsigned GetBit() { return bits_.Take(1); }
  unsigned GetBits(unsigned n) {
    unsigned v = 0;
    for (unsigned i = 0; i < n; ++i) v = v << 1 | GetBit();
    return v;
  }

  static TCode Build(const std::vector<uint8_t>& lengths) {
    TCode code;
    uint32_t sum = 0;
    for (uint8_t len : lengths) {
      if (len != 0) {
        ++code.count[len];
        sum += 1u << (16 - len);
      }
    }
    if (sum != 1u << 16) throw ELZHBadDecodeTable();
    for (unsigned len = 1; len <= 16; ++len) {
      for (unsigned s = 0; s < lengths.size(); ++s) {
        if (lengths[s] == len) code.sorted.push_back(s);
      }
    }
    return code;
  }
  unsigned Decode(const TCode& code) {
    if (code.single >= 0) return static_cast<unsigned>(code.single);
    unsigned value = 0, first = 0, index = 0;
    for (unsigned len = 1;; ++len) {
      value |= GetBit();
      if (value - first < code.count[len]) return code.sorted[index + value - first];
      index += code.count[len];
      first = (first + code.count[len]) << 1;
      value <<= 1;
    }
  }

  TCode ReadAuxLengths(unsigned alphabet, unsigned count_bits, int special) {
    TCode code;
    const unsigned n = GetBits(count_bits);
    if (n == 0) {
      const unsigned v = GetBits(count_bits);
      if (v >= alphabet) throw ELZHBadDecodeTable();
      code.single = static_cast<int>(v);
      return code;
    }
    if (n > alphabet) throw ELZHBadDecodeTable();
    std::vector<uint8_t> lengths(alphabet + 6, 0);
    unsigned i = 0;
    while (i < n) {
      unsigned c = GetBits(3);
      if (c == 7) {
        unsigned ones = 0;
        while (ones < 13 && GetBit() == 1) ++ones;
        if (ones == 13) GetBit();  // the 16-bit window ends the run: one bit more is taken
        c += ones;
      }
      if (c > 16) throw ELZHBadDecodeTable();
      lengths[i++] = static_cast<uint8_t>(c);
      if (static_cast<int>(i) == special) {
        for (unsigned z = GetBits(2); z > 0; --z) lengths[i++] = 0;
      }
    }
    lengths.resize(alphabet);
    return Build(lengths);
  }
  TCode ReadCharLengths(const TCode& length_code) {
    TCode code;
    const unsigned n = GetBits(9);
    if (n == 0) {
      const unsigned v = GetBits(9);
      if (v >= 510) throw ELZHBadDecodeTable();
      code.single = static_cast<int>(v);
      return code;
    }
    if (n > 510) throw ELZHBadDecodeTable();
    std::vector<uint8_t> lengths(511, 0);
    unsigned i = 0;
    while (i < n) {
      const unsigned c = Decode(length_code);
      if (c > 2) {
        lengths[i++] = static_cast<uint8_t>(c - 2);
        continue;
      }
      const unsigned run = c == 0 ? 1 : c == 1 ? GetBits(4) + 3 : GetBits(9) + 20;
      if (i + run > 511) throw ELZHBadDecodeTable();
      i += run;
    }
    lengths.resize(510);
    return Build(lengths);
  }

  unsigned DecodeChar() {
    if (block_left_ == 0) {
      block_left_ = static_cast<uint16_t>(GetBits(16));
      const TCode length_code = ReadAuxLengths(19, 5, 3);
      char_code_ = ReadCharLengths(length_code);
      position_code_ = ReadAuxLengths(shape_.positions, shape_.count_bits, -1);
    }
    --block_left_;
    return Decode(char_code_);
  }
  unsigned DecodePosition() {
    const unsigned j = Decode(position_code_);
    return j == 0 ? 0 : (1u << (j - 1)) + GetBits(j - 1);
  }

  TFrame& frame_;
  const TShape& shape_;
  TByteReader<TKeepWindowFull, TFrame> bits_{frame_};
  uint16_t block_left_ = 0;
  TCode char_code_, position_code_;
};

void PlainExpand(TFrame& frame, int32_t expected, const TShape& shape) {
  if (expected == 0) return;
  TPlainLZH5(frame, shape).Expand(expected);
}

// ---------------------------------------------------------------------------------------------
// Running a decoder in a frame, recording what the frame and its caller can see.

struct TRunOptions {
  int stop_at_event = 0;  // the progress handler asks to stop on this call (1-based)
  int32_t key = 0;        // the stored bytes are keyed with it
  const TShape* shape = &kLh5;
};

struct TRun {
  Bytes written;  // what reached the destination stream
  int32_t output_count = 0;
  int32_t output_sum = 0;  // the frame's checksum of the output
  std::string error;       // message of the exception, if one came
  int64_t fetched = 0;     // bytes delivered by ReadInputByte
  int32_t input_sum = 0;
  std::vector<std::pair<int32_t, int64_t>> events;  // (percentage, destination size) per refill
};

template <class Coder>
TRun RunCoder(Coder coder, const Bytes& stream, int32_t expected, const TRunOptions& options = {}) {
  Bytes stored = stream;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    stored[i] ^= static_cast<uint8_t>(static_cast<uint32_t>(options.key) >> (8 * (i & 3)));
  }
  TMemoryStream source(stored);
  TMemoryStream dest;
  TRun run;
  TShowProgressEvent progress = [&](int32_t& p) {
    run.events.emplace_back(p, dest.Size());
    if (static_cast<int>(run.events.size()) == options.stop_at_event) p = -1;
  };
  TFrame::Setup setup;
  setup.source_size = static_cast<int32_t>(stored.size());
  setup.output_allowance = INT32_MAX;
  setup.key = options.key;
  setup.key_on_input = options.key != 0;
  setup.progress = &progress;
  TFrame frame(dest, source, setup);
  try {
    coder(frame, expected);
    frame.Finish();
  } catch (const Exception& e) {
    run.error = e.what();
  }
  run.written = dest.Bytes();
  run.output_count = frame.OutputCount();
  run.output_sum = frame.OutputChecksum();
  run.fetched = source.Position() - (frame.InputEnd() - frame.InputCursor());
  run.input_sum = frame.InputChecksum();
  return run;
}

TRun RunFast(const Bytes& stream, int32_t expected, const TRunOptions& options = {}) {
  return RunCoder(options.shape->expand, stream, expected, options);
}
TRun RunPlain(const Bytes& stream, int32_t expected, const TRunOptions& options = {}) {
  const TShape& shape = *options.shape;
  return RunCoder([&shape](TFrame& f, int32_t n) { PlainExpand(f, n, shape); }, stream, expected,
                  options);
}

// Runs both decoders; they must agree on everything observable. Returns the fast one's run.
TRun RunBoth(const Bytes& stream, int32_t expected, const TRunOptions& options = {}) {
  TRun fast = RunFast(stream, expected, options);
  const TRun plain = RunPlain(stream, expected, options);
  EXPECT_EQ(fast.error, plain.error);
  EXPECT_EQ(fast.fetched, plain.fetched);
  EXPECT_EQ(fast.input_sum, plain.input_sum);
  EXPECT_EQ(fast.events, plain.events);
  EXPECT_EQ(fast.output_count, plain.output_count);
  EXPECT_TRUE(fast.written == plain.written)
      << "outputs differ: " << fast.written.size() << " vs " << plain.written.size() << " bytes";
  return fast;
}

// Small deterministic generators for the random blocks and damage: a value below n per call.
struct TLcg {
  uint32_t x;
  uint32_t operator()(uint32_t n) {
    x = x * 1103515245 + 12345;
    return (x >> 8) % n;
  }
};
struct TXorShift {
  uint32_t x;
  uint32_t operator()(uint32_t n) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    return x % n;
  }
};

// ---------------------------------------------------------------------------------------------
// A test-only encoder: a bit writer and blocks made from explicit code lengths.

class TBitWriter {
 public:
  void Put(unsigned width, uint32_t value) {
    for (unsigned i = width; i > 0; --i) PutBit((value >> (i - 1)) & 1);
  }
  void PutBit(unsigned b) {
    if (bits_ % 8 == 0) bytes_.push_back(0);
    if (b) bytes_.back() |= static_cast<uint8_t>(0x80 >> (bits_ % 8));
    ++bits_;
  }
  std::size_t bits() const { return bits_; }
  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
  std::size_t bits_ = 0;
};

// Bytes a reader of 16-bit look-ahead has fetched after consuming `bits` bits.
int64_t FetchedAfter(std::size_t bits) { return 2 + static_cast<int64_t>((bits + 7) / 8); }

using Lengths = std::vector<uint8_t>;

std::vector<uint32_t> CanonicalCodes(const Lengths& lengths) {
  unsigned count[17] = {};
  for (uint8_t len : lengths) {
    if (len) ++count[len];
  }
  uint32_t next[18] = {};
  for (unsigned len = 1, code = 0; len <= 16; ++len) {
    next[len] = code;
    code = (code + count[len]) << 1;
  }
  std::vector<uint32_t> codes(lengths.size());
  for (std::size_t s = 0; s < lengths.size(); ++s) {
    if (lengths[s]) codes[s] = next[lengths[s]]++;
  }
  return codes;
}

// A complete code over the given symbols with lengths L - 1 and L; empty for one symbol.
Lengths FlatLengths(std::size_t alphabet, std::vector<unsigned> used) {
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  if (used.size() < 2) return {};
  unsigned bits = 0;
  while ((1u << bits) < used.size()) ++bits;
  const std::size_t shorter = (std::size_t{1} << bits) - used.size();
  Lengths lengths(alphabet, 0);
  for (std::size_t i = 0; i < used.size(); ++i) {
    lengths[used[i]] = static_cast<uint8_t>(i < shorter ? bits - 1 : bits);
  }
  return lengths;
}

unsigned BitLength(unsigned v) {
  unsigned n = 0;
  while (v >> n) ++n;
  return n;
}

struct TSymbol {
  unsigned c;             // 0..255 literal, 256..509 match of length c - 253
  unsigned position = 0;  // distance - 1
};
TSymbol Lit(char c) { return {static_cast<uint8_t>(c)}; }
TSymbol Match(unsigned length, unsigned distance) { return {length + 253, distance - 1}; }

struct TBlock {
  std::vector<TSymbol> symbols;
  Lengths char_lengths = {};         // 510; empty: flat over the symbols used (single when one)
  Lengths position_lengths = {};     // 14; likewise
  Lengths length_code_lengths = {};  // 19; empty: flat over the length-code symbols used
  std::optional<uint16_t> size_field = {};
};

// The length-code symbols (with their extra bits) that send a character-code length table.
struct TLengthItem {
  unsigned symbol, width = 0, extra = 0;
};
std::vector<TLengthItem> CharLengthItems(const Lengths& lengths, unsigned n) {
  std::vector<TLengthItem> items;
  for (unsigned i = 0; i < n;) {
    if (lengths[i] != 0) {
      items.push_back({lengths[i] + 2u});
      ++i;
      continue;
    }
    unsigned run = 0;
    while (i + run < n && lengths[i + run] == 0) ++run;
    i += run;
    if (run <= 2) {
      for (unsigned k = 0; k < run; ++k) items.push_back({0});
    } else if (run <= 18) {
      items.push_back({1, 4, run - 3});
    } else if (run == 19) {
      items.push_back({0});
      items.push_back({1, 4, 15});
    } else {
      items.push_back({2, 9, run - 20});
    }
  }
  return items;
}

unsigned TrimmedCount(const Lengths& lengths) {
  unsigned n = static_cast<unsigned>(lengths.size());
  while (n > 0 && lengths[n - 1] == 0) --n;
  return n;
}

void WriteAuxLengths(TBitWriter& w, const Lengths& lengths, unsigned count_bits, int special) {
  const unsigned n = TrimmedCount(lengths);
  w.Put(count_bits, n);
  for (unsigned i = 0; i < n;) {
    const unsigned k = lengths[i++];
    if (k <= 6) {
      w.Put(3, k);
    } else {
      w.Put(3, 7);
      for (unsigned j = 7; j < k; ++j) w.PutBit(1);
      w.PutBit(0);
    }
    if (static_cast<int>(i) == special) {
      unsigned z = 0;
      while (i < 6 && lengths[i] == 0) ++i, ++z;
      w.Put(2, z);
    }
  }
}

void WriteBlock(TBitWriter& w, const TBlock& block, const TShape& shape = kLh5) {
  std::vector<unsigned> chars, positions;
  for (const TSymbol& s : block.symbols) {
    chars.push_back(s.c);
    if (s.c >= 256) positions.push_back(BitLength(s.position));
  }
  const Lengths char_lengths =
      block.char_lengths.empty() ? FlatLengths(510, chars) : block.char_lengths;
  const Lengths position_lengths = block.position_lengths.empty()
                                       ? FlatLengths(shape.positions, positions)
                                       : block.position_lengths;

  w.Put(16, block.size_field.value_or(static_cast<uint16_t>(block.symbols.size())));
  if (char_lengths.empty()) {
    w.Put(5, 0), w.Put(5, 0), w.Put(9, 0), w.Put(9, chars.empty() ? 0 : chars[0]);
  } else {
    const unsigned n = TrimmedCount(char_lengths);
    const std::vector<TLengthItem> items = CharLengthItems(char_lengths, n);
    std::vector<unsigned> used;
    for (const TLengthItem& item : items) used.push_back(item.symbol);
    Lengths length_code = block.length_code_lengths;
    if (length_code.empty()) length_code = FlatLengths(19, used);
    if (length_code.empty()) {
      w.Put(5, 0), w.Put(5, used[0]);
    } else {
      WriteAuxLengths(w, length_code, 5, 3);
    }
    const std::vector<uint32_t> codes = CanonicalCodes(length_code);
    w.Put(9, n);
    for (const TLengthItem& item : items) {
      if (!length_code.empty()) w.Put(length_code[item.symbol], codes[item.symbol]);
      w.Put(item.width, item.extra);
    }
  }
  if (position_lengths.empty()) {
    w.Put(shape.count_bits, 0), w.Put(shape.count_bits, positions.empty() ? 0 : positions[0]);
  } else {
    WriteAuxLengths(w, position_lengths, shape.count_bits, -1);
  }

  const std::vector<uint32_t> char_codes = CanonicalCodes(char_lengths);
  const std::vector<uint32_t> position_codes = CanonicalCodes(position_lengths);
  for (const TSymbol& s : block.symbols) {
    if (!char_lengths.empty()) w.Put(char_lengths[s.c], char_codes[s.c]);
    if (s.c < 256) continue;
    const unsigned j = BitLength(s.position);
    if (!position_lengths.empty()) w.Put(position_lengths[j], position_codes[j]);
    if (j > 1) w.Put(j - 1, s.position & ((1u << (j - 1)) - 1));
  }
}

Bytes Stream(const std::vector<TBlock>& blocks, const TShape& shape = kLh5) {
  TBitWriter w;
  for (const TBlock& b : blocks) WriteBlock(w, b, shape);
  return w.bytes();
}

Bytes Str(const std::string& s) { return test::ToBytes(s); }

// ---------------------------------------------------------------------------------------------
// LHA archives (header levels 0, 1 and 2): the raw stream of the first member.

struct TLhaMember {
  Bytes stream;
  int32_t original_size = 0;
  uint16_t crc = 0;
};

uint32_t Le(const Bytes& b, std::size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | b.at(at + static_cast<std::size_t>(i));
  return v;
}

TLhaMember ReadLhaMember(const Bytes& a, const std::string& method = "-lh5-") {
  EXPECT_EQ(std::string(a.begin() + 2, a.begin() + 7), method);
  const int level = a.at(20);
  uint32_t packed = Le(a, 7, 4);
  std::size_t data = 0;
  TLhaMember m;
  m.original_size = static_cast<int32_t>(Le(a, 11, 4));
  if (level == 2) {
    data = Le(a, 0, 2);
    m.crc = static_cast<uint16_t>(Le(a, 21, 2));
  } else {
    // Base header: size byte, checksum byte, then the fields; the name follows at 22.
    const std::size_t name_length = a.at(21);
    m.crc = static_cast<uint16_t>(Le(a, 22 + name_length, 2));
    data = 2 + a.at(0);
    if (level == 1) {  // extended headers follow and count in the packed size
      for (std::size_t next = Le(a, data - 2, 2); next != 0; next = Le(a, data - 2, 2)) {
        packed -= static_cast<uint32_t>(next);
        data += next;
      }
    }
  }
  m.stream.assign(a.begin() + static_cast<std::ptrdiff_t>(data),
                  a.begin() + static_cast<std::ptrdiff_t>(data + packed));
  return m;
}

uint16_t Crc16(const Bytes& bytes) {  // CRC-16/ARC, as LHA headers carry it
  uint16_t crc = 0;
  for (uint8_t b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
  }
  return crc;
}

Bytes Fixture(const std::string& name) {
  return test::ReadFileBytes(std::string(BOOTLEAF_TEST_DATA_DIR) + "/lzh5/" + name);
}

// ---------------------------------------------------------------------------------------------
// Golden archives of jlha-utils' Java lha (see tests/data/lzh5/README.md).

struct TGolden {
  const char* archive;
  int32_t size;
  uint32_t byte_sum;
};

TEST(LZH5Golden, ArchivesOfAnIndependentEncoderDecodeToTheirLengthAndChecksums) {
  const TGolden table[] = {
      {"text_l2.lzh", 24000, 2194738},   {"text_l0.lzh", 24000, 2194738},
      {"binary_l1.lzh", 20548, 1496920}, {"blocks_l2.lzh", 160000, 14622449},
      {"run_l1.lzh", 5000, 325000},      {"tiny_l0.lzh", 31, 2878},
  };
  for (const TGolden& g : table) {
    SCOPED_TRACE(g.archive);
    const TLhaMember m = ReadLhaMember(Fixture(g.archive));
    ASSERT_EQ(m.original_size, g.size);
    int32_t checksum = 0;
    const Bytes out = test::Decode(kMethodLZH5, m.stream, m.original_size, &checksum);
    EXPECT_EQ(out.size(), static_cast<std::size_t>(g.size));
    EXPECT_EQ(Crc16(out), m.crc);
    EXPECT_EQ(static_cast<uint32_t>(checksum), g.byte_sum);
    EXPECT_EQ(test::ByteSum(out), g.byte_sum);
    // All of the stream is read, no more: the last byte holds bits of the last code.
    const TRun run = RunBoth(m.stream, m.original_size);
    EXPECT_EQ(run.fetched, static_cast<int64_t>(m.stream.size()));
  }
}

// A smaller expected size stops at the symbol that reaches it, wherever that falls; the input
// taken ends with that symbol's bits.
TEST(LZH5Golden, SmallerExpectedSizesStopAtTheSymbolThatReachesThem) {
  const TLhaMember m = ReadLhaMember(Fixture("blocks_l2.lzh"));
  const Bytes full = RunFast(m.stream, m.original_size).written;
  int64_t last_fetched = 0;
  for (const int32_t size : {1, 2, 999, 8185, 8186, 30001, 65536, 100003, 159999}) {
    SCOPED_TRACE(size);
    const TRun run = RunBoth(m.stream, size);
    ASSERT_GE(run.written.size(), static_cast<std::size_t>(size));
    EXPECT_LT(run.written.size(), static_cast<std::size_t>(size) + 256);
    EXPECT_TRUE(std::equal(run.written.begin(), run.written.end(), full.begin()));
    EXPECT_GE(run.fetched, last_fetched);
    EXPECT_LE(run.fetched, static_cast<int64_t>(m.stream.size()));
    last_fetched = run.fetched;
  }
}

// The corpus through jlha at test time, when it is installed: every -lh5- member must decode
// to the file, in agreement with the reference decoder (also across the frame's refills).
TEST(LZH5Golden, CorpusFilesCompressedByJlha) {
  const char* kJlha = "/usr/bin/jlha";
  if (!std::filesystem::exists(kJlha)) GTEST_SKIP() << "jlha-utils is not installed";
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("lzh5_corpus_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int decoded = 0;
  for (const std::string& name : test::CorpusNames()) {
    SCOPED_TRACE(name);
    const Bytes original = test::ReadCorpus(name);
    const std::filesystem::path archive = dir / (name + ".lzh");
    const std::string command = std::string(kJlha) + " ao5q2 '" + archive.string() + "' '" +
                                BOOTLEAF_CORPUS_DIR + "/" + name + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const Bytes a = test::ReadFileBytes(archive.string());
    if (std::string(a.begin() + 2, a.begin() + 7) != "-lh5-") continue;  // stored: no gain
    const TLhaMember m = ReadLhaMember(a);
    ASSERT_EQ(m.original_size, static_cast<int32_t>(original.size()));
    const TRun run = RunBoth(m.stream, m.original_size);
    EXPECT_TRUE(run.written == original);
    EXPECT_EQ(run.fetched, static_cast<int64_t>(m.stream.size()));
    EXPECT_GT(run.events.size(), 1u);
    ++decoded;
  }
  std::filesystem::remove_all(dir);
  EXPECT_GE(decoded, 3);
}

// The same for the streams of this system's own encoder, which cuts its blocks differently.
TEST(LZH5Golden, CorpusFilesCompressedByTheEncoder) {
  for (const std::string& name : test::CorpusNames()) {
    SCOPED_TRACE(name);
    const Bytes original = test::ReadCorpus(name);
    const Bytes stream = test::Encode(kMethodLZH5, original);
    const TRun run = RunBoth(stream, static_cast<int32_t>(original.size()));
    EXPECT_TRUE(run.written == original);
    EXPECT_EQ(run.fetched, static_cast<int64_t>(stream.size()));
  }
}

// ---------------------------------------------------------------------------------------------
// Edge cases, on hand-made streams.

TEST(LZH5Edges, SizeZeroAllocatesAndReadsNothing) {
  const Bytes stream = Stream({{{Lit('a')}}});
  HeapResetPeak();
  const std::size_t before = HeapBytesInUse();
  const TRun run = RunBoth(stream, 0);
  EXPECT_EQ(run.fetched, 0);
  EXPECT_TRUE(run.events.empty());
  EXPECT_TRUE(run.written.empty());
  // The frame's two 8192-byte buffers only.
  EXPECT_EQ(HeapPeakBytes() - before, 2u * kFrameBufferSize);
}

TEST(LZH5Edges, NegativeSizeAllocatesTheWorkingSetAndReadsTwoBytes) {
  const Bytes stream = Stream({{{Lit('a'), Lit('b')}}});
  HeapResetPeak();
  const std::size_t before = HeapBytesInUse();
  const TRun run = RunBoth(stream, -5);
  EXPECT_EQ(run.fetched, 2);
  EXPECT_TRUE(run.written.empty());
  EXPECT_EQ(HeapPeakBytes() - before, 2u * kFrameBufferSize + 29940u);
  EXPECT_EQ(HeapBytesInUse(), before);
}

TEST(LZH5Edges, WorkingSetIsExactlyTheExpansionTablesAndIsReleasedOnErrors) {
  const TLhaMember m = ReadLhaMember(Fixture("blocks_l2.lzh"));
  for (const bool damaged : {false, true}) {
    Bytes stream = m.stream;
    if (damaged) stream[2] ^= 0xFF;  // inside the first length table
    HeapResetPeak();
    const std::size_t before = HeapBytesInUse();
    const TRun run = RunFast(stream, m.original_size);
    EXPECT_EQ(run.error.empty(), !damaged);
    EXPECT_EQ(HeapPeakBytes() - before, 2u * kFrameBufferSize + 29940u);
    EXPECT_EQ(HeapBytesInUse(), before);
  }
}

// What a list of symbols means, straight from the format: the bytes after a dictionary of
// spaces, up to `expected` (a last match that runs past it is cut).
Bytes Meaning(const std::vector<TBlock>& blocks, int32_t expected, const TShape& shape = kLh5) {
  const std::size_t dict = shape.dict();
  Bytes out(dict, 0x20);
  for (const TBlock& b : blocks) {
    for (const TSymbol& s : b.symbols) {
      if (static_cast<int64_t>(out.size() - dict) >= expected) break;
      if (s.c < 256) {
        out.push_back(static_cast<uint8_t>(s.c));
      } else {
        const std::size_t from = out.size() - s.position - 1;
        for (unsigned m = 0; m < s.c - 253; ++m) out.push_back(out[from + m]);
      }
    }
  }
  if (static_cast<int64_t>(out.size() - dict) > expected) out.resize(dict + expected);
  return Bytes(out.begin() + static_cast<std::ptrdiff_t>(dict), out.end());
}

Bytes Repeat(const std::string& s, std::size_t times) {
  Bytes out;
  for (std::size_t i = 0; i < times; ++i) out.insert(out.end(), s.begin(), s.end());
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<TSymbol> Literals(const std::string& s) {
  std::vector<TSymbol> out;
  for (char c : s) out.push_back(Lit(c));
  return out;
}

struct TEdge {
  const char* name;
  std::vector<TBlock> blocks;
  int32_t expected;
  Bytes output;  // empty: as Meaning() gives it
  // When set, the input taken must end with the first block: no bit of what follows (more
  // blocks, or filler) is needed.
  bool reads_first_block_only = false;
};

TEST(LZH5Edges, HandMadeStreams) {
  std::vector<TSymbol> long_run(Literals("0123456"));
  for (const TSymbol& m : {Match(40, 7), Match(30, 5), Match(50, 12), Match(33, 2), Match(17, 9),
                           Match(64, 15), Match(3, 4)}) {
    long_run.push_back(m);
  }
  const TEdge table[] = {
      {"a block of one repeated byte costs only its header",
       {{{Lit('A')}, {}, {}, {}, 0x1000}},
       1000,
       Repeat("A", 1000),
       true},
      {"position symbols 0 and 1: distances 1 and 2, no extra bits",
       {{{Lit('x'), Lit('y'), Match(3, 1), Match(4, 2)}}},
       9,
       Str("xyyyyyyyy")},
      {"a match reaching before the start copies the spaces",
       {{{Lit('a'), Match(5, 100), Lit('b')}}},
       7,
       Str("a     b")},
      {"distance 1, length 256", {{{Lit('z'), Match(256, 1)}}}, 257, Repeat("z", 257)},
      {"distance 8192 reaches the dictionary's first byte",
       {{{Lit('q'), Match(200, 1), Match(256, 8192), Match(3, 8192)}}},
       460,
       {}},
      {"a last match past the expected size is cut there",
       {{{Lit('a'), Lit('b'), Match(20, 2), Lit('c')}}},
       10,
       Repeat("ab", 5)},
      {"block-size field 0 makes 65,536 symbols, then the next block",
       {{{Lit('x')}, {}, {}, {}, 0}, {{Lit('y'), Lit('y')}}},
       65538,
       Cat({Repeat("x", 65536), Str("yy")})},
      {"a block that ends exactly at the expected size reads no further header",
       {{Literals("hello")}, {Literals("world")}},
       5,
       Str("hello"),
       true},
      {"single-symbol position table, matches carry only extra bits",
       {{{Lit('a'), Lit('b'), Lit('c'), Match(3, 3), Match(5, 3), Match(4, 2), Match(3, 3)}}},
       18,
       {}},
      {"overlapping match, distance 3 length 10",
       {{Literals("abc")}, {{Match(10, 3)}}},
       13,
       Str("abcabcabcabca")},
      {"short distances 2..15 with long matches", {{long_run}}, 244, {}},
      {"block copies around 16 and 32 bytes",
       {{{Lit('0'), Match(40, 1), Lit('1'), Lit('2'), Lit('3'), Lit('4'), Lit('5'), Match(31, 16),
          Match(32, 17), Match(33, 31), Match(34, 32), Match(48, 33), Match(16, 16), Match(17, 40),
          Match(100, 20)}}},
       357,
       {}},
  };
  for (const TEdge& e : table) {
    SCOPED_TRACE(e.name);
    Bytes stream = Stream(e.blocks);
    stream.resize(stream.size() + 16, 0xA5);  // filler that would show if it were decoded
    const TRun run = RunBoth(stream, e.expected);
    EXPECT_EQ(run.error, "");
    const Bytes want = e.output.empty() ? Meaning(e.blocks, e.expected) : e.output;
    EXPECT_TRUE(run.written == want) << test::ToHex(
        Bytes(run.written.begin(),
              run.written.begin() +
                  std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(run.written.size()), 40)));
    if (e.reads_first_block_only) {
      TBitWriter first;
      WriteBlock(first, e.blocks[0]);
      EXPECT_EQ(run.fetched, FetchedAfter(first.bits()));
    }
  }
}

// A last match that runs past the expanded size is cut there: the entry is exactly its size,
// its checksum is that of those bytes, and all of the match's bits are still read.
TEST(LZH5Edges, LastMatchIsCutAtTheExpectedSize) {
  const std::vector<TBlock> hand_made = {{{Lit('q'), Lit('r'), Match(100, 2), Match(256, 1)}}};
  const Bytes zeros(100000, 0);
  const struct {
    const char* what;
    Bytes stream;
    Bytes plain;  // what the whole stream means
  } cases[] = {
      {"hand-made, ending in a match of 256 at distance 1", Stream(hand_made),
       Meaning(hand_made, INT32_MAX)},
      {"the encoder's stream of 100,000 zero bytes", test::Encode(kMethodLZH5, zeros), zeros},
  };
  for (const auto& c : cases) {
    const auto whole = static_cast<int32_t>(c.plain.size());
    ASSERT_TRUE(RunBoth(c.stream, whole).written == c.plain) << c.what;
    for (const int32_t cut : {1, 2, 100, 255}) {
      const int32_t size = whole - cut;
      SCOPED_TRACE(std::string(c.what) + ", size " + std::to_string(size));
      const Bytes want(c.plain.begin(), c.plain.begin() + size);
      const TRun run = RunBoth(c.stream, size);
      EXPECT_EQ(run.error, "");
      EXPECT_EQ(run.output_count, size);
      EXPECT_TRUE(run.written == want) << run.written.size() << " bytes";
      EXPECT_EQ(run.fetched, static_cast<int64_t>(c.stream.size()));

      TParcel parcel;
      TMemoryStream source(c.stream);
      TMemoryStream dest;
      EXPECT_NO_THROW(parcel.ExpandEntry(dest, source, static_cast<int32_t>(c.stream.size()), size,
                                         static_cast<int32_t>(test::ByteSum(want)), kMethodLZH5,
                                         "LH5", 0));
      EXPECT_TRUE(dest.Bytes() == want);
    }
  }
}

// The end of the stored data, as an entry's expansion checks it: a block whose two trees hold
// one code each takes no bits per symbol, so its header alone may make megabytes once the last
// byte has been fetched; a header read from past the end (52 zero bits would make 65,536 NULs)
// is damage, as is any bit of a header that is missing, even one that would read as the 0 it
// was.
TEST(LZH5EndOfData, ZeroBitBlocksCountFromWhereTheirHeaderLies) {
  const std::vector<TBlock> blocks = {{{Lit('A')}}, {{Match(256, 1)}, {}, {}, {}, 4096}};
  const Bytes whole = Stream(blocks);
  ASSERT_EQ(whole.size(), 13u);  // two headers of 52 bits: the second ends with the last byte
  const int32_t made = 1 + 4096 * 256;
  const auto cut = [&](std::size_t n) { return Bytes(whole.begin(), whole.begin() + n); };
  const struct {
    const char* what;
    Bytes stored;
    int32_t expected;
    bool damage;
  } cases[] = {
      {"the zero-bit block ends at the stored end", whole, made, false},
      {"the same, a shorter size", whole, made - 1000, false},
      {"its header's last 8 bits, zeros, missing", cut(12), made, true},
      {"its header's last 24 bits missing", cut(10), made, true},
      {"no second header: it would be 52 zero bits past the end", cut(7), 1 + 65536, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    Bytes out;
    try {
      out = test::Decode(kMethodLZH5, c.stored, c.expected);
    } catch (const Exception& e) {
      error = e.what();
    }
    if (c.damage) {
      EXPECT_EQ(error, "Stored data ended before the entry was complete -- data may be invalid");
      EXPECT_TRUE(out.empty());
    } else {
      EXPECT_EQ(error, "");
      EXPECT_TRUE(out == Bytes(static_cast<std::size_t>(c.expected), 'A')) << out.size();
    }
    // Unchecked, the decoders agree on every bit, zeros past the end included.
    RunBoth(c.stored, c.expected);
  }
}

// Real encoders end their streams within the last byte: the streams of an independent encoder
// in the fixtures consume all but their padding bits, and cut by a few bytes they are refused.
TEST(LZH5EndOfData, StreamsOfAnIndependentEncoderEndWithinTheirLastByte) {
  for (const char* name :
       {"text_l2.lzh", "binary_l1.lzh", "blocks_l2.lzh", "run_l1.lzh", "tiny_l0.lzh"}) {
    SCOPED_TRACE(name);
    const TLhaMember m = ReadLhaMember(Fixture(name));
    TMemoryStream source(m.stream);
    TMemoryStream dest;
    TFrame::Setup setup;
    setup.source_size = static_cast<int32_t>(m.stream.size());
    setup.output_allowance = INT32_MAX;
    setup.limit_past_end = true;
    TFrame frame(dest, source, setup);
    ExpandLZH5(frame, m.original_size);
    EXPECT_GE(frame.ConsumedPastEndAtFinish(), -kMaxBitsLeftAtStoredEnd);
    EXPECT_LE(frame.ConsumedPastEndAtFinish(), kMaxBitsPastStoredEnd);
    const Bytes cut(m.stream.begin(), m.stream.end() - 4);
    EXPECT_THROW(test::Decode(kMethodLZH5, cut, m.original_size), EStoredDataEnded);
  }
}

// A complete code as skewed as 16 bits allow, for the k (2..19) symbols in this order:
// lengths 1, 2, .., k - 1, k - 1 up to 17 symbols; for 18, 1..14 and four of 16; for 19,
// 1..13, two of 15 and four of 16. With 10 or more symbols its longest codes pass the 8-bit
// tables, with 14 or more the 12-bit one.
Lengths Skewed(std::size_t alphabet, const std::vector<unsigned>& symbols) {
  const std::size_t k = symbols.size();
  std::vector<uint8_t> pattern;
  if (k <= 17) {
    for (std::size_t i = 1; i < k; ++i) pattern.push_back(static_cast<uint8_t>(i));
    pattern.push_back(static_cast<uint8_t>(k - 1));
  } else {
    const std::size_t stair = k == 18 ? 14 : 13;
    for (std::size_t i = 1; i <= stair; ++i) pattern.push_back(static_cast<uint8_t>(i));
    if (k == 19) pattern.insert(pattern.end(), {15, 15});
    pattern.insert(pattern.end(), {16, 16, 16, 16});
  }
  Lengths lengths(alphabet, 0);
  for (std::size_t i = 0; i < k; ++i) lengths[symbols[i]] = pattern[i];
  return lengths;
}

// Codes longer than the lookup tables, in all three codes: they are decoded by tree walks.
// Once with literals given most of the code and once with about a third of it: the decoder
// takes a separate path for blocks whose literals and matches mix evenly, where every literal
// also looks up a position code (which may name a tree node here) and drops none of it. The
// position symbols get the skewed lengths with the farthest first or last: last, in the wider
// shapes a match of 16 bits, then 16 of position code and 15 extra bits, is the longest symbol.
TEST(LZH5Edges, CodesLongerThanTheTablesWalkTheTree) {
  const std::vector<std::vector<unsigned>> orders = {
      {'e', ' ', 256, 't', 300, 'a', 0, 509, 'o', 255, 'n', 400, 'q', 257, 'x', 'k', 260},
      {256, 'e', 300, ' ', 509, 't', 400, 'a', 257, 0, 260, 'o', 255, 'n', 'q', 'x', 'k'},
  };
  const double literal_share[] = {0.8, 0.33};
  for (const TShape* shape : {&kLh5, &kLh6, &kLh7, &kLhx}) {
    for (const bool farthest_last : {false, true}) {
      for (std::size_t order = 0; order < orders.size(); ++order) {
        SCOPED_TRACE(std::string(shape->name) + " order " + std::to_string(order) +
                     (farthest_last ? ", farthest position last" : ""));
        const std::vector<unsigned>& chars = orders[order];
        const unsigned np = shape->positions;
        std::vector<unsigned> positions;
        for (unsigned j = 0; j < np; ++j) positions.push_back(farthest_last ? j : np - 1 - j);
        TBlock block;
        block.char_lengths = Skewed(510, chars);
        double share = 0;
        for (unsigned c = 0; c < 256; ++c) {
          if (block.char_lengths[c] != 0) share += std::ldexp(1.0, -block.char_lengths[c]);
        }
        ASSERT_NEAR(share, literal_share[order], 0.05);
        block.position_lengths = Skewed(np, positions);
        const std::vector<TLengthItem> items =
            CharLengthItems(block.char_lengths, TrimmedCount(block.char_lengths));
        std::vector<unsigned> length_symbols;
        for (const TLengthItem& item : items) {
          if (std::find(length_symbols.begin(), length_symbols.end(), item.symbol) ==
              length_symbols.end()) {
            length_symbols.push_back(item.symbol);
          }
        }
        ASSERT_GE(length_symbols.size(), 10u);
        block.length_code_lengths = Skewed(19, length_symbols);

        TLcg next{12345};
        for (int i = 0; i < 3000; ++i) {
          const unsigned c = chars[next(static_cast<uint32_t>(chars.size()))];
          if (c < 256) {
            block.symbols.push_back({c});
          } else {
            const unsigned j = positions[next(np)];
            const unsigned position = j == 0 ? 0 : (1u << (j - 1)) + next(1u << (j - 1));
            block.symbols.push_back({c, position});
          }
        }
        for (unsigned c : chars) block.symbols.push_back({c, c < 256 ? 0u : shape->dict() - 1});
        const int32_t expected = static_cast<int32_t>(Meaning({block}, INT32_MAX, *shape).size());
        const TRun run = RunBoth(Stream({block}, *shape), expected, {.shape = shape});
        EXPECT_EQ(run.error, "");
        EXPECT_TRUE(run.written == Meaning({block}, expected, *shape));
      }
    }
  }
}

// Blocks whose literals and matches mix evenly: there a match's position code is decoded with
// its character code in one lookup when both fit in 12 bits. The character codes make a stair
// of lengths 2, 2, 2, 3, ..., L, L, two matches and two literals in turn, so matches come with
// codes of even and odd lengths; with each position code some pairs fit exactly, some do not, and
// with L = 16 some character codes are longer than the table. A single position symbol takes no
// bits; the farthest has 12 extra bits (15 in -lh7-), the most a pair takes.
TEST(LZH5Edges, MixedBlocksDecodeMatchAndPositionCodesInOneLookup) {
  struct TCase {
    unsigned longest;                 // L
    std::vector<unsigned> positions;  // the position symbols used; one: a single-symbol code
    bool skewed;                      // position lengths 1..13 instead of 3 and 4
  };
  for (const TShape* shape : {&kLh5, &kLh6, &kLh7, &kLhx}) {
    const unsigned np = shape->positions;
    std::vector<unsigned> all_positions;
    for (unsigned j = 0; j < np; ++j) all_positions.push_back(j);
    const TCase cases[] = {
        {12, all_positions, false}, {12, all_positions, true},  {12, {np - 1}, false},
        {12, {0}, false},           {16, all_positions, false}, {16, all_positions, true},
        {16, {1}, false},           {16, {np - 1}, false},
    };
    for (const TCase& test_case : cases) {
      SCOPED_TRACE(std::string(shape->name) + " L " + std::to_string(test_case.longest) + ", " +
                   std::to_string(test_case.positions.size()) + " position symbols" +
                   (test_case.skewed ? ", skewed" : ""));
      // Matches at lengths 2, 2, 4, 5, 8, 9, ..., literals at 2, 3, 6, 7, ...
      std::vector<unsigned> chars;
      Lengths char_lengths(510, 0);
      for (unsigned i = 0; i <= test_case.longest + 1; ++i) {
        const unsigned c = i % 4 < 2 ? 256 + 14 * i : 'a' + i;
        chars.push_back(c);
        char_lengths[c] = static_cast<uint8_t>(std::min(std::max(2u, i), test_case.longest));
      }
      double share = 0;
      for (unsigned c = 0; c < 256; ++c) {
        if (char_lengths[c] != 0) share += std::ldexp(1.0, -char_lengths[c]);
      }
      ASSERT_GT(share, 0.35);
      ASSERT_LT(share, 0.55);

      TLcg next{777};
      TBlock block;
      block.char_lengths = char_lengths;
      if (test_case.positions.size() > 1) {
        block.position_lengths = test_case.skewed ? Skewed(np, test_case.positions)
                                                  : FlatLengths(np, test_case.positions);
      }
      for (int i = 0; i < 5000; ++i) {
        const unsigned c = chars[next(static_cast<uint32_t>(chars.size()))];
        if (c < 256) {
          block.symbols.push_back({c});
        } else {
          const unsigned j =
              test_case.positions[next(static_cast<uint32_t>(test_case.positions.size()))];
          const unsigned position = j == 0 ? 0 : (1u << (j - 1)) + next(1u << (j - 1));
          block.symbols.push_back({c, position});
        }
      }
      // Every symbol at least once; then the same block again, which builds its tables anew.
      for (unsigned c : chars) block.symbols.push_back({c, c < 256 ? 0u : shape->dict() - 1});
      const std::vector<TBlock> blocks = {block, block};
      const int32_t expected = static_cast<int32_t>(Meaning(blocks, INT32_MAX, *shape).size());
      const TRun run = RunBoth(Stream(blocks, *shape), expected, {.shape = shape});
      EXPECT_EQ(run.error, "");
      EXPECT_TRUE(run.written == Meaning(blocks, expected, *shape));
    }
  }
}

// Damaged tables, each stopped with ELZHBadDecodeTable before any access leaves the tables.
class THeaderWriter {
 public:
  // A length code over all 19 symbols: 13 of 4 bits and 6 of 5.
  THeaderWriter& BlockSize(uint16_t n) { return Put(16, n); }
  THeaderWriter& FullLengthCode() {
    length_code_ = Lengths(19, 5);
    std::fill(length_code_.begin(), length_code_.begin() + 13, 4);
    WriteAuxLengths(w_, length_code_, 5, 3);
    return *this;
  }
  THeaderWriter& LengthSymbol(unsigned s) {
    w_.Put(length_code_[s], CanonicalCodes(length_code_)[s]);
    return *this;
  }
  THeaderWriter& CharLengths(const Lengths& lengths) {
    const unsigned n = TrimmedCount(lengths);
    w_.Put(9, n);
    for (const TLengthItem& item : CharLengthItems(lengths, n)) {
      LengthSymbol(item.symbol);
      w_.Put(item.width, item.extra);
    }
    return *this;
  }
  THeaderWriter& AuxLengths(const Lengths& lengths, unsigned count_bits, int special) {
    WriteAuxLengths(w_, lengths, count_bits, special);
    return *this;
  }
  // A length sent as 111, (length - 7) ones and a zero, without the zero when 13 ones fill
  // the 16-bit window.
  THeaderWriter& LongLength(unsigned length) {
    w_.Put(3, 7);
    for (unsigned i = 7; i < length; ++i) w_.PutBit(1);
    if (length < 20) w_.PutBit(0);
    return *this;
  }
  THeaderWriter& Put(unsigned width, uint32_t value) {
    w_.Put(width, value);
    return *this;
  }
  std::size_t bits() const { return w_.bits(); }
  Bytes bytes() const {
    Bytes b = w_.bytes();
    b.resize(b.size() + 64, 0x55);  // more input after the damage
    return b;
  }

 private:
  TBitWriter w_;
  Lengths length_code_;
};

Lengths LengthsOf(std::initializer_list<std::pair<unsigned, uint8_t>> entries,
                  std::size_t alphabet = 510) {
  Lengths lengths(alphabet, 0);
  for (const auto& [s, len] : entries) lengths[s] = len;
  return lengths;
}

TEST(LZH5BadTables, EachDamageRaisesBadDecodeTable) {
  const Lengths two_chars = LengthsOf({{'a', 1}, {'b', 1}});
  // Over-full by exactly 2^16: lengths 1, 1, 1, 2, 3, .., 12, 13, 13.
  Lengths overfull_long(510, 0);
  {
    unsigned s = 0;
    for (uint8_t len : {1, 1, 1}) overfull_long[s++] = len;
    for (uint8_t len = 2; len <= 13; ++len) overfull_long[s++] = len;
    overfull_long[s++] = 13;
  }
  struct TCase {
    const char* name;
    THeaderWriter header;
    int64_t fetched = -1;  // where it stops, when checked explicitly
  };
  std::vector<TCase> table;
  auto add = [&table](const char* name, THeaderWriter h, bool check_fetched = false) {
    const int64_t fetched = check_fetched ? FetchedAfter(h.bits()) : -1;
    table.push_back({name, std::move(h), fetched});
  };
  // Count fields larger than the alphabet: stopped right after the field.
  add("length-code count 20", THeaderWriter().BlockSize(1).Put(5, 20), true);
  add("character count 511", THeaderWriter().BlockSize(1).FullLengthCode().Put(9, 511), true);
  add("position count 15",
      THeaderWriter().BlockSize(1).FullLengthCode().CharLengths(two_chars).Put(4, 15), true);
  // Lengths above 16: stopped once the length's bits are consumed.
  add("length-code length 17", THeaderWriter().BlockSize(1).Put(5, 3).LongLength(17), true);
  // 41 bits: the 17 bits of a length of 20 end one bit into the sixth byte.
  add("length-code length 20",
      THeaderWriter().BlockSize(1).Put(5, 3).Put(3, 2).LongLength(20).Put(1, 1), true);
  add("position length 20, the run of ones filling the window",
      THeaderWriter()
          .BlockSize(1)
          .FullLengthCode()
          .CharLengths(two_chars)
          .Put(4, 2)
          .LongLength(20)
          .Put(1, 1),
      true);
  // Zero runs past the 511 bytes of CharLengths: stopped after the run's count.
  add("zero run of 531 from the start",
      THeaderWriter().BlockSize(1).FullLengthCode().Put(9, 510).LengthSymbol(2).Put(9, 511), true);
  add("zero run ending at 512",
      THeaderWriter()
          .BlockSize(1)
          .FullLengthCode()
          .Put(9, 510)
          .LengthSymbol(3)
          .LengthSymbol(3)
          .LengthSymbol(2)
          .Put(9, 510 - 20),
      true);
  // Over-full codes whose sum wraps to 0 in 16 bits.
  add("length code of four 1-bit codes",
      THeaderWriter().BlockSize(1).AuxLengths(LengthsOf({{0, 1}, {1, 1}, {2, 1}, {3, 1}}, 19), 5,
                                              3));
  add("character code of four 1-bit codes, past the 4096 entries",
      THeaderWriter().BlockSize(1).FullLengthCode().CharLengths(
          LengthsOf({{'a', 1}, {'b', 1}, {'c', 1}, {'d', 1}})));
  add("character code over-full by 2^16 with codes below the table (the tree part)",
      THeaderWriter().BlockSize(1).FullLengthCode().CharLengths(overfull_long));
  add("position code of four 1-bit codes, past the 256 entries",
      THeaderWriter().BlockSize(1).FullLengthCode().CharLengths(two_chars).AuxLengths(
          LengthsOf({{0, 1}, {1, 1}, {5, 1}, {13, 1}}, 14), 4, -1));
  // Empty and incomplete codes.
  add("all-zero position table",
      THeaderWriter().BlockSize(1).FullLengthCode().CharLengths(two_chars).Put(4, 3).Put(9, 0),
      true);
  add("all-zero character table",
      THeaderWriter()
          .BlockSize(1)
          .FullLengthCode()
          .Put(9, 5)
          .LengthSymbol(0)
          .LengthSymbol(0)
          .LengthSymbol(0)
          .LengthSymbol(0)
          .LengthSymbol(0),
      true);
  add("incomplete position code",
      THeaderWriter().BlockSize(1).FullLengthCode().CharLengths(two_chars).AuxLengths(
          LengthsOf({{0, 1}, {1, 2}}, 14), 4, -1),
      true);
  // Single-symbol values outside their alphabets: stopped right after the value.
  add("single length-code symbol 19", THeaderWriter().BlockSize(1).Put(5, 0).Put(5, 19), true);
  add("single character symbol 510",
      THeaderWriter().BlockSize(1).FullLengthCode().Put(9, 0).Put(9, 510), true);
  add("single position symbol 14",
      THeaderWriter().BlockSize(1).FullLengthCode().CharLengths(two_chars).Put(4, 0).Put(4, 14),
      true);
  // A length-code count of 2 has no 2-bit zero count; 3 has one (here 0). Both then send an
  // empty character table, which stops them where their headers end.
  add("length-code count 2, no zero-count field",
      THeaderWriter().BlockSize(1).Put(5, 2).Put(3, 1).Put(3, 1).Put(9, 1).Put(1, 0), true);
  add("length-code count 3, zero-count field",
      THeaderWriter().BlockSize(1).Put(5, 3).Put(3, 1).Put(3, 2).Put(3, 2).Put(2, 0).Put(9, 1).Put(
          1, 0),
      true);

  for (const TCase& c : table) {
    SCOPED_TRACE(c.name);
    const TRun run = RunBoth(c.header.bytes(), 100);
    EXPECT_EQ(run.error, "Bad decode table in archive!");
    EXPECT_EQ(run.output_count, 0);
    if (c.fetched >= 0) {
      EXPECT_EQ(run.fetched, c.fetched);
    }
  }
}

// The limits of those checks pass valid input: a zero run that fills CharLengths' last byte,
// the largest counts, and a length of 16 sent in the 3-bit form.
TEST(LZH5BadTables, LimitsAreAccepted) {
  TBlock at_limits;
  at_limits.symbols = {Lit('a'), Lit('b'), Lit('b'), Lit('a')};
  THeaderWriter h;
  // Character count 510: 'a'..'b' of 1 bit, then zeros to 511 (one past the alphabet).
  h.BlockSize(4).FullLengthCode().Put(9, 510);
  Lengths chars(510, 0);
  chars['a'] = chars['b'] = 1;
  for (const TLengthItem& item : CharLengthItems(chars, 'b' + 1)) {
    h.LengthSymbol(item.symbol).Put(item.width, item.extra);
  }
  h.LengthSymbol(2).Put(9, 511 - ('b' + 1) - 20);
  // Position count 14, lengths 1..13, 13 (the longest as 111 and six ones).
  Lengths positions(14);
  for (unsigned j = 0; j < 14; ++j) positions[j] = static_cast<uint8_t>(std::min(j + 1, 13u));
  h.AuxLengths(positions, 4, -1);
  h.Put(1, 0).Put(1, 1).Put(1, 1).Put(1, 0);  // a b b a
  const TRun run = RunBoth(h.bytes(), 4);
  EXPECT_EQ(run.error, "");
  EXPECT_TRUE(run.written == Str("abba"));
}

// ---------------------------------------------------------------------------------------------
// Cut, damaged and random input, and the frame's stop request and key.

TEST(LZH5Damage, CutStreamsDecodeWithZeroBitsWithoutError) {
  const TLhaMember m = ReadLhaMember(Fixture("blocks_l2.lzh"));
  const std::size_t n = m.stream.size();
  // Cuts inside a block header may leave an empty or incomplete table (refused as such); cuts
  // in the codes of a block only turn the rest into zero bits.
  for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3},
                                std::size_t{100}, n / 2, n - 8200, n - 1}) {
    SCOPED_TRACE(cut);
    const Bytes stream(m.stream.begin(), m.stream.begin() + static_cast<std::ptrdiff_t>(cut));
    const TRun run = RunBoth(stream, m.original_size);
    if (cut == 3) continue;  // the first length table, cut
    EXPECT_EQ(run.error, "");
    EXPECT_GE(run.written.size(), static_cast<std::size_t>(m.original_size));
    EXPECT_EQ(run.fetched, static_cast<int64_t>(cut));
  }
  // From a block boundary on, zero bits are blocks of 65,536 literal zero bytes.
  const TRun zeros = RunBoth(Bytes(), 70000);
  EXPECT_TRUE(zeros.written == Bytes(70000, 0));
}

TEST(LZH5Damage, DamagedAndRandomStreamsAgreeWithTheReference) {
  TXorShift next{2024};
  int failures = 0, successes = 0;
  for (const char* name : {"text_l2.lzh", "binary_l1.lzh", "tiny_l0.lzh"}) {
    const TLhaMember m = ReadLhaMember(Fixture(name));
    for (int variant = 0; variant < 60; ++variant) {
      SCOPED_TRACE(std::string(name) + " variant " + std::to_string(variant));
      Bytes stream = m.stream;
      // Mostly in the first bytes, where the tables are.
      const uint32_t span = variant % 2 ? static_cast<uint32_t>(stream.size()) : 40;
      for (int k = 0, n = 1 + static_cast<int>(next(3)); k < n; ++k) {
        const uint32_t at = next(std::min<uint32_t>(span, static_cast<uint32_t>(stream.size())));
        if (variant % 3 == 0) {
          stream[at] = static_cast<uint8_t>(next(256));
        } else {
          stream[at] ^= static_cast<uint8_t>(1u << next(8));
        }
      }
      const TRun run = RunBoth(stream, m.original_size);
      run.error.empty() ? ++successes : ++failures;
    }
  }
  for (int variant = 0; variant < 100; ++variant) {
    SCOPED_TRACE("random variant " + std::to_string(variant));
    Bytes stream = test::RandomBytes(10 + next(4000), next.x);
    if (variant % 4 == 0) stream[0] = stream[1] = 0;  // small blocks, more symbol decoding
    const TRun run = RunBoth(stream, static_cast<int32_t>(next(20000)));
    run.error.empty() ? ++successes : ++failures;
  }
  // Both outcomes were exercised.
  EXPECT_GT(failures, 20);
  EXPECT_GT(successes, 20);
}

TEST(LZH5Frame, StopRequestAndKeyedInput) {
  const TLhaMember m = ReadLhaMember(Fixture("blocks_l2.lzh"));
  ASSERT_GT(m.stream.size(), 4u * kFrameBufferSize);
  const Bytes original = RunFast(m.stream, m.original_size).written;
  // After a stop every bit reads 0; the entry is still made up to its size.
  for (int stop : {1, 2, 5}) {
    SCOPED_TRACE(stop);
    const TRun run = RunBoth(m.stream, m.original_size, {.stop_at_event = stop});
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.events.size(), static_cast<std::size_t>(stop));
    EXPECT_GE(run.written.size(), static_cast<std::size_t>(m.original_size));
    EXPECT_FALSE(run.written == original);
  }
  // The key is removed before the decoder sees the bytes, on every path of reading.
  const TRun keyed = RunBoth(m.stream, m.original_size, {.key = 0x5A3C9611});
  EXPECT_TRUE(keyed.written == original);
}

// The entry checksum is the sum of the output bytes, taken a buffer at a time. Runs of 255
// over whole buffers are the largest sums there are; sizes around one buffer and around 32
// bytes take each path of the sum.
TEST(LZH5Frame, OutputChecksumIsTheByteSumAlsoForLongRunsOf255) {
  for (const int32_t size : {1, 31, 32, 33, 8191, 8192, 8193, 65536 + 3 * 8192 + 77}) {
    SCOPED_TRACE(size);
    std::vector<TBlock> blocks;
    for (int32_t left = size; left > 0; left -= 65536) {
      const int32_t n = std::min(left, 65536);
      blocks.push_back({{Lit('\xff')}, {}, {}, {}, static_cast<uint16_t>(n)});  // 65,536 is 0
    }
    const TRun run = RunBoth(Stream(blocks), size);
    EXPECT_EQ(run.error, "");
    EXPECT_TRUE(run.written == Bytes(static_cast<std::size_t>(size), 0xFF));
    EXPECT_EQ(run.output_sum, 255 * size);
  }
}

// ---------------------------------------------------------------------------------------------
// The LHA family's wider shapes, -lh6-, -lh7- and UNLHA32's -lhx-: the same blocks over 32, 64
// and 256 KiB dictionaries, with 16, 17 and 19 position symbols and 5-bit position count fields.

Bytes SuiteArchive(const std::string& name) {
  return test::ReadFileBytes(std::string(BOOTLEAF_TEST_DATA_DIR) + "/lha/" + name);
}

const TShape& LongMemberShape(const std::string& archive) {
  if (archive.find("lhx") != std::string::npos) return kLhx;
  return archive.find("lh6") != std::string::npos ? kLh6 : kLh7;
}

// Members of other archivers (LHa for UNIX, Explzh, LHMelt, the Amiga's and MorphOS's LHA),
// the long ones over many refills: exact by their CRC-16, all of the stream read, and the
// reference agrees on every event.
TEST(LZH6And7, MembersOfOtherArchiversDecodeExactly) {
  for (const char* archive :
       {"lha_unix114i/lh6_long.lzh", "lha_unix114i/lh7_long.lzh", "explzh_723/h2_lh6.lzh",
        "explzh_723/h1_lh7.lzh", "lhmelt_16536/h0_lh7.lzh", "lha_amiga_212/lh6.lzh",
        "morphos_lha_2717/h2_lh6.lzh", "unlha32/h2_lhx.lzh", "unlha32/lhx_long.lzh"}) {
    SCOPED_TRACE(archive);
    const TShape& shape = LongMemberShape(archive);
    const TLhaMember m = ReadLhaMember(SuiteArchive(archive), shape.name);
    const TRun run = RunBoth(m.stream, m.original_size, {.shape = &shape});
    EXPECT_EQ(run.error, "");
    EXPECT_EQ(run.written.size(), static_cast<std::size_t>(m.original_size));
    EXPECT_EQ(Crc16(run.written), m.crc);
    EXPECT_EQ(run.fetched, static_cast<int64_t>(m.stream.size()));
  }
}

// Matches over the whole dictionary, after a history of varied bytes longer than it: every
// position symbol, the farthest at both ends of its range, and distances just past -lh5-'s.
TEST(LZH6And7, MatchesReachAcrossTheWholeDictionary) {
  for (const TShape* shape : {&kLh6, &kLh7, &kLhx}) {
    SCOPED_TRACE(shape->name);
    const unsigned dict = shape->dict();
    TLcg next{99};
    std::vector<TBlock> blocks;
    for (unsigned made = 0; made < dict + 5000; made += 30000) {
      TBlock history;
      for (unsigned i = 0; i < 30000; ++i) history.symbols.push_back({next(256)});
      blocks.push_back(history);
    }
    std::vector<unsigned> distances = {dict, dict - 1, dict / 2 + 1, dict / 2, 16385, 8193, 8192, 1,
                                       2,    3};
    for (unsigned j = 2; j < shape->positions; ++j) {
      distances.push_back((1u << (j - 1)) + 1 + next(1u << (j - 1)));
    }
    TBlock far;
    for (const unsigned d : distances) {
      far.symbols.push_back(Match(3 + next(254), d));
      far.symbols.push_back({next(256)});
    }
    blocks.push_back(far);
    const auto expected = static_cast<int32_t>(Meaning(blocks, INT32_MAX, *shape).size());
    const TRun run = RunBoth(Stream(blocks, *shape), expected, {.shape = shape});
    EXPECT_EQ(run.error, "");
    EXPECT_TRUE(run.written == Meaning(blocks, expected, *shape));
  }
}

// The 5-bit count field says up to the shape's own number of position symbols, and a single
// symbol is one of them; beyond, the table is bad, stopped right after the field.
TEST(LZH6And7, PositionCodesBeyondTheShapeAreBadTables) {
  const Lengths two_chars = LengthsOf({{'a', 1}, {'b', 1}});
  for (const TShape* shape : {&kLh6, &kLh7, &kLhx}) {
    const unsigned np = shape->positions;
    std::vector<unsigned> all;
    for (unsigned j = 0; j < np; ++j) all.push_back(j);
    const auto header = [&] {
      return THeaderWriter().BlockSize(2).FullLengthCode().CharLengths(two_chars);
    };
    const struct {
      std::string name;
      THeaderWriter header;
      bool bad;
    } cases[] = {
        {"count of all", header().AuxLengths(FlatLengths(np, all), 5, -1), false},
        {"count one more", header().Put(5, np + 1), true},
        {"count 31", header().Put(5, 31), true},
        {"single symbol, the farthest", header().Put(5, 0).Put(5, np - 1), false},
        {"single symbol one past", header().Put(5, 0).Put(5, np), true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(shape->name) + ", " + c.name);
      THeaderWriter h = c.header;
      h.Put(1, 0).Put(1, 1);  // a b
      const TRun run = RunBoth(h.bytes(), 2, {.shape = shape});
      if (c.bad) {
        EXPECT_EQ(run.error, "Bad decode table in archive!");
        EXPECT_EQ(run.fetched, FetchedAfter(c.header.bits()));
      } else {
        EXPECT_EQ(run.error, "");
        EXPECT_TRUE(run.written == Str("ab"));
      }
    }
  }
}

// Stop requests, keyed input, damaged and random streams: the reference agrees in everything,
// and the wider window goes back to the heap on every way out.
TEST(LZH6And7, StoppedKeyedAndDamagedStreamsAgreeWithTheReference) {
  TXorShift next{4711};
  int failures = 0, successes = 0;
  for (const char* archive :
       {"lha_unix114i/lh6_long.lzh", "lha_unix114i/lh7_long.lzh", "unlha32/lhx_long.lzh"}) {
    SCOPED_TRACE(archive);
    const TShape* shape = &LongMemberShape(archive);
    const TLhaMember m = ReadLhaMember(SuiteArchive(archive), shape->name);
    ASSERT_GT(m.stream.size(), 4u * kFrameBufferSize);
    const Bytes original = RunFast(m.stream, m.original_size, {.shape = shape}).written;
    for (const int stop : {1, 4}) {
      const TRun run = RunBoth(m.stream, m.original_size, {.stop_at_event = stop, .shape = shape});
      EXPECT_EQ(run.events.size(), static_cast<std::size_t>(stop));
      EXPECT_FALSE(run.written == original);
    }
    EXPECT_TRUE(RunBoth(m.stream, m.original_size, {.key = 0x5A3C9611, .shape = shape}).written ==
                original);

    const std::size_t before = HeapBytesInUse();
    for (int variant = 0; variant < 12; ++variant) {
      SCOPED_TRACE(variant);
      Bytes stream = m.stream;
      // In the first tables, or anywhere: a flip there puts the codes after it out of step,
      // which the next block header mostly shows. The short size stops after a few slides.
      const auto span = static_cast<uint32_t>(variant % 3 == 0 ? 40 : stream.size());
      for (int k = 0, n = 1 + static_cast<int>(next(3)); k < n; ++k) {
        stream[next(span)] ^= static_cast<uint8_t>(1u << next(8));
      }
      const int32_t size = variant % 2 ? m.original_size : 70000;
      RunBoth(stream, size, {.shape = shape}).error.empty() ? ++successes : ++failures;
      EXPECT_EQ(HeapBytesInUse(), before);
    }
    for (int variant = 0; variant < 40; ++variant) {
      SCOPED_TRACE("random " + std::to_string(variant));
      Bytes stream = test::RandomBytes(10 + next(4000), next.x);
      if (variant % 4 == 0) stream[0] = stream[1] = 0;  // small blocks, more symbol decoding
      RunBoth(stream, static_cast<int32_t>(next(100000)), {.shape = shape}).error.empty()
          ? ++successes
          : ++failures;
      EXPECT_EQ(HeapBytesInUse(), before);
    }
  }
  // Both outcomes were exercised.
  EXPECT_GT(failures, 10);
  EXPECT_GT(successes, 5);
}

}  // namespace
}  // namespace bootleaf
