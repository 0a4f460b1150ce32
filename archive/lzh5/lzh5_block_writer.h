// The back end of the LZH5 encoder: buffers the codes of a block with their frequencies, builds
// the block's three Huffman codes, and writes header and codes through the frame bit by bit.
// Internal to the LZH5 coder (and its tests).
//
// Ownership: a TLZH5BlockWriter borrows the frame and the working set for one compression; the
// tables it fills (CodeBuffer, CharFreq, CharCodes, AuxCodes, CharLengths, AuxLengths, TreeLeft,
// TreeRight) and the bit state (PendingByte, PendingBitCount) belong to the working set.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "archive/frame.h"
#include "archive/lzh5/lzh5_tables.h"

namespace bootleaf::lzh5 {

// A block is sent when a new group begins with this many bytes buffered: a full group of eight
// matches (1 + 8 * 3 bytes) then still ends at byte 16,383.
inline constexpr unsigned kBlockTrigger = 16360;
inline constexpr int kPositionFreqEntries = 2 * kPositionCount;      // symbols, then inner nodes
inline constexpr int kLengthCodeFreqEntries = 2 * kLengthCodeCount;  // symbols, then inner nodes
inline constexpr int kHeapEntries = kCharCount + 1;                  // heap entries 1..510

// The most bits SendBlock writes for a block of buffer_bytes in CodeBuffer: the code count, the
// three length tables at their longest (a code length of up to 16 bits takes 13 bits, a
// character length at most one 16-bit code), then at most 16 bits per buffered byte (a literal
// is one byte and one code, a match three bytes and at most 16 + 16 + 12 bits).
constexpr uint32_t BlockBitsBound(uint32_t buffer_bytes) {
  constexpr uint32_t header =
      16 + (5 + kLengthCodeCount * 13 + 2) + (9 + kCharCount * 16) + (4 + kPositionCount * 13);
  return header + 16 * buffer_bytes;
}

struct TLZH5BlockWriter;

// Where finished blocks go when they are coded on other threads (archive/threaded_compress.cpp).
// Bits reach the frame in the order of the blocks, and none is written later than the one-thread
// encoder writes it if the frame could then run out of allowance: its failure comes where it
// comes on one thread.
class TLZH5BlockQueue {
 public:
  virtual ~TLZH5BlockQueue() = default;
  // Takes the block w has buffered (codes and frequencies), to be coded now or on a thread, and
  // leaves w an empty block.
  virtual void Send(TLZH5BlockWriter& w) = 0;
  // Writes every block taken so far into w's frame, in order.
  virtual void Drain(TLZH5BlockWriter& w) = 0;
  // Drain on the way out of a failure: the frame holds what the one-thread encoder had written.
  // A failure of its own ends it quietly; the one under way is the one to report.
  virtual void DrainAfterFailure(TLZH5BlockWriter& w) noexcept = 0;
};

struct TLZH5BlockWriter {
  TLZH5BlockWriter(TFrame& f, TLZH5WorkingSet& s) : frame(f), set(s) {}

