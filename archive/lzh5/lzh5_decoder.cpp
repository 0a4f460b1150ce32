// Method 4: the -lh5- block format (static Huffman blocks over an 8192-byte LZ77 window).
//
// The bit stream is defined by a 16-bit window that fetches input bytes one at a time, only
// when a consume runs it below 16 bits: after c bits consumed, exactly 2 + ceil(c / 8) bytes
// have been taken from the frame. That count is observable (refills fire progress events, a
// stop request or the end of input turns every later bit into 0), so the decoder keeps it.
//
// Speed comes from a 64-bit bit buffer that reads ahead in the frame's input buffer without
// moving its cursor, table entries that give symbol and length in one lookup, and matches
// copied a word at a time inside TextWindow. Whenever the next step could need a byte the
// buffer does not hold (near the end of an 8192-byte chunk, after the end of input) or could
// raise (block headers), the reader settles back to the exact byte-at-a-time state, with the
// frame's cursor where the plain reader would have it, and takes that step through
// ReadInputByte.
#include <bit>
#include <cstring>

#include "archive/exceptions.h"
#include "archive/frame.h"
#include "archive/lzh5/lzh5_tables.h"

namespace bootleaf {
namespace {

using namespace lzh5;

// The plain reader always holds this many bits ahead.
constexpr unsigned kWindowBits = 16;
// A fast step reloads the bit buffer with one 8-byte load; it needs that many bytes in hand.
// The load leaves at least one byte unread, which covers the 16-bit look-ahead of the plain
// reader after the most a step consumes: 16 (character) + 16 (position) + 12 (extra) bits
// out of at least 56.
constexpr std::ptrdiff_t kFastInputMargin = 8;
// Match copies move 8-byte words and may write up to 7 bytes past the match.
constexpr int kCopyOvershoot = 8;
// TextWindow as a flat window: the history is the 8192 bytes before the write position, which
// starts at 8192 behind a ring-full of spaces. Once the position reaches kSlideAt, the last
// 8192 bytes move to the front; a match begun below kSlideAt, with its overshoot, still ends
// inside the 16,641 bytes.
constexpr int kSlideAt = kTextWindowBytes - kMaxMatch - kCopyOvershoot + 1;
static_assert(kSlideAt - 1 + kMaxMatch + kCopyOvershoot - 1 <= kTextWindowBytes);
constexpr uint8_t kSpace = 0x20;
// Character symbols from 256 are match lengths 3..256.
constexpr unsigned kFirstMatchSymbol = 256;

inline uint64_t LoadBigEndian64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// Signed 32-bit addition that wraps, as the produced-bytes counter does.
inline int32_t AddWrapping(int32_t a, unsigned b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + b);
}

// The pointers the symbol decoding reads. Held by value in the loops: the output goes through
// uint8_t pointers, which may alias anything reached through `this`.
struct TCodeTables {
  const uint16_t* char_table;
  const uint16_t* aux_table;  // the position code while symbols are decoded
  const uint16_t* left;
  const uint16_t* right;
};

// The look-ahead bit reader of the fast loop: next bit at bit 63, `count` bits valid; the bits
// below them are either 0 or the stream's own next bits, so OR-ing in a reload is harmless.
struct TFastBits {
  uint64_t bits;
  unsigned count;
  const uint8_t* next;

  void Refill() {
    bits |= LoadBigEndian64(next) >> count;
    next += (63 - count) >> 3;
    count |= 56;
  }
  unsigned Peek(unsigned n) const { return static_cast<unsigned>(bits >> (64 - n)); }
  void Skip(unsigned n) {
    bits <<= n;
    count -= n;
  }
};

// One code: a table lookup, then for codes longer than the table one tree step per bit.
template <unsigned kTableBits, unsigned kAlphabet, class Bits>
inline unsigned DecodeCode(Bits& in, const uint16_t* table, const TCodeTables& t) {
  const uint16_t entry = table[in.Peek(kTableBits)];
  unsigned v = TableEntryValue(entry);
  in.Skip(TableEntryLength(entry));
  while (v >= kAlphabet) {
    v = in.Peek(1) ? t.right[v] : t.left[v];
    in.Skip(1);
  }
  return v;
}

inline void CopyMatch(uint8_t* dst, unsigned distance, unsigned length) {
  const uint8_t* src = dst - distance;
  if (distance >= 8) {
    // Each word reads only bytes written before it, so overlapping matches repeat correctly.
    uint8_t* const end = dst + length;
    do {
      std::memcpy(dst, src, 8);
      dst += 8;
      src += 8;
    } while (dst < end);
  } else if (distance == 1) {
    std::memset(dst, *src, length);
  } else {
    for (unsigned i = 0; i < length; ++i) dst[i] = src[i];
  }
}

// One character symbol and, for a match, its position; the bytes go to *wp.
template <class Bits>
inline void DecodeSymbol(Bits& in, const TCodeTables& t, uint8_t*& wp, int32_t& produced) {
  const unsigned c = DecodeCode<kCharTableBits, kCharCount>(in, t.char_table, t);
  if (c < kFirstMatchSymbol) {
    *wp++ = static_cast<uint8_t>(c);
    produced = AddWrapping(produced, 1);
    return;
  }
  const unsigned length = c - (kFirstMatchSymbol - kThreshold);
  // Position symbol j: 0 is distance 1; j >= 1 is 2^(j-1) + (j - 1 more bits), plus 1.
  const unsigned j = DecodeCode<kAuxTableBits, kPositionCount>(in, t.aux_table, t);
  unsigned distance = 1;
  if (j != 0) {
    distance += 1u << (j - 1);
    if (j > 1) {
      distance += in.Peek(j - 1);
      in.Skip(j - 1);
    }
  }
  CopyMatch(wp, distance, length);
  wp += length;
  produced = AddWrapping(produced, length);
}

class TLZH5Decoder {
 public:
  TLZH5Decoder(TFrame& frame, TLZH5WorkingSet& set, int32_t expected_size)
      : frame_(frame),
        set_(set),
        expected_(expected_size),
        next_(frame.InputCursor()),
        end_(frame.InputEnd()),
        ended_(frame.EndOfInput()),
        window_(set.TextWindow.data()),
        tables_{set.CharTable.data(), set.AuxTable.data(), set.TreeLeft.data(),
                set.TreeRight.data()} {}

