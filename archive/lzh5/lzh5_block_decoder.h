// The decoder of the -lh5- block format (static Huffman blocks over an 8192-byte LZ77 window),
// method 4, and of its -lh6- and -lh7- shapes over 32 and 64 KiB, which only LHA archives use:
// a template over the shape, instantiated apart (lzh5_decoder.cpp, lzh5_wide_decoder.cpp) so
// that the installer stub carries -lh5- alone.
//
// The bit stream is read as TKeepWindowFull has it (archive/bit_reader.h): TStreamReader
// holds the rule and the frame's side of it. The symbol loops take its 64-bit buffer into a
// local, reloaded 8 bytes at a time while the frame's buffer has kFastInputMargin bytes, and
// hand it back holding 16 bits or more; block headers and the steps near the end of the
// buffer go through the reader itself, which asks the frame for a byte when the rule does.
// When the decoder stops or raises, the reader puts the frame's cursor where the rule has it.
//
// Table entries give symbol and bit count in one lookup (in blocks that are not mostly
// literals, a match's position code with it), and matches are copied in 16-byte blocks inside
// the window; the produced bytes go to the frame in runs.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "archive/bit_buffer.h"
#include "archive/bit_reader.h"
#include "archive/exceptions.h"
#include "archive/frame.h"
#include "archive/lzh5/lzh5_tables.h"

