// Method 2 (LZH): the adaptive code model, the decoder, the encoder, and agreement with other
// -lh1- coders (lhasa decodes our streams, our decoder reads jLHA's).
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archive/bit_reader.h"
#include "archive/frame.h"
#include "archive/lzh/lzh_model.h"
#include "archive/lzh/lzh_symbol_code.h"
#include "platform/heap.h"
#include "tests/test_util.h"

namespace bootleaf {
namespace {

using test::Bytes;
using test::ToHex;

// ---------------------------------------------------------------------------------------------
// Helpers

// The code of symbol in the current model, first bit first.
std::string CodeOf(lzh::TLZHWorkArea& area, unsigned symbol) {
  std::string code;
  for (unsigned n = area.NodeParent[lzh::kLeafBase + symbol]; n != lzh::RootNode;
       n = area.NodeParent[n]) {
    code.insert(code.begin(), (n & 1) ? '1' : '0');
  }
  return code;
}

// Builds method-2 streams symbol by symbol, with a code model of its own kept in step.
class TStreamBuilder {
 public:
  TStreamBuilder() {
    lzh::AllocateLZHWorkArea(area_);
    lzh::InitSymbolTree(area_);
  }
  TStreamBuilder& Symbol(unsigned symbol) {
    Bits(CodeOf(area_, symbol));
    lzh::UpdateSymbolTree(area_, static_cast<int>(symbol));
    return *this;
  }
  TStreamBuilder& Literal(uint8_t b) { return Symbol(b); }
  TStreamBuilder& Match(unsigned length, unsigned offset) {
    Symbol(length + 253);
    const unsigned high = offset >> 6;
    for (unsigned i = 0; i < lzh::OffsetCodeLen[high]; ++i)
      bits_.push_back((lzh::OffsetCode[high] >> (7 - i)) & 1);
    for (int i = 5; i >= 0; --i) bits_.push_back((offset >> i) & 1);
    return *this;
  }
  TStreamBuilder& Bits(const std::string& bits) {
    for (char c : bits) bits_.push_back(c == '1');
    return *this;
  }
  Bytes Finish() const {  // the last byte padded with zero bits
    Bytes out((bits_.size() + 7) / 8);
    for (std::size_t i = 0; i < bits_.size(); ++i)
      if (bits_[i]) out[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    return out;
  }

 private:
  lzh::TLZHWorkArea area_;
  std::vector<bool> bits_;
};

struct TSymbolRecord {
  unsigned symbol;
  unsigned offset;       // matches only
  unsigned code_length;  // bits of the symbol's code
  bool operator==(const TSymbolRecord&) const = default;
};

// The oracle: the format read plainly, one step at a time through the model reader (a byte
// taken before a step whenever 8 bits or fewer are left, counted as 0 in the offset steps when
// the frame reports the end). It shares only the code model with the
// decoder under test; the model itself is checked against the other -lh1- coders.
void ReferenceExpand(TFrame& frame, int32_t expected_size,
                     std::vector<TSymbolRecord>* trace = nullptr) {
  if (expected_size == 0) return;
  lzh::TLZHWorkArea area;
  lzh::AllocateLZHWorkArea(area);
  lzh::InitSymbolTree(area);
  uint8_t* ring = area.Ring.data();
  std::memset(ring, ' ', lzh::RingSize);
  TByteReader<TTakeBeforeStep, TFrame> reader(frame);
  auto bits = [&](unsigned n, bool zero_at_end) { return reader.Take(n, zero_at_end); };
  unsigned r = lzh::RingStart;
  int32_t produced = 0;
  auto put = [&](uint8_t c) {  // a last match that runs past the size is cut there
    if (produced == expected_size) return;
    frame.WriteOutputByte(c);
    ring[r] = c;
    r = (r + 1) % lzh::RingSize;
    ++produced;
  };
  while (produced < expected_size) {
    unsigned c = area.NodeChild[lzh::RootNode];
    unsigned length = 0;
    while (c < lzh::kLeafBase) {
      c = area.NodeChild[c + bits(1, false)];
      ++length;
    }
    const unsigned s = c - lzh::kLeafBase;
    lzh::UpdateSymbolTree(area, static_cast<int>(s));
    if (s < 256) {
      if (trace) trace->push_back({s, 0, length});
      put(static_cast<uint8_t>(s));
      continue;
    }
    const unsigned b = bits(8, true);
    const unsigned code_length = lzh::OffsetLenByByte[b];
    const unsigned extra = bits(code_length - 2, true);
    const unsigned offset =
        lzh::OffsetHighByByte[b] * 64u + (((b << (code_length - 2)) | extra) & 0x3F);
    if (trace) trace->push_back({s, offset, length});
    const unsigned from = (r + lzh::RingSize - offset - 1) % lzh::RingSize;
    for (unsigned k = 0; k < s - 253; ++k) put(ring[(from + k) % lzh::RingSize]);
  }
}

// What one expansion shows from outside: the bytes written, the progress reports and how far
// the frame's input cursor went (through the checksum of the bytes delivered).
struct TExpansion {
  Bytes output;
  std::vector<int32_t> progress;
  int32_t input_checksum = 0;
  bool operator==(const TExpansion&) const = default;
};

using TExpandFunction = void (*)(TFrame&, int32_t);

// Runs a decoder in a frame of its own. A handler asks for a stop at progress call stop_at.
TExpansion RunExpand(TExpandFunction expand, const Bytes& stored, int32_t expected_size,
                     int stop_at = 0) {
  TMemoryStream source(stored);
  TMemoryStream dest;
  TExpansion result;
  const TShowProgressEvent progress = [&](int32_t& percent) {
    result.progress.push_back(percent);
    if (static_cast<int>(result.progress.size()) == stop_at) percent = -1;
  };
  TFrame::Setup setup;
  setup.source_size = static_cast<int32_t>(stored.size());
  setup.output_allowance = INT32_MAX;
  setup.progress = &progress;
  TFrame frame(dest, source, setup);
  expand(frame, expected_size);
  frame.Finish();
  result.output = dest.Bytes();
  result.input_checksum = frame.InputChecksum();
  return result;
}

void ReferenceExpandNoTrace(TFrame& frame, int32_t expected_size) {
  ReferenceExpand(frame, expected_size);
}

std::vector<TSymbolRecord> TraceOf(const Bytes& stored, int32_t expected_size) {
  TMemoryStream source(stored);
  TMemoryStream dest;
  TFrame::Setup setup;
  setup.source_size = static_cast<int32_t>(stored.size());
  setup.output_allowance = INT32_MAX;
  TFrame frame(dest, source, setup);
  std::vector<TSymbolRecord> trace;
  ReferenceExpand(frame, expected_size, &trace);
  return trace;
}

unsigned LongestCode(const std::vector<TSymbolRecord>& trace) {
  unsigned longest = 0;
  for (const auto& t : trace) longest = std::max(longest, t.code_length);
  return longest;
}

Bytes EncodeLZH(const Bytes& input) { return test::Encode(kMethodLZH, input); }
Bytes DecodeLZH(const Bytes& stored, std::size_t size) {
  return test::Decode(kMethodLZH, stored, static_cast<int32_t>(size));
}

// The encoder's output for a corpus file, made once per test program.
const Bytes& EncodedCorpus(const std::string& name) {
  static std::map<std::string, Bytes> cache;
  auto it = cache.find(name);
  if (it == cache.end()) it = cache.emplace(name, EncodeLZH(test::ReadCorpus(name))).first;
  return it->second;
}

// An input that drives symbol codes past 16 bits. Apart from a 120-byte dictionary sent once
// as literals, it is made only of matches whose counts per length grow like Fibonacci numbers
// (lengths 9, 8, ... 3 and 60): the counts then shape the tree into a chain, and the unused
// symbols hang about 17 levels deep by the time the last bytes (new literals) are coded. The
// matches are runs of 60 spaces, repeats of the dictionary, and copies of dictionary pieces
// whose next byte differs from what followed every earlier occurrence of the piece, so that
// each copy is coded as one match of exactly its length.
Bytes LongCodeInput() {
  uint32_t x = 2024;
  auto random_below = [&](uint32_t n) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x % n;
  };
  constexpr unsigned kDictSize = 120;
  std::vector<uint8_t> dict;  // distinct bytes, no space: no piece of it matches by chance
  for (unsigned v = 1; v < 0x80; ++v)
    if (v != ' ') dict.push_back(static_cast<uint8_t>(v));
  for (std::size_t i = dict.size() - 1; i > 0; --i)
    std::swap(dict[i], dict[random_below(static_cast<uint32_t>(i + 1))]);
  dict.resize(kDictSize);