  void Run();

  // The exact reader, used for block headers and for every step near the input's edges.
  unsigned Peek(unsigned n) const { return static_cast<unsigned>(bits_ >> (64 - n)); }
  void Skip(unsigned n) {
    bits_ <<= n;
    count_ -= n;
    Fetch();
  }

 private:
  void Fetch();
  unsigned GetBits(unsigned n) {
    const unsigned v = Peek(n);
    Skip(n);
    return v;
  }
  void Settle();
  void RunFast();
  void StepExact();
  void Flush();
  void Slide();
  void ReadBlockHeader();
  void ReadAuxLengths(int alphabet_size, unsigned count_bits, int special_index);
  void ReadCharLengths();

  TFrame& frame_;
  TLZH5WorkingSet& set_;
  const int32_t expected_;
  int32_t produced_ = 0;
  uint16_t block_left_ = 0;  // 16-bit: a block-size field of 0 wraps to 65,536 symbols

  uint64_t bits_ = 0;
  unsigned count_ = 0;
  const uint8_t* next_;  // next byte to load; ahead of the frame's cursor in the fast loop
  const uint8_t* end_;
  bool ended_;  // EndOfInput seen: no more fetches, every later bit is 0

  uint8_t* const window_;
  uint8_t* wp_ = nullptr;       // write position in TextWindow
  uint8_t* flushed_ = nullptr;  // bytes before it have been handed to the frame
  const TCodeTables tables_;
};

// The plain reader's rule: after every consume at least 16 bits are held, and a byte is
// taken from the frame only to get there. Once EndOfInput has been seen the bytes are 0 and
// ReadInputByte is not called again.
void TLZH5Decoder::Fetch() {
  while (count_ < kWindowBits) {
    uint8_t b = 0;
    if (!ended_) {
      b = frame_.ReadInputByte();
      ended_ = frame_.EndOfInput();
    }
    bits_ |= uint64_t{b} << (56 - count_);
    count_ += 8;
  }
}

// From the look-ahead state back to the exact one: give back the whole bytes read beyond the
// plain reader's 16 + 0..7 bits and publish the cursor. A no-op in the exact state.
void TLZH5Decoder::Settle() {
  while (count_ < kWindowBits) {  // only after a fast step; kFastInputMargin keeps the byte
    bits_ |= uint64_t{*next_++} << (56 - count_);
    count_ += 8;
  }
  const unsigned excess = (count_ - kWindowBits) >> 3;
  next_ -= excess;
  count_ -= 8 * excess;
  bits_ &= ~(~uint64_t{0} >> count_);  // a stop request must not see the buffered bytes
  frame_.SetInputCursor(next_);
}

void TLZH5Decoder::Flush() {
  if (wp_ != flushed_) frame_.WriteOutputBytes(flushed_, static_cast<std::size_t>(wp_ - flushed_));
  flushed_ = wp_;
}

void TLZH5Decoder::Slide() {
  Flush();
  std::memmove(window_, wp_ - kDictSize, kDictSize);
  wp_ = flushed_ = window_ + kDictSize;
}

void TLZH5Decoder::Run() {
  Fetch();  // the first two bytes, first byte in the high half
  next_ = frame_.InputCursor();
  end_ = frame_.InputEnd();
  std::memset(window_, kSpace, kDictSize);
  wp_ = flushed_ = window_ + kDictSize;
  while (produced_ < expected_) {
    if (block_left_ != 0 && !ended_ && end_ - next_ >= kFastInputMargin) {
      RunFast();
    } else {
      StepExact();
    }
  }
  Flush();
  Settle();
}

void TLZH5Decoder::RunFast() {
  TFastBits in{bits_, count_, next_};
  const uint8_t* const last_refill = end_ - kFastInputMargin;
  const TCodeTables t = tables_;
  const int32_t expected = expected_;
  int32_t produced = produced_;
  unsigned block_left = block_left_;
  uint8_t* wp = wp_;
  uint8_t* const slide_at = window_ + kSlideAt;

  do {
    in.Refill();
    DecodeSymbol(in, t, wp, produced);
    --block_left;
    if (wp >= slide_at) {
      // The flush may raise; leave the cursor where the plain reader would have it.
      frame_.SetInputCursor(in.next - ((static_cast<int>(in.count) - 16) >> 3));
      wp_ = wp;
      Slide();
      wp = wp_;
    }
  } while (produced < expected && block_left != 0 && in.next <= last_refill);

  bits_ = in.bits;
  count_ = in.count;
  next_ = in.next;
  produced_ = produced;
  block_left_ = static_cast<uint16_t>(block_left);
  wp_ = wp;
}

void TLZH5Decoder::StepExact() {
  // A refill (progress event) or an error may come now: hand over the bytes made so far, as a
  // byte-at-a-time decoder would have.
  Flush();
  Settle();
  if (block_left_ == 0) ReadBlockHeader();
  --block_left_;
  DecodeSymbol(*this, tables_, wp_, produced_);
  next_ = frame_.InputCursor();
  end_ = frame_.InputEnd();
  if (wp_ >= window_ + kSlideAt) Slide();
}

void TLZH5Decoder::ReadBlockHeader() {
  block_left_ = static_cast<uint16_t>(GetBits(16));
  ReadAuxLengths(kLengthCodeCount, 5, 3);
  ReadCharLengths();
  ReadAuxLengths(kPositionCount, 4, -1);
}

// Lengths 0..6 are 3 bits; from 7 on, 111 and then (length - 7) 1-bits and a 0-bit. With
// special_index 3 a 2-bit count of further zero lengths follows the third length.
void TLZH5Decoder::ReadAuxLengths(int alphabet_size, unsigned count_bits, int special_index) {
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
    unsigned c = Peek(3);
    if (c == 7) {
      // The run of 1-bits is looked for in the 13 bits after the three; it can make 20.
      const unsigned window = Peek(kWindowBits);
      for (unsigned mask = 1u << 12; mask != 0 && (window & mask) != 0; mask >>= 1) ++c;
    }
    const unsigned width = c < 7 ? 3 : c - 3;
    if (width > kWindowBits) {
      Skip(kWindowBits);
      Skip(width - kWindowBits);
    } else {
      Skip(width);
    }
    if (c > kMaxCodeBits) throw ELZHBadDecodeTable();
    lengths[i++] = static_cast<uint8_t>(c);
    if (static_cast<int>(i) == special_index) {
      for (unsigned z = GetBits(2); z > 0; --z) lengths[i++] = 0;
    }
  }
  // i is at most 6 beyond a count of 3 (AuxLengths has 129 bytes).
  if (i < static_cast<unsigned>(alphabet_size)) {
    std::memset(lengths + i, 0, static_cast<std::size_t>(alphabet_size) - i);
  }
  BuildDecodeTable(set_, alphabet_size, lengths, kAuxTableBits, table,
                   static_cast<int>(set_.AuxTable.size()));
}