  TFrame& frame;
  TLZH5WorkingSet& set;
  uint16_t BufferPos = 0;  // next free byte of CodeBuffer
  uint16_t FlagMask = 0;   // flag bit of the current group, 0x80..0x01; 0: a new group is due
  uint16_t FlagPos = 0;    // the current group's flag byte
  uint8_t TreeDepth = 0;   // depth counter of MakeLengths' walk
  uint16_t PositionFreq[kPositionFreqEntries] = {};
  uint16_t LengthCodeFreq[kLengthCodeFreqEntries] = {};
  TLZH5BlockQueue* blocks = nullptr;  // null: each block is coded here when it is complete
};

// Working state of one MakeTree call. Members named after the coding's own state keep those
// names (n, Freq, Heap, HeapSize, LenCount); as everywhere, what is ours alone is lower_case.
struct TTreeBuild {
  int n = 0;                 // alphabet size: nodes below n are symbols
  uint16_t* Freq = nullptr;  // symbol frequencies, then inner-node weights from n on
  uint16_t Heap[kHeapEntries] = {};
  int HeapSize = 0;
  int16_t LenCount[kMaxCodeBits + 1] = {};
};

// Writes the top count (0..16) bits of the 16-bit code, bit 15 first; a byte goes out as soon as
// its eighth bit is filled.
inline void EmitCode(TLZH5BlockWriter& w, unsigned count, unsigned code) {
  unsigned free = w.set.PendingBitCount;
  unsigned byte = w.set.PendingByte;
  while (count >= free) {
    count -= free;
    byte += code >> (16 - free);
    code = (code << free) & 0xFFFF;
    w.frame.WriteOutputByte(static_cast<uint8_t>(byte));
    byte = 0;
    free = 8;
  }
  byte += code >> (16 - free);
  w.set.PendingByte = static_cast<uint8_t>(byte);
  w.set.PendingBitCount = static_cast<uint8_t>(free - count);
}

// Writes the low count (0..16) bits of value, most significant first.
inline void EmitBits(TLZH5BlockWriter& w, unsigned count, unsigned value) {
  EmitCode(w, count, (value << (16 - count)) & 0xFFFF);
}

// The number of significant bits of a position value (0 for 0): its position symbol.
inline unsigned PositionSymbol(unsigned position) {
  return static_cast<unsigned>(std::bit_width(position));
}

void SendBlock(TLZH5BlockWriter& w);
void StartGroup(TLZH5BlockWriter& w);
// Writes the bits of a block coded elsewhere after those w has written: count whole bytes, then
// the top tail_bits (0..7) of tail.
void AppendBlockBits(TLZH5BlockWriter& w, const uint8_t* bytes, std::size_t count, unsigned tail,
                     unsigned tail_bits);

// Buffers one code: a literal byte (symbol 0..255), or a match of length symbol - 253 whose
// position is distance - 1 (0..8191).
inline void OutputCode(TLZH5BlockWriter& w, unsigned symbol, unsigned position) {
  w.FlagMask >>= 1;
  if (w.FlagMask == 0) StartGroup(w);
  uint8_t* buffer = w.set.CodeBuffer.data();
  buffer[w.BufferPos++] = static_cast<uint8_t>(symbol);
  ++w.set.CharFreq[symbol];
  if (symbol >= 256) {
    buffer[w.FlagPos] |= static_cast<uint8_t>(w.FlagMask);
    buffer[w.BufferPos++] = static_cast<uint8_t>(position >> 8);
    buffer[w.BufferPos++] = static_cast<uint8_t>(position);
    ++w.PositionFreq[PositionSymbol(position)];
  }
}

// Builds a canonical Huffman code of at most 16 bits for the symbols 0..n-1 with the given
// frequencies (entries n and up receive inner-node weights). Returns the root, or the only
// symbol with a frequency when fewer than two have one (0 when none has); that symbol gets
// length 0 and code 0.
unsigned MakeTree(TLZH5BlockWriter& w, int n, uint16_t* freq, uint8_t* lengths, uint16_t* codes);
void DownHeap(TTreeBuild& b, int i);
// Gives the symbols of list (least frequent first) lengths from the tree, limited to 16 bits.
void MakeLengths(TLZH5BlockWriter& w, TTreeBuild& b, unsigned root, uint8_t* lengths,
                 const uint16_t* list);
// Left-aligned canonical codes for the lengths: shorter codes first, symbols in order.
void MakeCodes(const TTreeBuild& b, const uint8_t* lengths, uint16_t* codes);

void CountLengthCodeFreq(TLZH5BlockWriter& w);
void WriteAuxLengths(TLZH5BlockWriter& w, int alphabet_size, unsigned count_bits,
                     int special_index);
void WriteCharLengths(TLZH5BlockWriter& w);

inline void EncodePosition(TLZH5BlockWriter& w, unsigned position) {
  const unsigned b = PositionSymbol(position);
  EmitCode(w, w.set.AuxLengths[b], w.set.AuxCodes[b]);
  if (b > 1) EmitBits(w, b - 1, position);  // the bits below the leading 1
}

}  // namespace bootleaf::lzh5
