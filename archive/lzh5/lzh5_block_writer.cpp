// The LZH5 block writer: one block is the code count, the three code-length tables (length
// code, character code, position code) and the codes, in the -lh5- layout the decoder reads.
#include "archive/lzh5/lzh5_block_writer.h"

#include <algorithm>

namespace bootleaf::lzh5 {
namespace {

// Counts the symbols below node at each depth; depths past 16 are counted at 16.
void CountLengths(TLZH5BlockWriter& w, TTreeBuild& b, unsigned node) {
  if (node < static_cast<unsigned>(b.n)) {
    ++b.LenCount[std::min<unsigned>(w.TreeDepth, kMaxCodeBits)];
    return;
  }
  ++w.TreeDepth;
  CountLengths(w, b, w.set.TreeLeft[node]);
  CountLengths(w, b, w.set.TreeRight[node]);
  --w.TreeDepth;
}

// The used part of a length table: n lowered over trailing zero lengths.
int UsedLengths(const uint8_t* lengths, int n) {
  while (n > 0 && lengths[n - 1] == 0) --n;
  return n;
}

// Walks the character-code lengths as the length code sends them, calling symbol(s) for each
// length-code symbol and extra(count, value) for the bits that follow a run symbol.
template <class Symbol, class Extra>
void WalkCharLengths(const uint8_t* lengths, int n, Symbol symbol, Extra extra) {
  int i = 0;
  while (i < n) {
    const unsigned k = lengths[i++];
    if (k != 0) {
      symbol(k + 2);
      continue;
    }
    int run = 1;
    while (i < n && lengths[i] == 0) {
      ++i;
      ++run;
    }
    if (run <= 2) {
      for (int j = 0; j < run; ++j) symbol(0);
    } else if (run <= 18) {
      symbol(1);
      extra(4, run - 3);
    } else if (run == 19) {  // one zero alone, then the longest 4-bit run (18)
      symbol(0);
      symbol(1);
      extra(4, 15);
    } else {
      symbol(2);
      extra(9, run - 20);
    }
  }
}

// The codes of a block, most of the output, go through a 64-bit accumulator rather than
// EmitCode's byte at a time. The bytes are EmitCode's: every code has zeros below its length
// (MakeCodes assigns multiples of 2^(16 - length); EmitBits masks), so placing count bits and
// adding the top bits of the code as EmitCode does come to the same. Bytes leave a few codes
// later than EmitCode sends them, but nothing between reads input or fires an event, and the
// frame makes room (or finds its allowance used up) at the same byte.
class TCodeSink {
 public:
  explicit TCodeSink(TLZH5BlockWriter& w)
      : w_(w),
        bits_(8u - w.set.PendingBitCount),
        acc_(static_cast<uint64_t>(w.set.PendingByte >> w.set.PendingBitCount)) {}

  // The top count (0..16) bits of the 16-bit code, as EmitCode.
  void Code(unsigned count, unsigned code) {
    acc_ = (acc_ << count) | (code >> (16 - count));
    bits_ += count;
    if (bits_ >= 32) Drain(32);
  }
  // The low count (0..16) bits of value, as EmitBits.
  void Bits(unsigned count, unsigned value) {
    acc_ = (acc_ << count) | (value & ((1u << count) - 1));
    bits_ += count;
    if (bits_ >= 32) Drain(32);
  }
  // Sends every whole byte and leaves the rest as the pending byte.
  void Finish() {
    Drain(8);
    w_.set.PendingBitCount = static_cast<uint8_t>(8 - bits_);
    w_.set.PendingByte = static_cast<uint8_t>(acc_ << (8 - bits_));
  }