// Internal linkage, as if each including file held the code itself: the size build then
// inlines the decoder's steps into its one entry as it would within one file.
namespace bootleaf::lzh5::decoder {
namespace {

// The shapes of the block format. A dictionary twice as large needs one more position symbol
// (symbol j reaches back 2^(j-1) + 1 .. 2^j), so -lh6- and -lh7- have 16 and 17 of them, more
// than the 4-bit count field of -lh5- can tell. (-lh4-'s 4 KiB dictionary has -lh5-'s 14
// symbols, so the 8 KiB window reads it as it is.)
struct TBlockShape {
  int dict_bits;
  unsigned positions;            // position symbols 0 .. positions - 1
  unsigned position_count_bits;  // the count field, and a single symbol's value
  bool long_sizes = false;       // sizes of 2 GiB and more (LHA's 64-bit sizes)
};
constexpr TBlockShape kLh5Shape{kDictBits, kPositionCount, 4};
constexpr TBlockShape kLh5LongShape{kDictBits, kPositionCount, 4, true};
constexpr TBlockShape kLh6Shape{15, 16, 5, true};
constexpr TBlockShape kLh7Shape{16, 17, 5, true};
constexpr TBlockShape kLhxShape{18, 19, 5, true};

// Built for size (-Os, as the installer stub is), the decoder keeps the one fast loop, which
// decodes every block, and leaves out the branch-free loop (with its step table) for blocks that
// mix literals and matches: that loop is worth its code only where speed counts more than size.
//
// For speed the window is also larger, on the stack: the bytes made between two slides go to
// the frame in long runs, which it writes out from the window without copying them, and the
// history is moved once per run. The fast loop takes runs of literals three at a time, and the
// code lengths of a block are read ahead like symbols.
#if BOOTLEAF_SIZE_PROFILE
constexpr bool kMixedBlockLoop = false;
constexpr bool kStackWindow = false;
constexpr bool kLiteralTriples = false;
constexpr bool kLengthsAhead = false;
#else
constexpr bool kMixedBlockLoop = true;
constexpr bool kStackWindow = true;
constexpr bool kLiteralTriples = true;
constexpr bool kLengthsAhead = true;
#endif
// 16 KB runs measured as fast as 64 KB ones (within the noise) and keep the decoder's stack
// near 41 KB with the step table: a library call may run on a thread with a small stack. So the
// wider shapes, whose windows are 4 and 8 times as large, keep theirs on the heap.
constexpr int RunBytes(int dict_size) { return 2 * dict_size; }

using TReader = TStreamReader<TKeepWindowFull>;
// The model reader always holds this many bits ahead.
constexpr unsigned kWindowBits = TReader::kWindowBits;
constexpr unsigned kReloadedBits = TReader::kReloadedBits;
// The fast loop reloads its bit buffer with unconditional 8-byte loads and tests this margin
// before the first of at most two loads (a literal's reload, then a match's or the one that
// ends the loop). A reload comes with at least 56 bits less one symbol's held (9 and more), so it
// advances by at most 6 bytes: 6 + 8 bytes must be in the buffer. 16 leaves two to spare.
constexpr std::ptrdiff_t kFastInputMargin = 16;
// Match copies move 16-byte blocks, at least two, so they may write up to 31 bytes past the
// match; RunUniform's go on in pairs of blocks, up to 63 bytes past it.
constexpr int kCopyOvershoot = 64;
// Where a literal's copy reads from, behind it: far enough that the stores of the last few
// symbols have left the store buffer.
constexpr unsigned kLiteralSource = 2048;
constexpr uint8_t kSpace = 0x20;
// Character symbols from 256 are match lengths 3..256.
constexpr unsigned kFirstMatchSymbol = 256;
// Table entries below this one are literals whose whole code is in the table.
constexpr uint16_t kLiteralEntries = PackTableEntry(kFirstMatchSymbol, 0);

// The step table of RunUniform: what the next 12 bits say, with the position code of a match
// folded in where it fits in them too, so that the next symbol's lookup waits for one lookup
// only, for a match as for a literal. Built from CharTable and AuxTable for each block that
// RunUniform decodes; an entry packs
//   bits 0-5    the bits the step takes: the character code, and for a match the position code
//               with its extra bits (at most 12 + 12, 12 + 15 in -lh7-);
//   bits 6-14   the bytes the step makes: 1 for a literal, 3..256 for a match;
//   bits 15-24  the literal, or for a slow step the CharTable entry's symbol or tree node (a
//               match step holds its symbol, unused);
//   bits 27-31  the kind: a position symbol for a match, then the literal kind and the slow
//               kind (TShape), the slow one for a character code longer than the table or a
//               match whose position code does not fit: those go on from the CharTable entry,
//               with a tree walk or DecodeDistance.
// Each field is one or two instructions away: the low bits are a shift count as they stand, the
// literal is the low byte of one shift, the kind the top bits.
constexpr int kStepEntries = 1 << kCharTableBits;
constexpr unsigned kStepKindShift = 27;
constexpr uint32_t PackStep(unsigned bits, unsigned kind, unsigned length, unsigned value) {
  return bits | length << 6 | value << 15 | kind << kStepKindShift;
}
constexpr unsigned StepBits(uint32_t step) { return step & 63; }
constexpr unsigned StepKind(uint32_t step) { return step >> kStepKindShift; }
constexpr unsigned StepLength(uint32_t step) { return (step >> 6) & 511; }
constexpr unsigned StepValue(uint32_t step) { return (step >> 15) & 1023; }
static_assert(kMaxMatch < 512 && 2 * kCharCount <= 1 << 10);

// Per kind: the distance is base plus the step's last bits under mask, the copy goes to offset
// past the write position. A literal copies from kLiteralSource back to just after itself (the
// uniform loop copies for every step; later steps overwrite those bytes).
struct TStepCopy {
  uint16_t base;
  uint16_t mask;
  uint32_t offset;
};

// The pointers the symbol decoding reads. Held by value in the loops: the output goes through
// uint8_t pointers, which may alias anything reached through `this`.
struct TCodeTables {
  const uint16_t* char_table;
  const uint16_t* aux_table;  // the position code while symbols are decoded
  const uint16_t* left;
  const uint16_t* right;
};

// The symbol loops keep only the low 6 bits of the bit buffer's count: a table entry or step,
// whose bit count is its low 6 bits and whose other fields are multiples of 64, is subtracted
// whole, so that no mask stands between a lookup and the shift that waits for it (the shift
// instruction takes its count modulo 64 itself). SettleCount makes the count whole again.
inline void DropPacked(TBitBuffer& in, unsigned packed) {
  in.bits <<= packed & 63;
  in.count -= packed;
}
inline void ReloadPacked(TBitBuffer& in) {
  in.bits |= LoadBigEndian64(in.next) >> (in.count & 63);
  in.next += (~in.count & 63) >> 3;
  in.count |= 56;
}
inline void SettleCount(TBitBuffer& in) { in.count &= 63; }

// The fast loop's reader: the caller reloads.
struct TFastReader {
  TBitBuffer& in;
  unsigned Peek(unsigned n) const { return in.Peek(n); }
  void Skip(unsigned n) { in.Drop(n); }
};

// Codes longer than their lookup table: one tree step per bit from the node the entry named.
template <unsigned kAlphabet, class Reader>
inline unsigned WalkTree(Reader& in, unsigned v, const TCodeTables& t) {
  while (v >= kAlphabet) {
    v = in.Peek(1) ? t.right[v] : t.left[v];
    in.Skip(1);
  }
  return v;
}

template <unsigned kTableBits, unsigned kAlphabet, class Reader>
inline unsigned DecodeCode(Reader& in, const uint16_t* table, const TCodeTables& t) {
  const uint16_t entry = table[in.Peek(kTableBits)];
  in.Skip(TableEntryLength(entry));
  return WalkTree<kAlphabet>(in, TableEntryValue(entry), t);
}

template <class Reader>
inline unsigned TakeBits(Reader& in, unsigned n) {
  const unsigned v = in.Peek(n);
  in.Skip(n);
  return v;
}

// Position symbol j stands for distance 1 (j = 0), 2 (j = 1) or 2^(j-1) + 1 plus the value of
// j - 1 more bits. In the position table, a symbol's entry consumes those bits too.
constexpr unsigned ExtraBits(unsigned j) { return j > 1 ? j - 1 : 0; }
constexpr unsigned DistanceBase(unsigned j) { return j == 0 ? 1 : (1u << (j - 1)) + 1; }

struct TDistanceCode {
  uint16_t base;
  uint16_t mask;
};
// What follows from a shape, and the bit budgets of the loops, which grow with the position
// codes' extra bits.
template <TBlockShape kShape>
struct TShape {
  static constexpr int kDictSize = 1 << kShape.dict_bits;
  static constexpr unsigned kPositions = kShape.positions;
  static_assert(kPositions == static_cast<unsigned>(kShape.dict_bits) + 1 &&
                kPositions <= 1u << kShape.position_count_bits);
  static constexpr bool kLh5 = kShape.dict_bits == kDictBits;
  static constexpr bool kOnStack = kStackWindow && kLh5;
  static constexpr bool kOnHeap = !kLh5;
  // A flat window: the history is the dictionary's bytes before the write position, which
  // starts behind a dictionary of spaces. Once the position reaches kSlideAt, the last
  // dictionary's bytes move to the front; a match begun below kSlideAt, with its overshoot,
  // still ends inside the window. -lh5- built for size uses TextWindow as it is.
  static constexpr int kWindowBytes =
      kOnStack || kOnHeap ? kDictSize + RunBytes(kDictSize) + kMaxMatch + kCopyOvershoot
                          : kTextWindowBytes;
  static constexpr int kSlideAt = kWindowBytes - kMaxMatch - kCopyOvershoot + 1;
  static_assert(kSlideAt - 1 + kMaxMatch + kCopyOvershoot - 1 <= kWindowBytes);
  static_assert(kSlideAt > kDictSize + kMaxMatch);  // every run makes a match's bytes or more

