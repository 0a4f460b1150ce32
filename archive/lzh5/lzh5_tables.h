// The LZH5 working set shared by the decoder and the encoder: the heap tables, the bit-writer
// state and the canonical Huffman table builder.
#pragma once

#include <cstdint>

// Both LH5 coders leave fast paths out of the size build by the one switch there.
#include "archive/build_profile.h"
#include "platform/heap.h"

namespace bootleaf::lzh5 {

// Format parameters of the -lh5- block format.
inline constexpr int kDictBits = 13;
inline constexpr int kDictSize = 1 << kDictBits;  // 8192
inline constexpr int kMaxMatch = 256;
inline constexpr int kThreshold = 3;         // shortest match
inline constexpr int kCharCount = 510;       // 256 literals + 254 lengths
inline constexpr int kPositionCount = 14;    // position symbols 0..13
inline constexpr int kLengthCodeCount = 19;  // the code of the character-code lengths
inline constexpr int kMaxCodeBits = 16;
inline constexpr int kCharTableBits = 12;
inline constexpr int kAuxTableBits = 8;

// Allocated sizes, a little larger than what is used: the heap a coder takes is part of what the
// component's caller sees (29,940 bytes expanding, 239,093 compressing), and the tests hold it.
inline constexpr int kTextWindowBytes = 2 * kDictSize + kMaxMatch + 1;  // 16641
inline constexpr int kTreeNodes = 2 * kCharCount;                       // 1020
inline constexpr int kAuxTableEntries = 257;
inline constexpr int kCharLengthsBytes = kCharCount + 1;  // 511
inline constexpr int kCharTableEntries = 4097;
inline constexpr int kAuxLengthsBytes = 129;

// Encoder table sizes.
inline constexpr int kDictNodeEntries = kDictSize + 256 + 1;  // 8449
inline constexpr int kDictParentEntries = 2 * kDictSize + 1;  // 16385
// DictNext: links of nodes 0..16383, then the heads of the child chains.
inline constexpr int kChainHeadCount = 1 << 15;
inline constexpr int kDictNextEntries = 2 * kDictSize + kChainHeadCount + 1;  // 49153
inline constexpr int kCodeBufferBytes = 16385;
inline constexpr int kCharFreqEntries = 2 * kCharCount;   // 1020
inline constexpr int kCharCodesEntries = kCharCount + 1;  // 511
inline constexpr int kAuxCodesEntries = 129;

struct TLZH5WorkingSet {
  // Both modes.
  THeapArray<uint8_t> TextWindow;
  THeapArray<uint16_t> TreeLeft;
  THeapArray<uint16_t> TreeRight;
  THeapArray<uint16_t> AuxTable;
  THeapArray<uint8_t> CharLengths;
  uint8_t AuxLengths[kAuxLengthsBytes] = {};
  // Expansion only.
  THeapArray<uint16_t> CharTable;
  // Compression only, in allocation order.
  THeapArray<uint8_t> DictLevel;
  THeapArray<uint8_t> DictChildCount;
  THeapArray<uint16_t> DictPosition;
  THeapArray<uint16_t> DictParent;
  THeapArray<uint16_t> DictPrev;
  THeapArray<uint16_t> DictNext;
  THeapArray<uint8_t> CodeBuffer;
  THeapArray<uint16_t> CharFreq;
  THeapArray<uint16_t> CharCodes;
  THeapArray<uint16_t> AuxCodes;

  // Bit writer: the partial byte and its free bit count.
  uint8_t PendingByte = 0;
  uint8_t PendingBitCount = 0;
};

// Obtains the tables of the mode (heap bytes: 29,940 for expansion, 239,093 for compression)
// and resets the bit state. The destructor of the set releases whatever is held.
void AllocateLZH5Tables(TLZH5WorkingSet& set, bool for_compression);

// Builds the lookup table and tree of one canonical code. Raises ELZHBadDecodeTable for any
// set of lengths that is not a complete code, or that would reach outside the tables.
void BuildDecodeTable(TLZH5WorkingSet& set, int alphabet_size, const uint8_t* lengths,
                      int table_bits, uint16_t* table, int table_entries);

// Decoder side. A lookup-table entry (CharTable, AuxTable) packs what one lookup yields: the
// symbol, or for a code longer than the table the tree node the walk starts from (values stay
// below 1020: 10 bits), above the number of bits the lookup consumes (up to 12; the decoder
// adds a position symbol's extra bits, up to 12, 15 in -lh7-: 6 bits). A value at or above the
// alphabet size is a node: the walk takes TreeRight for a 1 bit and TreeLeft for a 0 bit, one
// bit per step, until it reaches a symbol.
// BuildDecodeTable checks every length and the completeness of the code before it writes, so
// no damaged table makes an entry, a node or a walk leave the tables.
inline constexpr int kEntryLengthBits = 6;
constexpr uint16_t PackTableEntry(unsigned value, unsigned length) {
  return static_cast<uint16_t>(value << kEntryLengthBits | length);
}
constexpr unsigned TableEntryValue(unsigned entry) { return entry >> kEntryLengthBits; }
constexpr unsigned TableEntryLength(unsigned entry) {
  return entry & ((1u << kEntryLengthBits) - 1);
}
// Fills a lookup table for a code of the single symbol value, which then takes no bits.
void FillSingleSymbolTable(uint16_t* table, int table_bits, unsigned value);

}  // namespace bootleaf::lzh5
