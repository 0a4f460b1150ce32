// The encoder's side of the adaptive symbol code: a symbol's code and its count in one step,
// and the packed form in which threads that code ahead of the encoder hand symbols over.
#pragma once

#include <cstdint>

#include "archive/lzh/lzh_model.h"

namespace bootleaf::lzh {

// The code of every node of the tree, kept as the tree changes, so that a symbol's code is one
// load instead of a climb from its leaf, and its depth is known before the count climbs: the
// climb then runs by a count of levels, whose end is known before the chain of parent links is
// read. Keeping the codes costs little: a node's code is where it sits, and a move exchanges
// two subtrees, so only the nodes below two places change (a few per symbol on the corpus;
// most moves exchange two leaves, which changes none).
//
// An entry is the code, first bit highest, shifted left by kLengthBits, plus its length. The
// counts form a Huffman tree whose weight, the root's count, never passes FreqLimit = 32,768;
// such a tree of depth d weighs at least the Fibonacci number F(d + 2), and F(24) = 46,368, so
// no code is longer than 21 bits and 27 bits hold every one.
class TSymbolCoder {
 public:
  static constexpr unsigned kLengthBits = 5;
  static constexpr uint32_t kLengthMask = (1u << kLengthBits) - 1;
  static unsigned LengthOf(uint32_t entry) { return entry & kLengthMask; }
  static uint32_t CodeOf(uint32_t entry) { return entry >> kLengthBits; }

  // Reads every code off the tree: after InitSymbolTree, and whenever the tree was changed
  // other than by CodeAndCount.
  void Reset(const TLZHWorkArea& area) {
    const uint16_t* child = area.NodeChild.data();
    place_[RootNode] = 0;
    // A node's children lie below it, so every node is placed before its children.
    for (unsigned n = RootNode + 1; n-- > 0;)
      if (child[n] < kLeafBase) PlaceChildren(child[n], place_[n]);
  }

  // The code of symbol (0..313) in the tree as it stands; then counts the symbol as
  // UpdateSymbolTree does, leaving the same tree.
  uint32_t CodeAndCount(TLZHWorkArea& area, unsigned symbol) {
    uint16_t* freq = area.NodeFreq.data();
    uint16_t* child = area.NodeChild.data();
    uint16_t* parent = area.NodeParent.data();
    unsigned n = parent[kLeafBase + symbol];
    const uint32_t code = place_[n];
    if (freq[RootNode] == FreqLimit) [[unlikely]] {
      RebuildSymbolTree(area);
      Reset(area);
      n = parent[kLeafBase + symbol];
    }
    // The leaf moves often (on random bytes nearly always), the nodes above it seldom.
    unsigned k = ++freq[n];
    if (k > freq[n + 1]) n = Move(freq, child, parent, n, k);
    // Unsigned, so that the root (k up to 0x8000) never passes the 0xFFFF sentinel; the root
    // itself never moves and is counted last.
    std::size_t up = n;  // word-sized: each parent link is used as loaded
    for (unsigned levels = LengthOf(place_[n]) - 1; levels != 0; --levels) {
      up = parent[up];
      uint16_t* count = freq + up;  // one address for the count and the next
      k = ++*count;
      if (k > count[1]) [[unlikely]] {
        up = MoveRarely(static_cast<unsigned>(up), k, freq, child, parent);
        levels = LengthOf(place_[up]);
      }
    }
    ++freq[RootNode];
    return code;
  }

 private:
  void PlaceChildren(unsigned c, uint32_t above) {
    const uint32_t left = ((above & ~kLengthMask) << 1) + (above & kLengthMask) + 1;
    place_[c] = left;
    place_[c + 1] = left + (1u << kLengthBits);
  }
  // The codes of every node below n, from n's.
  [[gnu::noinline]] void PlaceBelow(const uint16_t* child, unsigned n) {
    const unsigned c = child[n];
    PlaceChildren(c, place_[n]);
    if (child[c] < kLeafBase) PlaceBelow(child, c);
    if (child[c + 1] < kLeafBase) PlaceBelow(child, c + 1);
  }
  // The model's MoveNodeUp, with the case of two leaves, the most common by far, kept apart.
  unsigned Move(uint16_t* freq, uint16_t* child, uint16_t* parent, unsigned n, unsigned k) {
    const unsigned m = detail::LastNodeBelow(freq, n + 1, k);
    freq[n] = static_cast<uint16_t>(k - 1);  // the count of the run n moves past
    freq[m] = static_cast<uint16_t>(k);
    const unsigned a = child[n];
    const unsigned b = child[m];
    child[m] = static_cast<uint16_t>(a);
    child[n] = static_cast<uint16_t>(b);
    parent[a] = static_cast<uint16_t>(m);
    parent[b] = static_cast<uint16_t>(n);
    // The places n and m keep their codes; subtrees now below them change theirs.
    if (a < kLeafBase) [[unlikely]] {
      parent[a + 1] = static_cast<uint16_t>(m);
      PlaceBelow(child, m);
    }
    if (b < kLeafBase) [[unlikely]] {
      parent[b + 1] = static_cast<uint16_t>(n);
      PlaceBelow(child, n);
    }
    return m;
  }
  [[gnu::noinline]] unsigned MoveRarely(unsigned n, unsigned k, uint16_t* freq, uint16_t* child,
                                        uint16_t* parent) {
    return Move(freq, child, parent, n, k);
  }

  uint32_t place_[NodeCount];
};

// A symbol coded ahead: its code entry (TSymbolCoder), the bytes it covers (1 for a literal,
// 3..60 for a match) and, for a match, its offset.
inline uint64_t PackCode(uint32_t entry, unsigned covers, unsigned offset) {
  return entry | uint64_t{covers} << 32 | uint64_t{offset} << 48;
}
inline uint32_t EntryOf(uint64_t e) { return static_cast<uint32_t>(e); }
inline unsigned CoversOf(uint64_t e) { return static_cast<unsigned>(e >> 32) & 0xFF; }
inline unsigned OffsetOf(uint64_t e) { return static_cast<unsigned>(e >> 48) & 0xFFF; }

}  // namespace bootleaf::lzh