 private:
  // Sends whole bytes until fewer than below bits (32 or 8) are held: words straight into the
  // frame's buffer while it has room for one, then bytes through the frame, which makes room
  // at its limit.
  void Drain(unsigned below) {
    TFrame& f = w_.frame;
    while (bits_ >= 32 && f.OutputLimit() - f.OutputCursor() >= 4) {
      bits_ -= 32;
      const auto v = static_cast<uint32_t>(acc_ >> bits_);
      uint8_t* p = f.OutputCursor();
      p[0] = static_cast<uint8_t>(v >> 24);
      p[1] = static_cast<uint8_t>(v >> 16);
      p[2] = static_cast<uint8_t>(v >> 8);
      p[3] = static_cast<uint8_t>(v);
      f.SetOutputCursor(p + 4);
    }
    while (bits_ >= below) {
      bits_ -= 8;
      f.WriteOutputByte(static_cast<uint8_t>(acc_ >> bits_));
    }
    acc_ &= (uint64_t{1} << bits_) - 1;
  }

  TLZH5BlockWriter& w_;
  unsigned bits_;  // bits held in the low end of acc_, fewer than 48
  uint64_t acc_;
};

}  // namespace

void StartGroup(TLZH5BlockWriter& w) {
  w.FlagMask = 0x80;
  if (w.BufferPos >= kBlockTrigger) {
    if (w.blocks != nullptr)
      w.blocks->Send(w);
    else
      SendBlock(w);
    w.BufferPos = 0;
  }
  w.FlagPos = w.BufferPos;
  w.set.CodeBuffer[w.FlagPos] = 0;
  ++w.BufferPos;
}

void AppendBlockBits(TLZH5BlockWriter& w, const uint8_t* bytes, std::size_t count, unsigned tail,
                     unsigned tail_bits) {
  TFrame& f = w.frame;
  const unsigned held = 8u - w.set.PendingBitCount;  // bits of the pending byte in use
  if (held == 0) {
    f.WriteOutputBytes(bytes, count);
  } else {
    // Each byte moves right by the bits held; the pending byte fills the first, and the last
    // one's low bits become the pending byte. Shifted a piece at a time through a buffer, so
    // the frame takes them in bulk.
    const unsigned rest = 8 - held;
    unsigned carry = w.set.PendingByte;
    uint8_t shifted[4096];
    while (count > 0) {
      const std::size_t n = std::min(count, sizeof shifted);
      shifted[0] = static_cast<uint8_t>(carry | (bytes[0] >> held));
      for (std::size_t i = 1; i < n; ++i)
        shifted[i] = static_cast<uint8_t>((bytes[i - 1] << rest) | (bytes[i] >> held));
      carry = (unsigned{bytes[n - 1]} << rest) & 0xFF;
      f.WriteOutputBytes(shifted, n);
      bytes += n;
      count -= n;
    }
    w.set.PendingByte = static_cast<uint8_t>(carry);
  }
  EmitCode(w, tail_bits, (tail << 8) & 0xFFFF);
}

void DownHeap(TTreeBuild& b, int i) {
  const unsigned k = b.Heap[i];
  for (;;) {
    int j = 2 * i;
    if (j > b.HeapSize) break;
    // Of two children of equal frequency the left one is taken; a parent equal to its smaller
    // child stays.
    if (j < b.HeapSize && b.Freq[b.Heap[j]] > b.Freq[b.Heap[j + 1]]) ++j;
    if (b.Freq[k] <= b.Freq[b.Heap[j]]) break;
    b.Heap[i] = b.Heap[j];
    i = j;
  }
  b.Heap[i] = static_cast<uint16_t>(k);
}

unsigned MakeTree(TLZH5BlockWriter& w, int n, uint16_t* freq, uint8_t* lengths, uint16_t* codes) {
  TTreeBuild b;
  b.n = n;
  b.Freq = freq;
  unsigned avail = static_cast<unsigned>(n);
  b.HeapSize = 0;
  b.Heap[1] = 0;
  for (int i = 0; i < n; ++i) {
    lengths[i] = 0;
    if (freq[i] != 0) b.Heap[++b.HeapSize] = static_cast<uint16_t>(i);
  }
  if (b.HeapSize < 2) {
    codes[b.Heap[1]] = 0;
    return b.Heap[1];
  }
  for (int i = b.HeapSize / 2; i >= 1; --i) DownHeap(b, i);

  // The symbols in the order they leave the heap, least frequent first; the list lives in the
  // codes array until MakeCodes overwrites it.
  uint16_t* list_end = codes;
  unsigned k;
  do {
    const unsigned i = b.Heap[1];
    if (i < static_cast<unsigned>(n)) *list_end++ = static_cast<uint16_t>(i);
    b.Heap[1] = b.Heap[b.HeapSize--];
    DownHeap(b, 1);
    const unsigned j = b.Heap[1];
    if (j < static_cast<unsigned>(n)) *list_end++ = static_cast<uint16_t>(j);
    k = avail++;
    freq[k] = static_cast<uint16_t>(freq[i] + freq[j]);
    b.Heap[1] = static_cast<uint16_t>(k);
    DownHeap(b, 1);
    w.set.TreeLeft[k] = static_cast<uint16_t>(i);
    w.set.TreeRight[k] = static_cast<uint16_t>(j);
  } while (b.HeapSize > 1);

  MakeLengths(w, b, k, lengths, codes);
  MakeCodes(b, lengths, codes);
  return k;
}

void MakeLengths(TLZH5BlockWriter& w, TTreeBuild& b, unsigned root, uint8_t* lengths,
                 const uint16_t* list) {
  std::fill(std::begin(b.LenCount), std::end(b.LenCount), int16_t{0});
  w.TreeDepth = 0;
  CountLengths(w, b, root);

  // The Kraft sum in 16-bit arithmetic: 65,536 (so 0) for a complete code, more when symbols
  // deeper than 16 were counted at 16.
  unsigned cum = 0;
  for (int i = 1; i <= kMaxCodeBits; ++i)
    cum += static_cast<unsigned>(static_cast<uint16_t>(b.LenCount[i])) << (kMaxCodeBits - i);
  cum &= 0xFFFF;
  if (cum != 0) {
    b.LenCount[kMaxCodeBits] = static_cast<int16_t>(b.LenCount[kMaxCodeBits] - cum);
    for (unsigned c = 0; c < cum; ++c) {
      // Split the longest code below 16 bits into two one bit longer.
      for (int i = kMaxCodeBits - 1; i > 0; --i) {
        if (b.LenCount[i] > 0) {
          --b.LenCount[i];
          b.LenCount[i + 1] = static_cast<int16_t>(b.LenCount[i + 1] + 2);
          break;
        }
      }
    }
  }
  for (int i = kMaxCodeBits; i > 0; --i)
    for (int k = b.LenCount[i]; k > 0; --k) lengths[*list++] = static_cast<uint8_t>(i);
}

void MakeCodes(const TTreeBuild& b, const uint8_t* lengths, uint16_t* codes) {
  uint16_t first[kMaxCodeBits + 1];
  uint16_t weight[kMaxCodeBits + 1];
  unsigned next = 0;
  unsigned step = 0x8000;
  for (int i = 1; i <= kMaxCodeBits; ++i) {
    first[i] = static_cast<uint16_t>(next);
    weight[i] = static_cast<uint16_t>(step);
    next = (next + step * static_cast<uint16_t>(b.LenCount[i])) & 0xFFFF;
    step >>= 1;
  }
  for (int s = 0; s < b.n; ++s) {
    const unsigned len = lengths[s];
    if (len == 0) continue;
    codes[s] = first[len];
    first[len] = static_cast<uint16_t>(first[len] + weight[len]);
  }
}

void CountLengthCodeFreq(TLZH5BlockWriter& w) {
  uint16_t* freq = w.LengthCodeFreq;
  std::fill(freq, freq + kLengthCodeCount, uint16_t{0});
  const uint8_t* lengths = w.set.CharLengths.data();
  WalkCharLengths(
      lengths, UsedLengths(lengths, kCharCount), [freq](unsigned s) { ++freq[s]; },
      [](unsigned, unsigned) {});
}

void WriteCharLengths(TLZH5BlockWriter& w) {
  const uint8_t* lengths = w.set.CharLengths.data();
  const int n = UsedLengths(lengths, kCharCount);
  EmitBits(w, 9, static_cast<unsigned>(n));
  WalkCharLengths(
      lengths, n, [&w](unsigned s) { EmitCode(w, w.set.AuxLengths[s], w.set.AuxCodes[s]); },
      [&w](unsigned count, unsigned value) { EmitBits(w, count, value); });
}

void WriteAuxLengths(TLZH5BlockWriter& w, int alphabet_size, unsigned count_bits,
                     int special_index) {
  const uint8_t* lengths = w.set.AuxLengths;
  const int n = UsedLengths(lengths, alphabet_size);
  EmitBits(w, count_bits, static_cast<unsigned>(n));
  int i = 0;
  while (i < n) {
    const unsigned k = lengths[i++];
    if (k <= 6) {
      EmitBits(w, 3, k);
    } else {
      EmitBits(w, k - 3, 0xFFFE);  // 111, then k - 7 one-bits, then a zero-bit
    }
    if (i == special_index) {
      // Zero lengths right after the third one are sent as a 2-bit count (0..3).
      while (i < 6 && lengths[i] == 0) ++i;
      EmitBits(w, 2, static_cast<unsigned>(i - 3));
    }
  }
}

void SendBlock(TLZH5BlockWriter& w) {
  TLZH5WorkingSet& set = w.set;
  const unsigned root =
      MakeTree(w, kCharCount, set.CharFreq.data(), set.CharLengths.data(), set.CharCodes.data());
  const unsigned size = set.CharFreq[root];  // the codes of the block, also for a single symbol
  EmitBits(w, 16, size);

  if (root >= static_cast<unsigned>(kCharCount)) {
    CountLengthCodeFreq(w);
    const unsigned r =
        MakeTree(w, kLengthCodeCount, w.LengthCodeFreq, set.AuxLengths, set.AuxCodes.data());
    if (r >= static_cast<unsigned>(kLengthCodeCount)) {
      WriteAuxLengths(w, kLengthCodeCount, 5, 3);
    } else {
      EmitBits(w, 5, 0);
      EmitBits(w, 5, r);
    }
    WriteCharLengths(w);
  } else {
    // A single character symbol: a length code of the single symbol 0, then the symbol.
    EmitBits(w, 5, 0);
    EmitBits(w, 5, 0);
    EmitBits(w, 9, 0);
    EmitBits(w, 9, root);
  }

  const unsigned r =
      MakeTree(w, kPositionCount, w.PositionFreq, set.AuxLengths, set.AuxCodes.data());
  if (r >= static_cast<unsigned>(kPositionCount)) {
    WriteAuxLengths(w, kPositionCount, 4, -1);
  } else {
    EmitBits(w, 4, 0);
    EmitBits(w, 4, r);
  }

  const uint8_t* p = set.CodeBuffer.data();
  const uint8_t* char_lengths = set.CharLengths.data();
  const uint16_t* char_codes = set.CharCodes.data();
  const uint16_t* aux_codes = set.AuxCodes.data();
  TCodeSink out(w);
  unsigned flags = 0;
  for (unsigned i = 0; i < size; ++i) {
    if ((i & 7) == 0) {
      flags = *p++;
    } else {
      flags = (flags << 1) & 0xFF;
    }
    if (flags & 0x80) {
      const unsigned c = p[0] + 256u;
      out.Code(char_lengths[c], char_codes[c]);
      // As EncodePosition.
      const unsigned position = (unsigned{p[1]} << 8) | p[2];
      const unsigned b = PositionSymbol(position);
      out.Code(set.AuxLengths[b], aux_codes[b]);
      if (b > 1) out.Bits(b - 1, position);  // the bits below the leading 1
      p += 3;
    } else {
      out.Code(char_lengths[*p], char_codes[*p]);
      ++p;
    }
  }
  out.Finish();

  std::fill(set.CharFreq.data(), set.CharFreq.data() + kCharCount, uint16_t{0});
  std::fill(w.PositionFreq, w.PositionFreq + kPositionCount, uint16_t{0});
}

}  // namespace bootleaf::lzh5
