// Method 2 (LZH): what the decoder and the encoder share, so the two cannot drift apart. The
// stream is LZSS over a 4096-byte window with one adaptive Huffman code for literals and match
// lengths, and a fixed prefix code plus six plain bits for match offsets: the published LZHUF
// coding without its length prefix, the same bits as the LHA family's -lh1- method.
//
// Ownership: a TLZHWorkArea is a local of one ExpandLZH or CompressLZH call. It holds every
// array the call works on, taken from the engine heap at the start of the call; its destructor
// gives back whatever was obtained, also when an allocation or the frame raises part way.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "archive/build_profile.h"
#include "platform/heap.h"

namespace bootleaf::lzh {

// Window and match limits.
inline constexpr int RingSize = 4096;
inline constexpr int kRingMask = RingSize - 1;
inline constexpr int MaxMatch = 60;
inline constexpr int MatchThreshold = 2;               // shortest coded match is 3 bytes
inline constexpr int RingStart = RingSize - MaxMatch;  // 4036, first position written

// The adaptive code: 256 literals and 58 match lengths (3 to 60) as leaves of one tree.
inline constexpr int SymbolCount = 256 + MaxMatch - MatchThreshold;  // 314
inline constexpr int NodeCount = 2 * SymbolCount - 1;                // 627
inline constexpr int RootNode = NodeCount - 1;                       // 626
inline constexpr int FreqLimit = 0x8000;  // root count at which the counts are halved
// A NodeChild value of kLeafBase or more is a leaf holding symbol value - kLeafBase; the same
// offset into NodeParent maps a symbol to its leaf.
inline constexpr int kLeafBase = NodeCount;  // 627

// The encoder's match tree: node indices 0..4095 are window positions, NilNode the empty link,
// and 4096 root slots (one per first byte and 4-bit fold of the next two) follow RootBase.
inline constexpr int NilNode = RingSize;       // 4096
inline constexpr int RootBase = RingSize + 1;  // 4097, root slots 4097..8192

// Array sizes of the work area. Ring has the 59-byte copy of its start behind it (one spare),
// so the encoder reads any 60-byte string without wrapping. NodeFreq[627] is the 0xFFFF
// sentinel that ends the update's scan; NodeParent maps leaves at 627..940.
inline constexpr int kRingBytes = RingSize + MaxMatch;                  // 4156
inline constexpr int kNodeFreqEntries = NodeCount + 1;                  // 628
inline constexpr int kNodeChildEntries = NodeCount + 1;                 // 628
inline constexpr int kNodeParentEntries = NodeCount + SymbolCount + 1;  // 942
inline constexpr int kRightChildEntries = 2 * RingSize + 2;             // 8194
inline constexpr int kLeftChildEntries = RingSize + 1;                  // 4097
inline constexpr int kTreeParentEntries = RingSize + 2;                 // 4098
inline constexpr int kPrefixLenBytes = RingSize + 2;                    // 4098

struct TLZHWorkArea {
  THeapArray<uint8_t> Ring;
  THeapArray<uint16_t> NodeFreq;
  THeapArray<uint16_t> NodeChild;
  THeapArray<uint16_t> NodeParent;
  // Match tree, used by the encoder only.
  THeapArray<uint16_t> RightChild;
  THeapArray<uint16_t> LeftChild;
  THeapArray<uint16_t> TreeParent;
  THeapArray<uint8_t> PrefixLen;
};

// Obtains all eight arrays (zero-filled), in the order above: 45,428 heap bytes. Raises
// EOutOfMemory; what was obtained before the failure stays held and goes with the area.
void AllocateLZHWorkArea(TLZHWorkArea& area);

// A fresh code: leaves 0..313 in symbol order with count 1, node 314 + k above leaves 2k and
// 2k + 1, root count 314.
void InitSymbolTree(TLZHWorkArea& area);
// Halves the counts (rounding up) and rebuilds the tree from the leaves in their order.
void RebuildSymbolTree(TLZHWorkArea& area);
// Counts one more use of symbol (0..313), keeping the counts in non-decreasing node order by
// moving a node past the run of equal counts above it; halves the counts first once the root
// has reached FreqLimit. Inline below: it runs once per symbol in both directions.
inline void UpdateSymbolTree(TLZHWorkArea& area, int symbol);
// The same update for a decoder that has just walked down to the symbol: path[0] is the root
// and path[depth] the symbol's leaf. Until a node moves, the parents along the way are known,
// so the climb need not wait on each parent link in turn. on_move(n, m) hears of every pair
// of nodes whose subtrees change places (a halving rebuild, which reshapes everything, is
// not reported: the caller sees it coming as a root count of FreqLimit).
template <class TOnMove>
inline void UpdateSymbolTreeAlongPath(TLZHWorkArea& area, int symbol, const uint16_t* path,
                                      unsigned depth, TOnMove& on_move);

// The fixed code of the high six offset bits: 3 to 8 bits, canonical in value order.
// OffsetCode holds the code left-aligned in a byte; the two ByByte tables give, for any byte
// that begins with a code, that code's value and length.
extern const uint8_t OffsetCodeLen[64];
extern const uint8_t OffsetCode[64];
extern const uint8_t OffsetHighByByte[256];
extern const uint8_t OffsetLenByByte[256];

// ---- implementation of the per-symbol update ----

// In the size build (archive/build_profile.h; the installer stub's, which links the encoders
// through the method table but never compresses), the coders leave out the fast paths that are
// worth their code only where speed counts more than size: the word compares of the update's
// scan, the encoder's word stores. The plain paths give the same results; they also run in
// every build, at the ends where the fast ones stop.
#if BOOTLEAF_SIZE_PROFILE
inline constexpr bool kBuiltForSpeed = false;
#else
inline constexpr bool kBuiltForSpeed = true;
#endif

namespace detail {

// The highest node m >= from with freq[m] < k, given freq[from] < k. The counts are in
// non-decreasing node order and the sentinel at NodeCount is 0xFFFF, so this is the end of the
// run of counts below k, the node where a linear scan stops. The caller has just raised node
// from - 1 past freq[from], so freq[from] is k - 1 and the run is that of the count k - 1:
// runs are short once the counts spread (a few nodes on the corpus), so they are compared
// eight counts at a time, as two words of four, and the end found without a branch (whether
// the run ends at once is too even a guess to be worth one).
inline unsigned LastNodeBelow(const uint16_t* freq, unsigned from, unsigned k) {
  const uint64_t run = uint64_t{0x0001000100010001} * (k - 1);
  unsigned i = from + 1;
  // The word loads stay inside the kNodeFreqEntries counts; the last few go one by one.
  for (; kBuiltForSpeed && i + 8 <= NodeCount + 1; i += 8) {
    uint64_t lo, hi;
    std::memcpy(&lo, freq + i, sizeof lo);
    std::memcpy(&hi, freq + i + 4, sizeof hi);
    lo ^= run;
    hi ^= run;
    if ((lo | hi) == 0) [[unlikely]]
      continue;
    // The first count that differs ends the run; in memory order it is the lowest nonzero
    // 16-bit lane on a little-endian machine and the highest on a big-endian one. The word
    // looked at is not 0 (the builtins need that; std::countr_zero would test for it).
    // Masks rather than a choice, which the compiler would make a branch.
    const uint64_t in_hi = uint64_t{0} - static_cast<uint64_t>(lo == 0);
    const uint64_t word = lo | (hi & in_hi);
    const auto bits_before = static_cast<unsigned>(
        std::endian::native == std::endian::little ? __builtin_ctzll(word) : __builtin_clzll(word));
    return i + (static_cast<unsigned>(in_hi) & 4u) + bits_before / 16 - 1;
  }
  while (freq[i] < k) ++i;
  return i - 1;
}

// Node n has just been raised to count k, above the count of node n + 1: moves it past the
// run of lower counts and returns where it now is. on_move(n, m) hears of the two nodes whose
// subtrees change places.
template <class TOnMove>
inline unsigned MoveNodeUp(uint16_t* freq, uint16_t* child, uint16_t* parent, unsigned n,
                           unsigned k, TOnMove& on_move) {
  const unsigned m = LastNodeBelow(freq, n + 1, k);
  on_move(n, m);
  freq[n] = freq[m];
  freq[m] = static_cast<uint16_t>(k);
  // Swap the subtrees by relinking; children sit in adjacent pairs.
  const unsigned a = child[n];
  const unsigned b = child[m];
  // A leaf has one parent entry, a node two children: the second store repeats the first.
  parent[a] = static_cast<uint16_t>(m);
  parent[a + (a < kLeafBase)] = static_cast<uint16_t>(m);
  child[m] = static_cast<uint16_t>(a);
  parent[b] = static_cast<uint16_t>(n);
  parent[b + (b < kLeafBase)] = static_cast<uint16_t>(n);
  child[n] = static_cast<uint16_t>(b);
  return m;
}

// The same, out of line, for climbs where a move is rare: the climb's loop then keeps to a
// few registers.
template <class TOnMove>
[[gnu::noinline]] unsigned MoveNodeUpRarely(uint16_t* freq, uint16_t* child, uint16_t* parent,
                                            unsigned n, unsigned k, TOnMove& on_move) {
  return MoveNodeUp(freq, child, parent, n, k, on_move);
}

// Counts node n and every node above it up to the root.
template <class TOnMove>
inline void CountUpToRoot(uint16_t* freq, uint16_t* child, uint16_t* parent, unsigned n,
                          TOnMove& on_move) {
  // The first node, mostly a leaf, moves often; the ones above it seldom.
  // Unsigned, so that the root (k up to 0x8000) never passes the 0xFFFF sentinel.
  unsigned k = ++freq[n];
  if (k > freq[n + 1]) n = MoveNodeUp(freq, child, parent, n, k, on_move);
  std::size_t up = parent[n];  // word-sized, as in CountLevelsUp
  while (up != 0) {            // the root's parent entry is 0; node 0 is never a parent
    k = ++freq[up];
    if (k > freq[up + 1]) [[unlikely]]
      up = MoveNodeUpRarely(freq, child, parent, static_cast<unsigned>(up), k, on_move);
    up = parent[up];
  }
}

// Counts node n and every node above it up to the root, where n is most likely `levels` below
// the root. The loop runs by that count, not until a parent link says the root is passed: its
// end is then known before the chain of links is read, so a wrong guess of where it ends costs
// nothing much; whether the guess held is checked once, at the end. Above the node that moved
// first, counts differ more: moves are rare (a few in a hundred on the corpus).
template <class TOnMove>
inline void CountLevelsUp(uint16_t* freq, uint16_t* child, uint16_t* parent, unsigned node,
                          unsigned levels, TOnMove& on_move) {
  // A word-sized index, so that each parent link is used as loaded, with no widening between
  // one load and the next: the links are the climb's critical path.
  std::size_t n = node;
  for (; levels != 0; --levels) {
    const unsigned k = ++freq[n];
    if (k > freq[n + 1]) [[unlikely]]
      n = MoveNodeUpRarely(freq, child, parent, static_cast<unsigned>(n), k, on_move);
    n = parent[n];
    if (n == 0) [[unlikely]]
      return;  // passed the root already
  }
  if (n == RootNode) [[likely]] {
    ++freq[n];
    return;
  }
  CountUpToRoot(freq, child, parent, static_cast<unsigned>(n), on_move);
}

struct TIgnoreMoves {
  void operator()(unsigned, unsigned) const {}
};

}  // namespace detail

inline void UpdateSymbolTree(TLZHWorkArea& area, int symbol) {
  uint16_t* freq = area.NodeFreq.data();
  if (freq[RootNode] == FreqLimit) RebuildSymbolTree(area);
  uint16_t* parent = area.NodeParent.data();
  detail::TIgnoreMoves ignore;
  detail::CountUpToRoot(freq, area.NodeChild.data(), parent, parent[kLeafBase + symbol], ignore);
}

template <class TOnMove>
inline void UpdateSymbolTreeAlongPath(TLZHWorkArea& area, int symbol, const uint16_t* path,
                                      unsigned depth, TOnMove& on_move) {
  uint16_t* freq = area.NodeFreq.data();
  if (freq[RootNode] == FreqLimit) {  // the rebuild reshapes the tree: the path is gone
    UpdateSymbolTree(area, symbol);
    return;
  }
  uint16_t* child = area.NodeChild.data();
  uint16_t* parent = area.NodeParent.data();
  for (unsigned j = depth;; --j) {
    const unsigned n = path[j];
    const unsigned k = ++freq[n];
    if (k > freq[n + 1]) {
      // The rest of the way up is not the path any more.
      const unsigned up = parent[detail::MoveNodeUp(freq, child, parent, n, k, on_move)];
      detail::CountLevelsUp(freq, child, parent, up, j - 1, on_move);
      return;
    }
    if (j == 0) return;  // the root
  }
}

}  // namespace bootleaf::lzh
