// The encoder's side of the adaptive symbol code: a symbol's code read off the tree, and the
// packed form in which threads that code ahead of the encoder hand symbols over.
#pragma once

#include <cstdint>

#include "archive/lzh/lzh_model.h"

namespace bootleaf::lzh {

// The code of symbol (0..313) in the tree as it stands, left-aligned in 32 bits; returns its
// length. Walks up from the leaf: the low bit of a node tells which child of its parent it is.
// With counts halved at FreqLimit (0x8000) no leaf lies deeper than about 22 levels, so 32 bits
// hold every code.
inline unsigned SymbolCode(const uint16_t* node_parent, unsigned symbol, uint32_t& code) {
  uint32_t bits = 0;
  unsigned length = 0;
  unsigned n = node_parent[kLeafBase + symbol];
  do {
    bits = (bits >> 1) | (static_cast<uint32_t>(n & 1) << 31);
    ++length;
    n = node_parent[n];
  } while (n != RootNode);
  code = bits;
  return length;
}

// A symbol coded ahead: its code (low 32 bits) and code length, the bytes it covers (1 for a
// literal, 3..60 for a match) and, for a match, its offset.
inline uint64_t PackCode(uint32_t code, unsigned length, unsigned covers, unsigned offset) {
  return code | uint64_t{length} << 32 | uint64_t{covers} << 40 | uint64_t{offset} << 48;
}
inline uint32_t CodeOf(uint64_t e) { return static_cast<uint32_t>(e); }
inline unsigned CodeLengthOf(uint64_t e) { return static_cast<unsigned>(e >> 32) & 0xFF; }
inline unsigned CoversOf(uint64_t e) { return static_cast<unsigned>(e >> 40) & 0xFF; }
inline unsigned OffsetOf(uint64_t e) { return static_cast<unsigned>(e >> 48) & 0xFFF; }

}  // namespace bootleaf::lzh