  // The step kinds after the position symbols.
  static constexpr unsigned kLiteralStep = kPositions;
  static constexpr unsigned kSlowStep = kPositions + 1;
  static_assert(kSlowStep < 1u << (32 - kStepKindShift));

  // The most bits a position code takes with its extra bits, and a whole symbol: a character
  // code, then that. A step of RunUniform takes a character code and a position code within
  // the 12 bits of its lookup, then the extra bits.
  static constexpr unsigned kMaxExtraBits = ExtraBits(kPositions - 1);
  static constexpr unsigned kMaxPositionBits = kMaxCodeBits + kMaxExtraBits;
  static constexpr unsigned kMaxSymbolBits = kMaxCodeBits + kMaxPositionBits;
  static constexpr unsigned kMaxStepBits = kCharTableBits + kMaxExtraBits;
  // A position entry with its extra bits still fits its length field; the careful reader,
  // which holds 16 bits, takes the extra bits in one peek.
  // (DecodeDistance takes more than 16 extra bits in two peeks.)
  static_assert(kAuxTableBits + kMaxExtraBits < 1u << kEntryLengthBits);
  static_assert(kMaxExtraBits <= 2 * kWindowBits);
  // Dictionaries above 64 KiB (-lhx-) have distances beyond the 16-bit fields of the symbol
  // loops and more bits to a step than two fit in a reload: they decode symbol by symbol.
  static constexpr bool kSymbolLoops = kShape.dict_bits <= 16;
  // A reload leaves at least kReloadedBits counted, and every bit of the word is the stream's
  // own. Between reloads the loops take at most one symbol (RunFast; RunUniform's slow step),
  // or two steps (RunUniform's pair): the count never runs out, and the lookup that follows
  // reads loaded bits only.
  static_assert(!kSymbolLoops ||
                (kMaxSymbolBits <= kReloadedBits && kMaxSymbolBits + kCharTableBits <= 64));
  static_assert(!kSymbolLoops ||
                (2 * kMaxStepBits <= kReloadedBits && kMaxStepBits + kCharTableBits <= 64));
  static_assert(kMaxStepBits < 64);  // the step's 6-bit count
  // A reload with the fewest bits left moves next by this many bytes, and loads 8 more.
  static_assert(!kSymbolLoops ||
                (63 - (kReloadedBits - kMaxSymbolBits)) / 8 + 8 <= kFastInputMargin);

  static constexpr auto kDistanceCodes = [] {
    std::array<TDistanceCode, kPositions> codes{};
    for (unsigned j = 0; j < kPositions; ++j) {
      codes[j] = {static_cast<uint16_t>(DistanceBase(j)),
                  static_cast<uint16_t>((1u << ExtraBits(j)) - 1)};
    }
    return codes;
  }();