  const std::pair<unsigned, unsigned> schedule[] = {{60, 9106}, {3, 5858}, {4, 3608}, {5, 2250},
                                                    {6, 1358},  {7, 892},  {8, 466},  {9, 446}};
  std::vector<unsigned> units;
  for (auto [length, count] : schedule) units.insert(units.end(), count, length);
  for (std::size_t i = units.size() - 1; i > 0; --i)
    std::swap(units[i], units[random_below(static_cast<uint32_t>(i + 1))]);

  Bytes out(dict.begin(), dict.end());
  std::size_t dict_at = 0;
  struct TCopy {
    std::size_t at;
    unsigned end;   // in the dictionary
    int next = -1;  // the byte that followed
  };
  std::deque<TCopy> recent;  // copies still inside the window
  int open_end = -1;         // end of the last unit if it was a copy
  auto may_follow = [&](unsigned end, int byte) {
    if (byte == dict[end]) return false;
    for (const TCopy& c : recent)
      if (c.end == end && c.next == byte) return false;
    return true;
  };
  auto follow = [&](int byte) {  // the next unit begins with byte
    if (open_end >= 0) recent.back().next = byte;
    open_end = -1;
  };
  for (std::size_t u = 0; u < units.size(); ++u) {
    while (!recent.empty() && recent.front().at + lzh::RingSize + 256 < out.size())
      recent.pop_front();
    // Repeat the dictionary before it leaves the window.
    if (out.size() - dict_at > 3500 && (open_end < 0 || may_follow(open_end, dict[0]))) {
      follow(dict[0]);
      dict_at = out.size();
      out.insert(out.end(), dict.begin(), dict.end());
    }
    const unsigned length = units[u];
    if (length == 60) {
      follow(' ');
      out.insert(out.end(), 60, ' ');
      continue;
    }
    const bool space_next = u + 1 < units.size() && units[u + 1] == 60;
    unsigned p;
    do {
      p = random_below(kDictSize - length);
    } while ((open_end >= 0 && !may_follow(open_end, dict[p])) ||
             (space_next && !may_follow(p + length, ' ')));
    follow(dict[p]);
    out.insert(out.end(), dict.begin() + p, dict.begin() + p + length);
    recent.push_back({out.size(), p + length});
    open_end = static_cast<int>(p + length);
  }
  follow(0x80);
  for (unsigned b = 0x80; b < 0x88; ++b) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// LHA's CRC-16 (polynomial 0xA001 reflected, start 0).
uint16_t Crc16(const Bytes& data) {
  uint16_t crc = 0;
  for (uint8_t b : data) {
    crc ^= b;
    for (int i = 0; i < 8; ++i)
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

// A one-entry LHA archive (level-0 header) holding a bare -lh1- stream.
Bytes LhaArchive(const Bytes& stream, const Bytes& plain, const std::string& name) {
  Bytes body = test::ToBytes("-lh1-");
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) body.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  auto put16 = [&](uint16_t v) {
    body.push_back(static_cast<uint8_t>(v));
    body.push_back(static_cast<uint8_t>(v >> 8));
  };
  put32(static_cast<uint32_t>(stream.size()));
  put32(static_cast<uint32_t>(plain.size()));
  put16(0);                          // time
  put16((22 << 9) | (4 << 5) | 12);  // date: 12 April 2002
  body.push_back(0x20);              // attributes
  body.push_back(0);                 // header level
  body.push_back(static_cast<uint8_t>(name.size()));
  body.insert(body.end(), name.begin(), name.end());
  put16(Crc16(plain));
  uint8_t sum = 0;
  for (uint8_t b : body) sum = static_cast<uint8_t>(sum + b);
  // Header size and sum, header, data, and a 0 that ends the archive.
  Bytes archive(2 + body.size() + stream.size() + 1, 0);
  archive[0] = static_cast<uint8_t>(body.size());
  archive[1] = sum;
  std::copy(body.begin(), body.end(), archive.begin() + 2);
  std::copy(stream.begin(), stream.end(),
            archive.begin() + 2 + static_cast<std::ptrdiff_t>(body.size()));
  return archive;
}

#if !defined(_WIN32)
bool ProgramOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string dirs = path;
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// The bytes lhasa prints for the one entry of an archive; false when lhasa fails.
bool LhasaPrint(const std::string& archive_path, Bytes& out) {
  const std::string command = "lhasa pq '" + archive_path + "' 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  out.clear();
  uint8_t block[65536];
  std::size_t n;
  while ((n = std::fread(block, 1, sizeof block, pipe)) > 0)
    out.insert(out.end(), block, block + n);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
#else
// The peers run through POSIX pipes; the Windows run leaves their cases out
// (tests/windows/tests.cmake).
bool ProgramOnPath(const std::string&) { return false; }
bool LhasaPrint(const std::string&, Bytes&) { return false; }
#endif

// ---------------------------------------------------------------------------------------------
// The code model

TEST(LZHModel, OffsetTablesAreTheCanonicalPrefixCode) {
  unsigned per_length[9] = {};
  for (unsigned v = 0; v < 64; ++v) ++per_length[lzh::OffsetCodeLen[v]];
  EXPECT_EQ(std::vector<unsigned>(per_length + 3, per_length + 9),
            (std::vector<unsigned>{1, 3, 8, 12, 24, 16}));
  for (unsigned v = 0; v < 63; ++v)
    EXPECT_EQ(lzh::OffsetCode[v + 1], lzh::OffsetCode[v] + (1u << (8 - lzh::OffsetCodeLen[v])))
        << v;
  for (unsigned b = 0; b < 256; ++b) {
    const unsigned v = lzh::OffsetHighByByte[b];
    ASSERT_LT(v, 64u);
    EXPECT_EQ(lzh::OffsetLenByByte[b], lzh::OffsetCodeLen[v]) << b;
    EXPECT_LE(lzh::OffsetCode[v], b);
    EXPECT_LT(b, lzh::OffsetCode[v] + (1u << (8 - lzh::OffsetCodeLen[v]))) << b;
  }
  const struct {
    unsigned v, length, code;
  } rows[] = {{0, 3, 0x00},  {1, 4, 0x20},  {3, 4, 0x40},  {4, 5, 0x50},
              {11, 5, 0x88}, {12, 6, 0x90}, {23, 6, 0xBC}, {24, 7, 0xC0},
              {47, 7, 0xEE}, {48, 8, 0xF0}, {63, 8, 0xFF}};
  for (const auto& row : rows) {
    EXPECT_EQ(lzh::OffsetCodeLen[row.v], row.length) << row.v;
    EXPECT_EQ(lzh::OffsetCode[row.v], row.code) << row.v;
  }
}

TEST(LZHModel, FreshTreeGivesNineBitsBelow116AndEightAbove) {
  lzh::TLZHWorkArea area;
  lzh::AllocateLZHWorkArea(area);
  lzh::InitSymbolTree(area);
  EXPECT_EQ(CodeOf(area, 0x41), "111001101");
  EXPECT_EQ(CodeOf(area, 0), "110001100");
  EXPECT_EQ(CodeOf(area, 256), "10001100");
  for (unsigned s = 0; s < lzh::SymbolCount; ++s)
    EXPECT_EQ(CodeOf(area, s).size(), s < 116 ? 9u : 8u) << s;
}

// Sibling property, links both ways, the leaf map, the sentinel.
void ExpectConsistentTree(lzh::TLZHWorkArea& area, unsigned step) {
  const uint16_t* freq = area.NodeFreq.data();
  const uint16_t* child = area.NodeChild.data();
  const uint16_t* parent = area.NodeParent.data();
  std::vector<int> leaf_of(lzh::SymbolCount, -1);
  for (unsigned n = 0; n < lzh::NodeCount; ++n) {
    if (n + 1 < lzh::NodeCount) {
      ASSERT_LE(freq[n], freq[n + 1]) << "step " << step << " node " << n;
    }
    const unsigned c = child[n];
    if (c >= lzh::kLeafBase) {
      ASSERT_LT(c - lzh::kLeafBase, unsigned{lzh::SymbolCount});
      ASSERT_EQ(leaf_of[c - lzh::kLeafBase], -1) << "symbol twice, step " << step;
      leaf_of[c - lzh::kLeafBase] = static_cast<int>(n);
      ASSERT_EQ(parent[c], n) << "step " << step;
    } else {
      ASSERT_EQ(c % 2, 0u);
      ASSERT_LT(c + 1, n) << "step " << step;
      ASSERT_EQ(parent[c], n);
      ASSERT_EQ(parent[c + 1], n);
      ASSERT_EQ(freq[n], freq[c] + freq[c + 1]) << "step " << step << " node " << n;
    }
  }
  ASSERT_EQ(parent[lzh::RootNode], 0);
  ASSERT_EQ(freq[lzh::NodeCount], 0xFFFF);
}

TEST(LZHModel, UpdatesKeepTheTreeConsistentAndRebuildAtSymbol32455) {
  lzh::TLZHWorkArea area;
  lzh::AllocateLZHWorkArea(area);
  lzh::InitSymbolTree(area);
  uint32_t x = 99;
  for (unsigned step = 1; step <= 70000; ++step) {
    x = x * 1103515245 + 12345;
    // Skewed: a few symbols very often, the rest now and then.
    const unsigned s = (x >> 16) % 4 ? (x >> 8) % 8 : (x >> 8) % lzh::SymbolCount;
    lzh::UpdateSymbolTree(area, static_cast<int>(s));
    ExpectConsistentTree(area, step);
    if (HasFatalFailure()) return;
    // The root counts every symbol until the update for the 32,455th halves the counts.
    if (step <= 32454) {
      ASSERT_EQ(area.NodeFreq[lzh::RootNode], 314 + step);
    } else if (step == 32455) {
      EXPECT_LT(area.NodeFreq[lzh::RootNode], 20000);
    }
  }
}

// Every form of the update, from the leaf, along the walked path (the decoder's) and the
// encoder's coder, which keeps every node's code, must leave the same arrays after every
// symbol, and so must the climb by a count of levels that the decoder's form uses, given a
// wrong count: a wrong guess may cost time, never the result. The coder must also give the
// code the tree has before each update. The streams make leaves move to shallower and deeper
// places (changing favourites), move inner nodes (alternating groups), make codes longer than
// 16 bits (the encoder's symbols for LongCodeInput) and run across halvings.
TEST(LZHModel, EveryFormOfTheUpdateLeavesTheSameTree) {
  const auto uniform = [](uint32_t x, unsigned) { return (x >> 8) % lzh::SymbolCount; };
  const auto skewed = [](uint32_t x, unsigned) {
    return (x >> 16) % 4 ? (x >> 8) % 8 : (x >> 8) % lzh::SymbolCount;
  };
  const auto shifting = [](uint32_t x, unsigned step) {  // the favourites change every 3000
    return (step / 3000 * 37 + (x >> 8) % ((x >> 20) % 2 ? 4 : 40)) % lzh::SymbolCount;
  };
  const auto groups = [](uint32_t x, unsigned step) {  // two groups in turn, bursts of 500
    return (step / 500 % 2 ? 256 : 0) + (x >> 8) % 50;
  };
  const auto long_codes = [](uint32_t, unsigned step) {  // the encoder's, over and over
    static const std::vector<TSymbolRecord> trace = [] {
      const Bytes input = LongCodeInput();
      return TraceOf(EncodeLZH(input), static_cast<int32_t>(input.size()));
    }();
    return trace[(step - 1) % trace.size()].symbol;
  };
  const struct {
    const char* what;
    unsigned (*symbol)(uint32_t, unsigned);
  } cases[] = {{"uniform", uniform},
               {"skewed", skewed},
               {"shifting", shifting},
               {"groups", groups},
               {"long codes", long_codes}};
  unsigned longest = 0;
  for (const auto& c : cases) {
    lzh::TLZHWorkArea plain, along, miscounted, coded;
    for (lzh::TLZHWorkArea* area : {&plain, &along, &miscounted, &coded}) {
      lzh::AllocateLZHWorkArea(*area);
      lzh::InitSymbolTree(*area);
    }
    lzh::TSymbolCoder coder;
    coder.Reset(coded);
    lzh::detail::TIgnoreMoves on_move;
    uint32_t x = 7;
    for (unsigned step = 1; step <= 80000; ++step) {
      x = x * 1103515245 + 12345;
      const unsigned s = c.symbol(x, step);
      const std::string code = CodeOf(plain, s);
      longest = std::max(longest, static_cast<unsigned>(code.size()));
      const uint32_t entry = coder.CodeAndCount(coded, s);
      std::string coder_code;
      for (unsigned i = lzh::TSymbolCoder::LengthOf(entry); i-- > 0;)
        coder_code += (lzh::TSymbolCoder::CodeOf(entry) >> i & 1) ? '1' : '0';
      ASSERT_EQ(coder_code, code) << c.what << " step " << step;
      // The path a decoder walks: from the root down to the leaf, read off the parent links.
      std::vector<uint16_t> path;
      for (unsigned n = along.NodeParent[lzh::kLeafBase + s];; n = along.NodeParent[n]) {
        path.insert(path.begin(), static_cast<uint16_t>(n));
        if (n == lzh::RootNode) break;
      }
      const auto depth = static_cast<unsigned>(path.size() - 1);
      lzh::UpdateSymbolTree(plain, static_cast<int>(s));
      if (miscounted.NodeFreq[lzh::RootNode] == lzh::FreqLimit) {
        lzh::UpdateSymbolTree(miscounted, static_cast<int>(s));
      } else {
        const unsigned levels = (depth + x % 5) % 12;  // right one time in five at most
        lzh::detail::CountLevelsUp(miscounted.NodeFreq.data(), miscounted.NodeChild.data(),
                                   miscounted.NodeParent.data(),
                                   miscounted.NodeParent[lzh::kLeafBase + s], levels, on_move);
      }
      lzh::UpdateSymbolTreeAlongPath(along, static_cast<int>(s), path.data(), depth, on_move);
      for (const lzh::TLZHWorkArea* area : {&along, &miscounted, &coded}) {
        ASSERT_TRUE(std::equal(plain.NodeFreq.data(), plain.NodeFreq.data() + lzh::NodeCount + 1,
                               area->NodeFreq.data()))
            << c.what << " step " << step;
        ASSERT_TRUE(std::equal(plain.NodeChild.data(), plain.NodeChild.data() + lzh::NodeCount,
                               area->NodeChild.data()))
            << c.what << " step " << step;
        ASSERT_TRUE(std::equal(plain.NodeParent.data(),
                               plain.NodeParent.data() + lzh::kNodeParentEntries,
                               area->NodeParent.data()))
            << c.what << " step " << step;
      }
    }
  }
  EXPECT_GT(longest, 16u);  // the coder's codes of more than 16 bits were checked too
}

// ---------------------------------------------------------------------------------------------
// The encoder

TEST(LZHEncoder, WorkedExamples) {
  const struct {
    Bytes input;
    const char* stored;
  } cases[] = {
      {{}, ""},  // not even a flushed byte
      {{0x41}, "E6 80"},
      {Bytes(4, 0x41), "E6 C6 00 00"},  // literal, then a 3-byte match at offset 0
      {test::ToBytes("abcabcabc"), "F6 FB BD F1 E0 20"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToHex(EncodeLZH(c.input)), c.stored) << ToHex(c.input);
}

TEST(LZHEncoder, ChoosesTheExpectedSymbols) {
  using TPair = std::pair<unsigned, unsigned>;  // symbol, offset (matches only)
  const struct {
    Bytes input;
    std::vector<TPair> symbols;
  } cases[] = {
      // A run: one literal, then matches of 60 at offset 0, the last cut to what is left.
      {Bytes(100, 0x41), {{65, 0}, {313, 0}, {292, 0}}},
      {test::ToBytes("abcabcabc"), {{'a', 0}, {'b', 0}, {'c', 0}, {259, 2}}},
  };
  for (const auto& c : cases) {
    std::vector<TPair> symbols;
    for (const auto& t : TraceOf(EncodeLZH(c.input), static_cast<int32_t>(c.input.size())))
      symbols.emplace_back(t.symbol, t.offset);
    EXPECT_EQ(symbols, c.symbols) << ToHex(c.input);
  }
}

// Pins every bit the encoder writes for some real data (the tree hash, the tie rules, the
// code model): a change here changes the archives it produces.
TEST(LZHEncoder, OutputOfCorpusPrefixesIsUnchanged) {
  const struct {
    const char* corpus;
    std::size_t size;
    uint16_t crc;
  } cases[] = {
      {"text.txt", 14769, 0xE44B}, {"winexe.bin", 30566, 0x3FD8}, {"picture.bmp", 3162, 0x5663}};
  for (const auto& c : cases) {
    const Bytes all = test::ReadCorpus(c.corpus);
    const Bytes stored = EncodeLZH(Bytes(all.begin(), all.begin() + 65536));
    EXPECT_EQ(stored.size(), c.size) << c.corpus;
    EXPECT_EQ(Crc16(stored), c.crc) << c.corpus;
  }
}

TEST(LZHEncoder, StopRequestEndsTheInputWhereItWasAsked) {
  const Bytes input = test::ReadCorpus("text.txt");
  const Bytes part(input.begin(), input.begin() + 20000);
  for (int stop_at : {1, 2}) {
    TParcel parcel;
    parcel.CompressionMargin = kUnlimitedCompressionMargin;
    std::vector<int32_t> seen;
    parcel.OnShowProgress = [&](int32_t& p) {
      seen.push_back(p);
      if (static_cast<int>(seen.size()) == stop_at) p = -1;
    };
    const Bytes stored = test::Encode(kMethodLZH, part, &parcel);
    // Every read is followed by a look at EndOfInput, so the input is what came before.
    const std::size_t kept = static_cast<std::size_t>(stop_at - 1) * kFrameBufferSize;
    EXPECT_EQ(stored, EncodeLZH(Bytes(part.begin(), part.begin() + kept))) << stop_at;
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(stop_at));
  }
}

TEST(LZHEncoder, OutputPastTheAllowanceRaisesAndFreesTheWorkArea) {
  TParcel parcel;  // CompressionMargin 0: the output may not reach the input's size
  const std::size_t before = HeapBytesInUse();
  EXPECT_THROW(test::Encode(kMethodLZH, test::RandomBytes(30000, 3), &parcel), EUnableToCompress);
  EXPECT_EQ(HeapBytesInUse(), before);
}

// ---------------------------------------------------------------------------------------------
// The decoder

TEST(LZHDecoder, ExpandsConstructedStreams) {
  const auto numbered = [](unsigned end, unsigned begin = 0) {  // bytes i * 7 for i in [begin, end)
    Bytes b;
    for (unsigned i = begin; i < end; ++i) b.push_back(static_cast<uint8_t>(i * 7));
    return b;
  };
  const auto literals = [](TStreamBuilder& s, const Bytes& bytes) {
    for (uint8_t b : bytes) s.Literal(b);
  };
  struct TCase {
    const char* what;
    std::function<void(TStreamBuilder&)> build;
    int32_t expected_size;
    Bytes output;
  };
  const TCase cases[] = {
      {"a literal, then a match of 60 at offset 0 repeats it 60 times",
       [](TStreamBuilder& s) { s.Literal('x').Match(60, 0); }, 61, Bytes(61, 'x')},
      {"offset bits 00000000 then 1 are offset 1",
       [](TStreamBuilder& s) { s.Literal('a').Literal('b').Symbol(256).Bits("000000001"); }, 5,
       test::ToBytes("ababa")},
      {"offset bits 11111111 then 111111 are offset 4095, the oldest byte",
       [&](TStreamBuilder& s) {
         literals(s, numbered(4096));
         s.Symbol(256).Bits("11111111111111");
       },
       4099, numbered(4096) + numbered(3)},
      {"a first match below position 4036 copies the initial spaces",
       [](TStreamBuilder& s) { s.Match(10, 100).Literal('!'); }, 11, test::ToBytes("          !")},
      {"positions 4036..4095 start as spaces too", [](TStreamBuilder& s) { s.Match(60, 4090); }, 60,
       Bytes(60, ' ')},
      {"a source just ahead of the destination reads the old bytes (and the window keeps them)",
       [&](TStreamBuilder& s) {
         literals(s, numbered(4096));
         s.Match(20, 4090).Match(20, 19);
       },
       4136, numbered(4096) + numbered(25, 5) + numbered(25, 5)},
      {"a source that wraps around the window end",
       [&](TStreamBuilder& s) {
         literals(s, numbered(70));  // positions 4036..4095, then 0..9
         s.Match(16, 15);            // from 4090
       },
       86, numbered(70) + numbered(70, 54)},
      {"a destination that wraps around the window end",
       [&](TStreamBuilder& s) {
         literals(s, numbered(50));  // up to position 4085
         s.Match(20, 49);            // from 4036 into 4086..4095, 0..9
       },
       70, numbered(50) + numbered(20)},
      {"the last match is cut at the expected size",
       [](TStreamBuilder& s) { s.Literal('x').Match(60, 0); }, 2, Bytes(2, 'x')},
      {"a negative size writes nothing", [](TStreamBuilder& s) { s.Literal('x'); }, -5, {}},
  };
  for (const TCase& c : cases) {
    TStreamBuilder builder;
    c.build(builder);
    const Bytes stored = builder.Finish();
    EXPECT_EQ(RunExpand(ExpandLZH, stored, c.expected_size).output, c.output) << c.what;
    EXPECT_EQ(RunExpand(ReferenceExpandNoTrace, stored, c.expected_size).output, c.output)
        << c.what << " (oracle)";
  }
}

// Every bit sequence is a valid stream, so random bytes reach every symbol, offset, overlap
// and wrap; and a stop request or the end of the data lands on every kind of step. The frame
// must see the same bytes, the same progress reports and the same input cursor as with the
// plain reading.
TEST(LZHDecoder, AgreesWithThePlainReadingOnAnyStream) {
  struct TCase {
    Bytes stored;
    int32_t expected_size;
    int stop_at;
  };
  std::vector<TCase> cases;
  for (uint32_t seed = 1; seed <= 3; ++seed) {
    const Bytes noise = test::RandomBytes(30000, seed);
    cases.push_back({noise, 100000, 0});  // ends inside the data
    cases.push_back({noise, 400000, 0});  // runs past the data on zero bits
    cases.push_back({noise, 100000, 1});  // stop at the first refill
    cases.push_back({noise, 200000, 2});  // stop in the middle
    cases.push_back({noise, 400000, static_cast<int>(seed + 1)});
  }
  const Bytes text = test::ReadCorpus("text.txt");
  const Bytes part(text.begin(), text.begin() + 60000);
  cases.push_back({EncodeLZH(part) + test::RandomBytes(9000, 4), 60000, 0});  // data behind
  for (const TCase& c : cases) {
    const TExpansion fast = RunExpand(ExpandLZH, c.stored, c.expected_size, c.stop_at);
    const TExpansion plain =
        RunExpand(ReferenceExpandNoTrace, c.stored, c.expected_size, c.stop_at);
    EXPECT_EQ(fast.output.size(), plain.output.size());
    EXPECT_TRUE(fast.output == plain.output) << "size " << c.expected_size << " stop " << c.stop_at;
    EXPECT_EQ(fast.progress, plain.progress);
    EXPECT_EQ(fast.input_checksum, plain.input_checksum);
  }
}

// A last match that runs past the expanded size is cut there: the entry is exactly its size,
// its checksum is that of those bytes, and the match's bits are still all read.
TEST(LZHDecoder, LastMatchIsCutAtTheExpectedSize) {
  const Bytes run = Bytes(100, 'A');  // a literal, then matches of 60 and 39 at offset 0
  Bytes wrapping = test::RandomBytes(4100, 5);
  wrapping.insert(wrapping.end(), wrapping.end() - 3000, wrapping.end() - 2950);
  const struct {
    const char* what;
    Bytes stored;
    Bytes plain;         // what the whole stream means
    int32_t last_start;  // where the last match begins
  } cases[] = {
      {"a run", EncodeLZH(run), run, 61},
      {"hand-made: a match across the window end, the last one from the initial spaces",
       TStreamBuilder().Literal('x').Match(60, 0).Literal('y').Match(50, 4000).Finish(),
       Bytes(61, 'x') + Bytes{'y'} + Bytes(50, ' '), 62},
      {"the encoder's stream of random bytes that end in a repeat", EncodeLZH(wrapping), wrapping,
       4100},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(DecodeLZH(c.stored, c.plain.size()) == c.plain) << c.what;
    const auto whole = static_cast<int32_t>(c.plain.size());
    for (const int32_t cut : {1, 2, 3, 30, 49}) {
      const int32_t size = whole - cut;
      SCOPED_TRACE(std::string(c.what) + ", size " + std::to_string(size));
      const Bytes want(c.plain.begin(), c.plain.begin() + size);
      const TExpansion fast = RunExpand(ExpandLZH, c.stored, size);
      EXPECT_TRUE(fast.output == want) << fast.output.size() << " bytes";
      EXPECT_EQ(fast, RunExpand(ReferenceExpandNoTrace, c.stored, size));

      TParcel parcel;
      TMemoryStream source(c.stored);
      TMemoryStream dest;
      const auto expand = [&] {
        parcel.ExpandEntry(dest, source, static_cast<int32_t>(c.stored.size()), size,
                           static_cast<int32_t>(test::ByteSum(want)), kMethodLZH, "LZH", 0);
      };
      if (size > c.last_start) {
        EXPECT_NO_THROW(expand());
        EXPECT_TRUE(dest.Bytes() == want);
      } else {  // whole symbols are left over: the data make more than the size
        EXPECT_THROW(expand(), EEntrySizeMismatch);
      }
    }
  }
}

// The decoder would go on on zero bits up to the claimed size; the frame stops it soon after
// the end of the stored data.
TEST(LZHDecoder, TruncatedInputStopsAsDamage) {
  const Bytes text = test::ReadCorpus("text.txt");
  const Bytes part(text.begin(), text.begin() + 50000);
  const Bytes stored = EncodeLZH(part);
  const Bytes half(stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(stored.size() / 2));
  EXPECT_THROW(DecodeLZH(half, part.size()), EStoredDataEnded);

  TParcel parcel;
  TMemoryStream source(half);
  TMemoryStream dest;
  EXPECT_THROW(parcel.ExpandEntry(dest, source, static_cast<int32_t>(half.size()),
                                  static_cast<int32_t>(part.size()),
                                  static_cast<int32_t>(test::ByteSum(part)), kMethodLZH, "LZH", 0),
               EStoredDataEnded);
}

// ---------------------------------------------------------------------------------------------
// Both directions

TEST(LZH, WorkAreaIsTakenPerCallAndGivenBack) {
  constexpr std::size_t kFrameBuffers = 2 * kFrameBufferSize;
  constexpr std::size_t kWorkArea = 45428;
  const Bytes stored = EncodeLZH(test::ToBytes("abcabcabc"));
  const struct {
    const char* what;
    int32_t expected_size;
    std::size_t heap;  // peak beyond what was held before
    int reads;
    std::size_t written;
    bool data_left;  // the stored data go on past the size: damage
  } cases[] = {
      {"expected size 0: nothing read, written or allocated", 0, kFrameBuffers, 0, 0, true},
      {"negative expected size: nothing read or written", -1, kFrameBuffers + kWorkArea, 0, 0,
       true},
      {"expansion", 9, kFrameBuffers + kWorkArea, 1, 9, false},
  };
  for (const auto& c : cases) {
    test::TCountingStream source(stored);
    TMemoryStream dest;
    TParcel parcel;
    int32_t checksum = 0;
    const std::size_t before = HeapBytesInUse();
    HeapResetPeak();
    bool data_left = false;
    try {
      parcel.ProcessStream(dest, source, static_cast<int32_t>(stored.size()), c.expected_size,
                           kMethodLZH, checksum, TParcelProcessMode::Expand, false);
    } catch (const EEntrySizeMismatch&) {
      data_left = true;
    }
    EXPECT_EQ(data_left, c.data_left) << c.what;
    EXPECT_EQ(HeapPeakBytes() - before, c.heap) << c.what;
    EXPECT_EQ(HeapBytesInUse(), before) << c.what;
    EXPECT_EQ(source.reads, c.reads) << c.what;
    EXPECT_EQ(dest.Bytes().size(), c.written) << c.what;
  }
  const std::size_t before = HeapBytesInUse();
  HeapResetPeak();
  EncodeLZH(test::ToBytes("abcabcabc"));
  EXPECT_EQ(HeapPeakBytes() - before, kFrameBuffers + kWorkArea) << "compression";
  EXPECT_EQ(HeapBytesInUse(), before) << "compression";
}

TEST(LZH, RoundTripsCorpusAndEdgeInputs) {
  std::vector<std::pair<std::string, Bytes>> inputs = {
      {"empty", {}},
      {"one byte", {0x00}},
      {"long run", Bytes(100000, 0)},
      {"two-byte pattern", test::ToBytes(std::string(5000, 'a') + std::string(5000, 'b'))},
      {"40000 random bytes, past the first rebuild", test::RandomBytes(40000, 9)},
  };
  for (const auto& name : test::CorpusNames()) {
    const Bytes& stored = EncodedCorpus(name);
    const Bytes input = test::ReadCorpus(name);
    EXPECT_TRUE(DecodeLZH(stored, input.size()) == input) << name;
  }
  for (const auto& [name, input] : inputs)
    EXPECT_TRUE(DecodeLZH(EncodeLZH(input), input.size()) == input) << name;
}

TEST(LZH, CodesLongerThan16BitsRoundTrip) {
  const Bytes input = LongCodeInput();
  const Bytes stored = EncodeLZH(input);
  const std::vector<TSymbolRecord> trace = TraceOf(stored, static_cast<int32_t>(input.size()));
  ASSERT_LT(trace.size(), 32455u);  // all before the first rebuild
  EXPECT_GT(LongestCode(trace), 16u);
  EXPECT_TRUE(DecodeLZH(stored, input.size()) == input);
}

// ---------------------------------------------------------------------------------------------
// Other -lh1- coders

TEST(LZHInterop, LhasaDecodesOurStreams) {
  if (!ProgramOnPath("lhasa"))
    GTEST_SKIP() << "lhasa (an independent LHA decoder) is not installed";
  std::vector<std::pair<std::string, Bytes>> inputs = {
      {"one byte", {0x41}},
      {"abcabcabc", test::ToBytes("abcabcabc")},
      {"100 bytes 0x41", Bytes(100, 0x41)},
      {"40000 random bytes", test::RandomBytes(40000, 9)},
      {"long codes", LongCodeInput()},
  };
  test::TTempDir dir;
  auto check = [&](const std::string& what, const Bytes& input, const Bytes& stored) {
    const std::string path = dir.File("entry.lzh");
    test::WriteFileBytes(path, LhaArchive(stored, input, "entry.bin"));
    Bytes printed;
    EXPECT_TRUE(LhasaPrint(path, printed)) << what;
    EXPECT_TRUE(printed == input) << what << ": lhasa printed " << printed.size() << " bytes";
  };
  for (const auto& [what, input] : inputs) check(what, input, EncodeLZH(input));
  for (const auto& name : test::CorpusNames())
    check(name, test::ReadCorpus(name), EncodedCorpus(name));

  // The window starts as spaces in lhasa too, also at positions 4036..4095.
  const Bytes leading_spaces = test::ToBytes(std::string(100, ' ') + "spaces first");
  const Bytes stored = EncodeLZH(leading_spaces);
  ASSERT_GE(TraceOf(stored, static_cast<int32_t>(leading_spaces.size()))[0].symbol, 256u);
  check("leading spaces", leading_spaces, stored);
  check("a first match from position 4041", Bytes(60, ' '),
        TStreamBuilder().Match(60, 4090).Finish());
}

TEST(LZHInterop, DecodesStreamsOfAnIndependentEncoder) {
  const auto golden = [](const std::string& name) {
    return test::ReadFileBytes(std::string(BOOTLEAF_TEST_DATA_DIR) + "/lzh/" + name);
  };
  const auto prefix = [](const std::string& corpus, std::size_t n) {
    const Bytes all = test::ReadCorpus(corpus);
    return Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
  };
  const struct {
    const char* stream;
    Bytes plain;
  } cases[] = {
      {"text100k.lh1", prefix("text.txt", 100000)},
      {"random34k.lh1", prefix("random.bin", 34000)},
  };
  for (const auto& c : cases) {
    const Bytes stored = golden(c.stream);
    EXPECT_TRUE(DecodeLZH(stored, c.plain.size()) == c.plain) << c.stream;
    EXPECT_TRUE(
        RunExpand(ReferenceExpandNoTrace, stored, static_cast<int32_t>(c.plain.size())).output ==
        c.plain)
        << c.stream << " (oracle)";
  }
}

}  // namespace
}  // namespace bootleaf