// Each length is a length-code symbol: 0 one zero length, 1 3..18 zeros (4 more bits), 2
// 20..531 zeros (9 more bits), 3..18 the lengths 1..16.
void TLZH5Decoder::ReadCharLengths() {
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
  while (i < n) {
    const unsigned c = DecodeCode<kAuxTableBits, kLengthCodeCount>(*this, t.aux_table, t);
    if (c > 2) {
      lengths[i++] = static_cast<uint8_t>(c - 2);
      continue;
    }
    const unsigned run = c == 0 ? 1 : c == 1 ? GetBits(4) + 3 : GetBits(9) + 20;
    // A run may fill the table's last byte but not pass it.
    if (i + run > static_cast<unsigned>(kCharLengthsBytes)) throw ELZHBadDecodeTable();
    std::memset(lengths + i, 0, run);
    i += run;
  }
  if (i < static_cast<unsigned>(kCharCount)) std::memset(lengths + i, 0, kCharCount - i);
  BuildDecodeTable(set_, kCharCount, lengths, kCharTableBits, table, kCharTableEntries - 1);
}

}  // namespace

void ExpandLZH5(TFrame& frame, int32_t expected_size) {
  if (expected_size == 0) return;  // nothing allocated, nothing read
  lzh5::TLZH5WorkingSet set;
  struct TRelease {
    lzh5::TLZH5WorkingSet& set;
    ~TRelease() { lzh5::ReleaseLZH5Tables(set); }
  } release{set};
  lzh5::AllocateLZH5Tables(set, false);
  TLZH5Decoder(frame, set, expected_size).Run();
}

}  // namespace bootleaf