  static constexpr auto kStepCopies = [] {
    std::array<TStepCopy, kSlowStep + 1> copies{};
    for (unsigned j = 0; j < kPositions; ++j) {
      copies[j] = {kDistanceCodes[j].base, kDistanceCodes[j].mask, 0};
    }
    copies[kLiteralStep] = {kLiteralSource, 0, 1};
    return copies;
  }();
};

// Fills n entries, n a power of two (for one, the same entry is stored twice).
inline void FillSteps(uint32_t* p, unsigned n, uint32_t v) {
  if (n >= 4) {
    const uint32_t quad[4] = {v, v, v, v};
    for (unsigned k = 0; k < n; k += 4) std::memcpy(p + k, quad, sizeof quad);
  } else {
    p[0] = v;
    p[n - 1] = v;
  }
}

// Canonical codes fill the table in aligned runs: a code of len bits covers 2^(12 - len)
// entries, and a position code of n bits after it 2^(12 - len - n) of those. Where the
// position code is longer than the room left, the 8 bits of its lookup are not all in the index:
// those entries are slow steps.
//
// Every match code that leaves the same room has the same position parts over its run, so the
// run is a pattern for that room plus the code's own bits, length and symbol (the symbol, stored
// at the write position, is overwritten by the copy). A pattern is made once per block, when a
// code first needs it; a room of more than 8 bits repeats each entry of room 8's.
template <TBlockShape kShape>
void BuildStepTable(const uint16_t* char_table, const uint16_t* aux_table, uint32_t* steps) {
  using S = TShape<kShape>;
  const auto position_part = [aux_table](unsigned index, unsigned room) {
    const unsigned position = aux_table[index];
    const unsigned j = TableEntryValue(position);
    return j < S::kPositions && TableEntryLength(position) - ExtraBits(j) <= room
               ? PackStep(TableEntryLength(position), j, 0, 0)
               : PackStep(0, S::kSlowStep, 0, 0);
  };
  // Room r < 8 from 2^r - 1, 2^r entries; rooms of 8 or more share room 8's, from 255.
  uint32_t patterns[(2 << kAuxTableBits) - 1];
  unsigned made = 0;  // bit r: room r's pattern
  for (unsigned i = 0; i < kStepEntries;) {
    const unsigned len = TableEntryLength(char_table[i]);
    const unsigned c = TableEntryValue(char_table[i]);
    const unsigned room = kCharTableBits - len;  // a tree node takes all 12: room 0
    const unsigned span = 1u << room;
    if (c < kFirstMatchSymbol) {
      FillSteps(steps + i, span, PackStep(len, S::kLiteralStep, 1, c));
    } else if (c >= kCharCount) {
      steps[i] = PackStep(len, S::kSlowStep, 0, c);
    } else {
      const uint32_t own = PackStep(len, 0, c - (kFirstMatchSymbol - kThreshold), c);
      const unsigned r = std::min<unsigned>(room, kAuxTableBits);
      const unsigned size = 1u << r;
      uint32_t* const pattern = patterns + size - 1;
      if ((made >> r & 1) == 0) {
        for (unsigned k = 0; k < size; ++k) {
          pattern[k] = position_part(k << (kAuxTableBits - r), r);
        }
        made |= 1u << r;
      }
      if (room <= kAuxTableBits) {
        for (unsigned k = 0; k < span; ++k) steps[i + k] = pattern[k] + own;
      } else {
        const unsigned n = span >> kAuxTableBits;
        for (unsigned k = 0; k < size; ++k) FillSteps(steps + i + k * n, n, pattern[k] + own);
      }
    }
    i += span;
  }
}

template <TBlockShape kShape, class Reader>
inline unsigned DecodeDistance(Reader& in, const TCodeTables& t) {
  constexpr unsigned kPositions = TShape<kShape>::kPositions;
  const uint16_t entry = t.aux_table[in.Peek(kAuxTableBits)];
  unsigned j = TableEntryValue(entry);
  if (j < kPositions) {
    in.Skip(TableEntryLength(entry) - ExtraBits(j));
  } else {
    in.Skip(TableEntryLength(entry));
    j = WalkTree<kPositions>(in, j, t);
  }
  unsigned distance = DistanceBase(j);
  // The careful reader holds 16 bits: more extra bits (-lhx-) are taken in two.
  constexpr bool kWideExtra = TShape<kShape>::kMaxExtraBits > kWindowBits;
  if (const unsigned n = ExtraBits(j); kWideExtra && n > kWindowBits) {
    distance += TakeBits(in, n - kWindowBits) << kWindowBits;
    distance += TakeBits(in, kWindowBits);
  } else if (n != 0) {
    distance += in.Peek(n);
    in.Skip(n);
  }
  return distance;
}

// Each block reads only bytes written before it (it is at least its own size behind), so a
// match that overlaps itself repeats its start, as a byte-by-byte copy does.
template <unsigned kBlock>
inline void CopyBlocks(uint8_t* dst, const uint8_t* src, uint8_t* end) {
  do {
    std::memcpy(dst, src, kBlock);
    dst += kBlock;
    src += kBlock;
  } while (dst < end);
}

// CopyBlocks<16> two blocks at a time: one loop test per 32 bytes.
inline void CopyBlockPairs(uint8_t* dst, const uint8_t* src, uint8_t* end) {
  do {
    std::memcpy(dst, src, 16);
    std::memcpy(dst + 16, src + 16, 16);
    dst += 32;
    src += 32;
  } while (dst < end);
}

// Distances below 16 are rare; kept out of the hot loop so they do not crowd its registers.
[[gnu::noinline]] inline void CopyShortDistance(uint8_t* dst, unsigned distance, unsigned length) {
  const uint8_t* const src = dst - distance;
  uint8_t* const end = dst + length;
  if (distance >= 8) {
    CopyBlocks<8>(dst, src, end);
  } else if ((distance & (distance - 1)) == 0) {
    // 1, 2 or 4 (runs of a byte, and of 16- or 32-bit values, common in program code): the
    // period fits a word as it is, which is stored 32 bytes a step.
    uint64_t word;
    if (distance == 1) {
      word = *src * uint64_t{0x0101010101010101};
    } else if (distance == 2) {
      uint16_t half;
      std::memcpy(&half, src, sizeof half);
      word = half * uint64_t{0x0001000100010001};
    } else {
      uint32_t quarter;
      std::memcpy(&quarter, src, sizeof quarter);
      word = quarter * uint64_t{0x0000000100000001};
    }
    const uint64_t words[4] = {word, word, word, word};
    do {
      std::memcpy(dst, words, sizeof words);
      dst += sizeof words;
    } while (dst < end);
  } else {
    // 3, 5, 6 or 7: the bytes repeat with the period distance, so also with its first multiple
    // of 8 or more (9, 10, 12, 14); past that many bytes, 8-byte blocks can take over.
    const unsigned period = distance == 3 ? 9 : 2 * distance;
    const unsigned head = std::min(period, length);
    for (unsigned i = 0; i < head; ++i) dst[i] = src[i];
    if (length > period) CopyBlocks<8>(dst + period, dst, end);
  }
}

inline void CopyMatch(uint8_t* dst, unsigned distance, unsigned length) {
  if (distance >= 16) {
    // Most matches are at most 32 bytes long: two blocks without a loop test between them.
    const uint8_t* src = dst - distance;
    std::memcpy(dst, src, 16);
    std::memcpy(dst + 16, src + 16, 16);
    if (length > 32) CopyBlocks<16>(dst + 32, src + 32, dst + length);
  } else {
    CopyShortDistance(dst, distance, length);
  }
}

// Whether a block goes to RunUniform: unless literals make up most of it, the branch between
// literals and matches mispredicts often, and a match costs RunUniform one lookup (the step
// table) where RunFast needs two. The code's own estimate of the share of literals is the sum of
// 2^-length over them. (A single-symbol code leaves all lengths 0: no literal.)
inline bool TakesUniformLoop(const uint8_t* lengths) {
  uint32_t weight = 0;  // in units of 2^-16
  for (int c = 0; c < static_cast<int>(kFirstMatchSymbol); ++c) {
    if (lengths[c] != 0) weight += (1u << kMaxCodeBits) >> lengths[c];
  }
  // Up to about 0.8. Measured: text blocks (0.38..0.53) gain about 20 %, picture blocks
  // (0.25..0.63) about 5 % and executable code 5-8 % with its blocks up to 0.8 on the one path;
  // with those up to 0.9 as well it gains less, and with all of them it loses 20 %.
  return weight <= 52429;
}

// The count of bytes made: 32 bits where the size cannot be larger.
template <TBlockShape kShape>
using TSizeCount = std::conditional_t<kShape.long_sizes, int64_t, int32_t>;

template <TBlockShape kShape>
class TLZH5Decoder {
  using S = TShape<kShape>;

 public:
  // heap_window: S::kWindowBytes for the shapes whose window is on the heap, else null.
  TLZH5Decoder(TFrame& frame, TLZH5WorkingSet& set, TSizeCount<kShape> expected_size,
               uint8_t* heap_window)
      : frame_(frame),
        set_(set),
        expected_(expected_size),
        reader_(frame),
        window_(set.TextWindow.data()),
        tables_{set.CharTable.data(), set.AuxTable.data(), set.TreeLeft.data(),
                set.TreeRight.data()} {
    if (S::kOnStack) window_ = stack_window_.data();
    if (S::kOnHeap) window_ = heap_window;
  }

  void Run();

 private:
  unsigned GetBits(unsigned n) { return TakeBits(reader_, n); }
  void RunFast();
  void RunUniform();
  uint8_t* RunLimit() const;
  void EndRun(TBitBuffer in, uint8_t* wp, int64_t block_left);
  void Step();
  void Flush();
  void Slide();
  void ReadBlockHeader();
  void ReadAuxLengths(int alphabet_size, unsigned count_bits, int special_index);
  void ReadCharLengths();

  TFrame& frame_;
  TLZH5WorkingSet& set_;
  const TSizeCount<kShape> expected_;
  TSizeCount<kShape> produced_ = 0;
  uint16_t block_left_ = 0;  // 16-bit: a block-size field of 0 wraps to 65,536 symbols
  bool uniform_ = false;     // the block is decoded by RunUniform

  // The careful reader of block headers and of single steps: after every consume it holds at
  // least 16 bits, as the model does.
  TReader reader_;

  uint8_t* window_;             // TextWindow, or stack_window_
  uint8_t* wp_ = nullptr;       // write position in the window
  uint8_t* flushed_ = nullptr;  // bytes before it have been handed to the frame
  const TCodeTables tables_;
  std::array<uint32_t, kMixedBlockLoop ? kStepEntries : 0> steps_;  // for RunUniform's blocks
  std::array<uint8_t, S::kOnStack ? S::kWindowBytes : 0> stack_window_;
};

template <TBlockShape kShape>
void TLZH5Decoder<kShape>::Flush() {
  if (wp_ != flushed_) frame_.WriteOutputBytes(flushed_, static_cast<std::size_t>(wp_ - flushed_));
  flushed_ = wp_;
}

template <TBlockShape kShape>
void TLZH5Decoder<kShape>::Slide() {
  Flush();
  std::memmove(window_, wp_ - S::kDictSize, S::kDictSize);
  wp_ = flushed_ = window_ + S::kDictSize;
}

template <TBlockShape kShape>
void TLZH5Decoder<kShape>::Run() {
  try {
    reader_.TakeBytes();  // the first two bytes, first byte in the high half
    std::memset(window_, kSpace, S::kDictSize);
    wp_ = flushed_ = window_ + S::kDictSize;
    while (produced_ < expected_) {
      if (S::kSymbolLoops && block_left_ != 0 && reader_.Ahead() >= kFastInputMargin) {
        if (kMixedBlockLoop && uniform_) {
          RunUniform();
        } else {
          RunFast();
        }
      } else {
        Step();
      }
    }
    Flush();
    frame_.CheckFinished(reader_.ConsumedBits());
  } catch (...) {
    reader_.Publish();
    throw;
  }
  reader_.Publish();
}

// Where the symbol loops stop making bytes: at the slide point, or where the expected size is
// reached (produced < expected before a symbol is the same as wp below wp_ + (expected -
// produced), which is positive when a loop starts).
template <TBlockShape kShape>
inline uint8_t* TLZH5Decoder<kShape>::RunLimit() const {
  return wp_ + std::min<int64_t>(int64_t{expected_} - produced_, window_ + S::kSlideAt - wp_);
}

// Hands a symbol loop's state back: the bit buffer holding 16 bits or more again, as the careful
// reader does, and the bytes made since wp_.
template <TBlockShape kShape>
inline void TLZH5Decoder<kShape>::EndRun(TBitBuffer in, uint8_t* wp, int64_t block_left) {
  SettleCount(in);
  // A last match that runs past the expected size is cut there.
  if (wp - wp_ > expected_ - produced_) wp = wp_ + (expected_ - produced_);

  reader_.HandBack(in);  // kFastInputMargin keeps 8 bytes for its reload
  produced_ += static_cast<TSizeCount<kShape>>(wp - wp_);
  block_left_ = static_cast<uint16_t>(block_left);
  wp_ = wp;
  if (wp >= window_ + S::kSlideAt) Slide();
}

// Symbols while the block goes on and the buffer holds kFastInputMargin bytes, up to the
// slide point or the expected size.
template <TBlockShape kShape>
[[gnu::noinline]] void TLZH5Decoder<kShape>::RunFast() {
  TBitBuffer in = reader_.in;
  TFastReader reader{in};
  const uint8_t* const last_reload = reader_.end - kFastInputMargin;
  // Only the two lookup tables stay in registers; the trees (long codes, rare) are read through
  // tables_ when a walk needs them.
  const uint16_t* const char_table = tables_.char_table;
  const uint16_t* const aux_table = tables_.aux_table;
  uint8_t* wp = wp_;
  uint8_t* const wp_limit = RunLimit();
  // A literal counts one symbol of the block and one byte towards wp_limit, so one counter,
  // left = min(symbols left in the block, bytes left to wp_limit), stops the literals for both;
  // block_left - left stays the same over literals and is reckoned again after each match.
  int64_t left = std::min<int64_t>(block_left_, wp_limit - wp);  // >= 1 here
  int64_t block_beyond = block_left_ - left;

  // Each pass reloads first: the lookup of its first symbol is made already, so the reload's
  // load overlaps it and the bits it adds are not waited for. At least 56 bits are held then,
  // enough for three literals whose codes are in the table (12 bits each, and 12 for the
  // lookup after them), or for any one symbol: a character code of at most 16 bits, then a
  // position code with its extra bits (at most 28 for -lh5-, 31 for -lh7-), and 12 for the
  // next lookup from the bits loaded (TShape's budgets).
  unsigned entry = char_table[in.Peek(kCharTableBits)];
  for (;;) {
    ReloadPacked(in);
    // (The count first: tested between the first literal's shift and the lookup after it, it
    // made the compiler split that lookup, a cycle more on the chain from lookup to lookup.)
    if (kLiteralTriples && left >= 3 && entry < kLiteralEntries) [[likely]] {
      // A literal is told by one compare of its entry.
      const auto literal = [&]() __attribute__((always_inline)) {
        DropPacked(in, entry);
        *wp++ = static_cast<uint8_t>(TableEntryValue(entry));
        entry = char_table[in.Peek(kCharTableBits)];
        --left;
      };
      literal();
      if (entry < kLiteralEntries) {
        literal();
        if (entry < kLiteralEntries) literal();
      }
      if (left == 0 || in.next > last_reload) [[unlikely]] {
        break;
      }
      continue;
    }
    DropPacked(in, entry);  // <= 12 bits, then <= 4 for a tree walk
    unsigned c = TableEntryValue(entry);
    if (entry >= kLiteralEntries && c >= kCharCount) [[unlikely]] {
      c = WalkTree<kCharCount>(reader, c, tables_);
    }
    if (entry < kLiteralEntries || c < kFirstMatchSymbol) {
      *wp++ = static_cast<uint8_t>(c);
      entry = char_table[in.Peek(kCharTableBits)];
      if (--left == 0 || in.next > last_reload) [[unlikely]] {
        break;
      }
      continue;
    }
    const unsigned length = c - (kFirstMatchSymbol - kThreshold);
    const unsigned position = aux_table[in.Peek(kAuxTableBits)];
    unsigned distance;
    if (const unsigned j = TableEntryValue(position); j < S::kPositions) [[likely]] {
      // Code and extra bits in one step: at most 8 + 12 bits (8 + 15 for -lh7-).
      const uint64_t bits = in.bits;
      const unsigned consumed = TableEntryLength(position);
      DropPacked(in, position);
      const auto extra = static_cast<unsigned>((bits >> 1) >> (63 - consumed));
      distance = S::kDistanceCodes[j].base + (extra & S::kDistanceCodes[j].mask);
    } else {
      distance = DecodeDistance<kShape>(reader, tables_);  // a tree walk: 8, 8, the extra bits
    }
    entry = char_table[in.Peek(kCharTableBits)];
    CopyMatch(wp, distance, length);
    wp += length;
    const int64_t block_left = left + block_beyond - 1;
    left = std::min<int64_t>(block_left, wp_limit - wp);  // <= 0 at the block's end or the limit
    block_beyond = block_left - left;
    if (left <= 0 || in.next > last_reload) [[unlikely]] {
      break;
    }
  }
  EndRun(in, wp, left + block_beyond);
}

// RunFast for blocks that are not mostly literals, through the step table.
template <TBlockShape kShape>
[[gnu::noinline]] void TLZH5Decoder<kShape>::RunUniform() {
  TBitBuffer in = reader_.in;
  TFastReader reader{in};
  const uint8_t* const last_reload = reader_.end - kFastInputMargin;
  const uint32_t* const steps = steps_.data();
  uint8_t* wp = wp_;
  uint8_t* const wp_limit = RunLimit();
  int64_t block_left = block_left_;  // >= 1 here

  // Literals and matches take one path without a branch between them: whether the next
  // symbol is a literal follows no pattern a predictor can learn. A literal is stored and then
  // copies 32 bytes from far back to just after itself, which later symbols overwrite.
  // The symbols go two at a time. Before the first at least 56 bits are held and step is the
  // lookup of the next symbol. A step takes at most 24 bits (27 for -lh7-), so the first symbol
  // looks up the step after it without a reload; the second reloads after dropping its bits,
  // before its lookup. A slow step takes at most a whole symbol's bits (a tree walk for the
  // character, then the position code) and reloads once more. TShape checks the budgets.
  in.Reload();
  uint32_t step = steps[in.Peek(kCharTableBits)];
  const auto symbol = [&](const bool reload) __attribute__((always_inline)) {
    const uint64_t bits = in.bits;
    const uint32_t here = step;
    DropPacked(in, here);
    if (reload) ReloadPacked(in);
    step = steps[in.Peek(kCharTableBits)];
    unsigned kind = StepKind(here);
    unsigned length = StepLength(here);
    unsigned value = here >> 15;  // the literal in the low byte
    unsigned distance;
    if (kind == S::kSlowStep) [[unlikely]] {
      value = StepValue(here);
      if (value >= kCharCount) value = WalkTree<kCharCount>(reader, value, tables_);
      if (value < kFirstMatchSymbol) {
        kind = S::kLiteralStep;
        length = 1;
        distance = kLiteralSource;
      } else {
        kind = 0;  // any match: the copy goes to the write position
        length = value - (kFirstMatchSymbol - kThreshold);
        distance = DecodeDistance<kShape>(reader, tables_);
      }
      step = steps[in.Peek(kCharTableBits)];
      ReloadPacked(in);
    } else {
      // The extra bits end the step's bits. A step of no bits is a literal or a match of
      // distance 1 or 2, whose mask is 0 (and a shift by 64 - 0 is a shift by 0 in 6 bits).
      const auto extra = static_cast<unsigned>(bits >> ((64 - StepBits(here)) & 63));
      distance = S::kStepCopies[kind].base + (extra & S::kStepCopies[kind].mask);
    }
    --block_left;
    *wp = static_cast<uint8_t>(value);
    if (distance >= 16) [[likely]] {
      // Most matches are at most 32 bytes long: two blocks without a loop test between them.
      uint8_t* const dst = wp + S::kStepCopies[kind].offset;
      const uint8_t* const src = wp - distance;
      std::memcpy(dst, src, 16);
      std::memcpy(dst + 16, src + 16, 16);
      if (length > 32) [[unlikely]] {
        CopyBlockPairs(dst + 32, src + 32, wp + length);
      }
    } else {
      CopyShortDistance(wp, distance, length);
    }
    wp += length;
  };
  // One test per pair while the second symbol is sure to pass the tests too: the first makes at
  // most kMaxMatch bytes and moves next by at most 7 bytes (a reload with no bit held).
  // (The input bound as a number: 8 bytes before last_reload may lie before a small buffer.)
  const uintptr_t pair_last_reload = reinterpret_cast<uintptr_t>(last_reload) - 8;
  while (block_left >= 2 && wp_limit - wp > kMaxMatch &&
         reinterpret_cast<uintptr_t>(in.next) <= pair_last_reload) {
    symbol(false);
    symbol(true);
  }
  while (block_left != 0 && wp < wp_limit && in.next <= last_reload) symbol(true);
  EndRun(in, wp, block_left);
}

// One symbol through the careful reader, reading the block header first when one is due.
template <TBlockShape kShape>
void TLZH5Decoder<kShape>::Step() {
  // A refill (progress event) or an error may come now: hand over the bytes made so far, as a
  // byte-at-a-time decoder would have.
  Flush();
  if (block_left_ == 0) ReadBlockHeader();
  --block_left_;
  const unsigned c = DecodeCode<kCharTableBits, kCharCount>(reader_, tables_.char_table, tables_);
  if (c < kFirstMatchSymbol) {
    *wp_++ = static_cast<uint8_t>(c);
    ++produced_;
  } else {
    const unsigned length = c - (kFirstMatchSymbol - kThreshold);
    CopyMatch(wp_, DecodeDistance<kShape>(reader_, tables_), length);
    // A last match that runs past the expected size is cut there.
    const auto kept =
        static_cast<TSizeCount<kShape>>(std::min<int64_t>(length, expected_ - produced_));
    wp_ += kept;
    produced_ += kept;
  }
  if (wp_ >= window_ + S::kSlideAt) Slide();
}

template <TBlockShape kShape>
void TLZH5Decoder<kShape>::ReadBlockHeader() {
  block_left_ = static_cast<uint16_t>(GetBits(16));
  ReadAuxLengths(kLengthCodeCount, 5, 3);
  ReadCharLengths();
  uniform_ = kMixedBlockLoop && S::kSymbolLoops && TakesUniformLoop(set_.CharLengths.data());
  ReadAuxLengths(S::kPositions, kShape.position_count_bits, -1);
  // Let the position entries consume their extra bits as well.
  uint16_t* const table = set_.AuxTable.data();
  for (int i = 0; i < 1 << kAuxTableBits; ++i) {
    const unsigned j = TableEntryValue(table[i]);
    if (j < S::kPositions) {
      table[i] = PackTableEntry(j, TableEntryLength(table[i]) + ExtraBits(j));
    }
  }
  if (kMixedBlockLoop && uniform_) {
    BuildStepTable<kShape>(set_.CharTable.data(), table, steps_.data());
  }
}

// Lengths 0..6 are 3 bits; from 7 on, 111 and then (length - 7) 1-bits and a 0-bit. With
// special_index 3 a 2-bit count of further zero lengths follows the third length.
template <TBlockShape kShape>
void TLZH5Decoder<kShape>::ReadAuxLengths(int alphabet_size, unsigned count_bits,
                                          int special_index) {
  uint8_t* const lengths = set_.AuxLengths;
  uint16_t* const table = set_.AuxTable.data();
  const unsigned n = GetBits(count_bits);
  if (n == 0) {
    const unsigned v = GetBits(count_bits);
    if (v >= static_cast<unsigned>(alphabet_size)) throw ELZHBadDecodeTable();
    std::memset(lengths, 0, static_cast<std::size_t>(alphabet_size));
    FillSingleSymbolTable(table, kAuxTableBits, v);
    return;
  }
  if (n > static_cast<unsigned>(alphabet_size)) throw ELZHBadDecodeTable();
  unsigned i = 0;
  while (i < n) {
    unsigned c = reader_.Peek(3);
    if (c == 7) {
      // The run of 1-bits is looked for in the 13 bits after the three; it can make 20.
      const unsigned window = reader_.Peek(kWindowBits);
      for (unsigned mask = 1u << 12; mask != 0 && (window & mask) != 0; mask >>= 1) ++c;
    }
    const unsigned width = c < 7 ? 3 : c - 3;
    if (width > kWindowBits) {
      reader_.Skip(kWindowBits);
      reader_.Skip(width - kWindowBits);
    } else {
      reader_.Skip(width);
    }
    if (c > kMaxCodeBits) throw ELZHBadDecodeTable();
    lengths[i++] = static_cast<uint8_t>(c);
    if (static_cast<int>(i) == special_index) {
      for (unsigned z = GetBits(2); z > 0; --z) lengths[i++] = 0;
    }
  }
  // i is at most 6 past a count of 3 (AuxLengths has 129 bytes).
  if (i < static_cast<unsigned>(alphabet_size)) {
    std::memset(lengths + i, 0, static_cast<std::size_t>(alphabet_size) - i);
  }
  BuildDecodeTable(set_, alphabet_size, lengths, kAuxTableBits, table,
                   static_cast<int>(set_.AuxTable.size()));
}

// Each length is a length-code symbol: 0 one zero length, 1 3..18 zeros (4 more bits), 2
// 20..531 zeros (9 more bits), 3..18 the lengths 1..16.
template <TBlockShape kShape>
void TLZH5Decoder<kShape>::ReadCharLengths() {
  uint8_t* const lengths = set_.CharLengths.data();
  uint16_t* const table = set_.CharTable.data();
  const unsigned n = GetBits(9);
  if (n == 0) {
    const unsigned v = GetBits(9);
    if (v >= static_cast<unsigned>(kCharCount)) throw ELZHBadDecodeTable();
    std::memset(lengths, 0, kCharCount);
    FillSingleSymbolTable(table, kCharTableBits, v);
    return;
  }
  if (n > static_cast<unsigned>(kCharCount)) throw ELZHBadDecodeTable();
  const TCodeTables t = tables_;
  unsigned i = 0;
  const auto item = [&](auto& in) {
    const unsigned c = DecodeCode<kAuxTableBits, kLengthCodeCount>(in, t.aux_table, t);
    if (c > 2) {
      lengths[i++] = static_cast<uint8_t>(c - 2);
      return;
    }
    const unsigned run = c == 0 ? 1 : c == 1 ? TakeBits(in, 4) + 3 : TakeBits(in, 9) + 20;
    // A run may fill the table's last byte but not pass it.
    if (i + run > static_cast<unsigned>(kCharLengthsBytes)) throw ELZHBadDecodeTable();
    std::memset(lengths + i, 0, run);
    i += run;
  };
  // Far from the end of the fetched bytes, a copy of the bit buffer reloads before each item (at
  // most 16 + 9 bits, of at least 56 held), as the symbol loops do; it always holds more than 16
  // bits, so that the cursor is right if an item raises.
  if (kLengthsAhead && reader_.Ahead() >= kFastInputMargin) {
    TBitBuffer in = reader_.in;
    TFastReader reader{in};
    try {
      while (i < n && reader_.end - in.next >= kFastInputMargin) {
        in.Reload();
        item(reader);
      }
    } catch (...) {
      reader_.in = in;
      throw;
    }
    reader_.in = in;
  }
  while (i < n) item(reader_);
  if (i < static_cast<unsigned>(kCharCount)) std::memset(lengths + i, 0, kCharCount - i);
  BuildDecodeTable(set_, kCharCount, lengths, kCharTableBits, table, kCharTableEntries - 1);
}

template <TBlockShape kShape>
void ExpandBlocks(TFrame& frame, TSizeCount<kShape> expected_size) {
  if (expected_size == 0) {  // nothing allocated, nothing read
    frame.CheckFinished(0);
    return;
  }
  TLZH5WorkingSet set;  // its tables go with it on every way out
  AllocateLZH5Tables(set, false);
  if constexpr (TShape<kShape>::kOnHeap) {
    THeapArray<uint8_t> window(TShape<kShape>::kWindowBytes);
    TLZH5Decoder<kShape>(frame, set, expected_size, window.data()).Run();
  } else {
    TLZH5Decoder<kShape>(frame, set, expected_size, nullptr).Run();
  }
}

}  // namespace
}  // namespace bootleaf::lzh5::decoder
