// Method 2 decoder: adaptive Huffman symbols and fixed-code offsets over a 4096-byte window.
#include <bit>
#include <cstring>

#include "archive/bit_reader.h"
#include "archive/frame.h"
#include "archive/lzh/lzh_model.h"

namespace bootleaf {
namespace {

using namespace lzh;

// Offset value from the first eight bits b and the extra bits that follow its code.
inline unsigned OffsetFrom(unsigned b, unsigned extra_bits, unsigned extra) {
  const unsigned low = ((b << extra_bits) | extra) & 0x3F;
  return OffsetHighByByte[b] * 64u + low;
}

// A fixed-size copy block for matches, at least MaxMatch.
constexpr unsigned kCopyBlock = 64;

inline void CopyBlock(uint8_t* to, const uint8_t* from) {
  for (unsigned i = 0; i < kCopyBlock; i += 16) std::memcpy(to + i, from + i, 16);
}

// Exactly n bytes (3..60) between regions that do not overlap, in a few fixed-size moves: the
// last one may cover bytes already copied, with the same values.
inline void CopyExact(uint8_t* to, const uint8_t* from, unsigned n) {
  if (n >= 16) {
    for (unsigned i = 0; i + 16 < n; i += 16) std::memcpy(to + i, from + i, 16);
    std::memcpy(to + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(to, from, 8);
    std::memcpy(to + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(to, from, 4);
    std::memcpy(to + n - 4, from + n - 4, 4);
  } else {
    std::memcpy(to, from, 2);
    to[n - 1] = from[n - 1];
  }
}

// n bytes, each a copy of the byte `distance` before it (1 <= distance < n), the bytes a
// byte-by-byte copy of an overlapping match makes; nothing past to + n is written (the window
// behind it still holds history).
inline void CopyRepeating(uint8_t* to, unsigned distance, unsigned n) {
  if (distance == 1) {
    std::memset(to, to[-1], n);
    return;
  }
  unsigned k = 0;
  if (distance < 8) {
    // The bytes repeat with the period distance, so also with its first multiple of 8 or more;
    // past that many bytes, 8-byte moves can take over.
    const uint8_t* const from = to - distance;
    const unsigned period = distance * ((distance + 7) / distance);
    for (const unsigned head = period < n ? period : n; k < head; ++k) to[k] = from[k];
    distance = period;
  }
  const uint8_t* const from = to - distance;
  for (; k + 8 <= n; k += 8) std::memcpy(to + k, from + k, 8);
  for (; k < n; ++k) to[k] = from[k];
}

using TReader = TStreamReader<TTakeBeforeStep>;

// A tree walk that starts with kFastAvail bits loaded may go kFastWalkDepth levels without
// looking (TStreamReader::UncheckedSteps). Codes are far shorter (counts stay below 2^15);
// deeper walks go on checked.
constexpr unsigned kFastAvail = 56;
constexpr unsigned kFastWalkDepth = TReader::UncheckedSteps(kFastAvail);
static_assert(kFastAvail <= TReader::kReloadedBits);

// One byte from the frame when the input cursor has reached the end of its buffer; the frame
// sees the bytes made so far first. Out of line and by value so that the hot loop keeps its
// cursors in registers.
[[gnu::noinline]] TInputEdge OutputThenByteFromFrame(TFrame& frame, const uint8_t* in, uint8_t* out,
                                                     bool zero_at_end) {
  frame.SetOutputCursor(out);
  return ByteFromFrame(frame, in, zero_at_end);
}

struct TOutputEdge {
  uint8_t* out;
  uint8_t* out_limit;
};

[[gnu::noinline]] TOutputEdge ByteToFullFrame(TFrame& frame, uint8_t* out, uint8_t c) {
  frame.SetOutputCursor(out);
  frame.WriteOutputByte(c);  // flushes the full buffer first
  return {frame.OutputCursor(), frame.OutputLimit()};
}

// The top of the tree as a table: the fast walk starts kTopBits levels down (or at the leaf
// of a shorter code). It lives beside the decoder, not in it: an object of scalars alone stays
// in registers.
//
// An entry stands while the nodes whose first child its walk read keep their subtrees. A
// move of such a node spoils only the entries below it, 2^(kTopBits - level) of them, so only
// those are walked again, before the next symbol: nodes near the root, whose counts differ
// widely, seldom move, and the many nodes near the table's foot spoil two or four entries
// each. That is what makes eight levels pay; rebuilding the whole table instead was worth it
// for six at most.
constexpr unsigned kTopBits = 8;
struct TTopEntry {
  uint16_t path[kTopBits];  // the nodes passed, one per bit; path[depth - 1] is the last
  uint8_t depth;            // 1..kTopBits
};
struct TTopTable {
  TTopEntry entry[1u << kTopBits];
  // For a node above the table's foot that an entry's walk passes: its place, a 1 followed by
  // the bits that lead to it from the root (the root's is 1). 0 for other nodes. A node that has
  // left the table may keep a place: walking its entries again is then merely needless.
  uint16_t place[NodeCount];
  // Places whose entries are to be walked again before the next symbol; past kMaxSpoilt the
  // whole table is.
  static constexpr unsigned kMaxSpoilt = 16;
  uint16_t spoilt[kMaxSpoilt];
  unsigned spoilt_count;
};

// Walks the entries of the prefixes first..first + count - 1 again below their first `level`
// nodes, which stay: the caller knows those nodes kept their subtrees, or has them walked
// again too (whichever goes last starts from nodes that stand, so the end result does).
void WalkTopEntries(TTopTable& table, const uint16_t* child, unsigned level, unsigned first,
                    unsigned count) {
  for (unsigned prefix = first; prefix < first + count; ++prefix) {
    TTopEntry& top = table.entry[prefix];
    unsigned j = level < top.depth ? level : top.depth;
    unsigned c = child[j == 0 ? unsigned{RootNode} : top.path[j - 1]];
    while (c < kLeafBase && j < kTopBits) {
      const unsigned node = c + ((prefix >> (kTopBits - 1 - j)) & 1);
      top.path[j++] = static_cast<uint16_t>(node);
      // Also a leaf's node above the foot: should a subtree take its place, the entries
      // that end there go on through it.
      if (j < kTopBits)
        table.place[node] = static_cast<uint16_t>((1u << j) | (prefix >> (kTopBits - j)));
      c = child[node];
    }
    top.depth = static_cast<uint8_t>(j);
  }
}

[[gnu::noinline]] void BuildTopTable(TTopTable& table, const uint16_t* child) {
  std::memset(table.place, 0, sizeof table.place);
  table.place[RootNode] = 1;
  for (TTopEntry& top : table.entry) top.depth = 0;
  WalkTopEntries(table, child, 0, 0, 1u << kTopBits);
  table.spoilt_count = 0;
}

// Walks again the entries below each spoilt place.
[[gnu::noinline]] void MendTopTable(TTopTable& table, const uint16_t* child) {
  if (table.spoilt_count > TTopTable::kMaxSpoilt) {
    BuildTopTable(table, child);
    return;
  }
  for (unsigned i = 0; i < table.spoilt_count; ++i) {
    const unsigned place = table.spoilt[i];
    const unsigned level = static_cast<unsigned>(std::bit_width(place)) - 1;  // 0..kTopBits-1
    const unsigned below = kTopBits - level;
    WalkTopEntries(table, child, level, (place - (1u << level)) << below, 1u << below);
  }
  table.spoilt_count = 0;
}

// Nodes n and m, one of them or both in the table, have changed subtrees. n and m keep their
// places; the entries below them are what changes.
inline void SpoilTopTable(TTopTable& table, unsigned n, unsigned m) {
  for (const unsigned node : {n, m}) {
    if (table.place[node] == 0) continue;
    if (table.spoilt_count < TTopTable::kMaxSpoilt)
      table.spoilt[table.spoilt_count] = table.place[node];
    ++table.spoilt_count;
  }
}

// Once per 0x8000 counts: out of the hot loop.
[[gnu::noinline]] void UpdateAfterHalving(TLZHWorkArea& area, unsigned symbol) {
  UpdateSymbolTree(area, static_cast<int>(symbol));
}

// Bits, as TTakeBeforeStep has them (archive/bit_reader.h): in_ loads up to 64 bits ahead from
// the frame's current buffer and keeps the model's count, asking the frame for a byte when the
// model would take one that is not loaded.
//
// The frame's buffers are read and written through the decoder's own cursors; the frame is
// called only at their edges, and it sees the cursors before every such call. The object lives
// for one call and is never seen outside it, so its fields can stay in registers.
class TLZHDecoder {
 public:
  TLZHDecoder(TFrame& frame, TLZHWorkArea& area, TTopTable& top, int32_t expected_size)
      : area_(area),
        ring_(area.Ring.data()),
        child_(area.NodeChild.data()),
        freq_(area.NodeFreq.data()),
        in_(frame),
        out_(frame.OutputCursor()),
        out_limit_(frame.OutputLimit()),
        left_(expected_size),
        top_(top) {}

  void Run();

 private:
  auto FrameEdge() {
    // By value: the decoder's address never escapes.
    return [&frame = in_.frame, out = out_](const uint8_t* next, bool zero_at_end) {
      return OutputThenByteFromFrame(frame, next, out, zero_at_end);
    };
  }
  unsigned TakeBits(unsigned n) { return in_.Take(n, true, FrameEdge()); }
  template <bool kChecked>
  void Walk(unsigned& c, unsigned& depth, uint16_t* path);
  unsigned WalkFast(uint16_t* path, unsigned& depth);
  void Produce(unsigned c, const uint16_t* path, unsigned depth);
  void Put(uint8_t c);
  void CopyMatch(unsigned from, unsigned length);

  TLZHWorkArea& area_;
  uint8_t* const ring_;
  const uint16_t* const child_;
  const uint16_t* const freq_;

  TReader in_;  // the frame's too; in_.in.next is the input cursor, ahead of the frame's
  uint8_t* out_;
  uint8_t* out_limit_;
  unsigned r_ = RingStart;  // next window position
  int32_t left_;            // bytes still to produce

  TTopTable& top_;
};

// Down the tree one bit per level, recording the nodes passed for the update.
template <bool kChecked>
inline void TLZHDecoder::Walk(unsigned& c, unsigned& depth, uint16_t* path) {
  if constexpr (kChecked) {
    do {
      const unsigned node = c + in_.Take(1, false, FrameEdge());
      path[++depth] = static_cast<uint16_t>(node);
      c = child_[node];
    } while (c < kLeafBase);
  } else {
    // Nothing is asked of the frame here: the caller settles the counts once, after the walk.
    // Two levels per round, so the depth is looked at every other level.
    uint64_t bits = in_.in.bits;
    auto level = [&] {
      const unsigned node = c + static_cast<unsigned>(bits >> 63);
      path[++depth] = static_cast<uint16_t>(node);
      c = child_[node];
      bits <<= 1;
    };
    while (c < kLeafBase && depth + 2 <= kFastWalkDepth) {
      level();
      if (c >= kLeafBase) break;
      level();
    }
    in_.in.bits = bits;
  }
}

inline void TLZHDecoder::Put(uint8_t c) {
  if (out_ != out_limit_) [[likely]] {
    *out_++ = c;
  } else {
    const TOutputEdge edge = ByteToFullFrame(in_.frame, out_, c);
    out_ = edge.out;
    out_limit_ = edge.out_limit;
  }
}

inline void TLZHDecoder::CopyMatch(unsigned from, unsigned length) {
  if (static_cast<int32_t>(length) > left_) {
    // The last match may run past the size: its bits are read, but only the bytes up to the
    // size are written. The window after them matters to nothing.
    length = static_cast<unsigned>(left_);
  } else if (from + length <= RingSize && r_ + length <= RingSize &&
             out_limit_ - out_ >= static_cast<std::ptrdiff_t>(kCopyBlock) &&
             (from < r_ || r_ + length <= from)) {
    // Neither source nor destination wraps, and the source lies behind the destination or
    // wholly ahead of it (a source close ahead, at offsets near 4095, goes byte by byte): the
    // window takes exactly length bytes, then the output buffer a fixed 64 from there (the
    // cursor moves by length only; the rest is overwritten later).
    uint8_t* const to = ring_ + r_;
    if (from + length <= r_ || r_ + length <= from) {
      CopyExact(to, ring_ + from, length);
    } else {
      CopyRepeating(to, r_ - from, length);
    }
    if (r_ + kCopyBlock <= kRingBytes) {
      CopyBlock(out_, to);
    } else {
      CopyExact(out_, to, length);
    }
    out_ += length;
    r_ = (r_ + length) & kRingMask;
    left_ -= static_cast<int32_t>(length);
    return;
  }
  // Byte by byte: a source that overlaps the destination repeats what was just written.
  for (unsigned k = 0; k < length; ++k) {
    const uint8_t v = ring_[(from + k) & kRingMask];
    Put(v);
    ring_[r_] = v;
    r_ = (r_ + 1) & kRingMask;
  }
  left_ -= static_cast<int32_t>(length);
}

// Down to a leaf: the first levels from the table, the rest by walking on from where it leaves
// off. Needs kFastAvail bits taken ahead and a reader that has read something.
inline unsigned TLZHDecoder::WalkFast(uint16_t* path, unsigned& depth) {
  if (top_.spoilt_count != 0) [[unlikely]]
    MendTopTable(top_, child_);
  const TTopEntry& top = top_.entry[in_.in.Peek(kTopBits)];
  std::memcpy(path + 1, top.path, sizeof top.path);
  depth = top.depth;
  unsigned c = child_[top.path[depth - 1]];
  in_.in.bits <<= depth;
  Walk<false>(c, depth, path);
  in_.SettleSteps(depth);
  if (c < kLeafBase) Walk<true>(c, depth, path);  // deeper than the unchecked steps may go
  return c;
}

// What symbol s produces, after the code has counted it (path and depth as walked).
inline void TLZHDecoder::Produce(unsigned c, const uint16_t* path, unsigned depth) {
  const unsigned s = c - kLeafBase;
  // The table stands while no node it goes through moves and no halving rebuilds the tree.
  if (freq_[RootNode] != FreqLimit) [[likely]] {
    // Holds the table alone, not the decoder: the decoder's address never escapes.
    auto on_move = [&table = top_](unsigned n, unsigned m) {
      if ((table.place[n] | table.place[m]) != 0) [[unlikely]]
        SpoilTopTable(table, n, m);
    };
    UpdateSymbolTreeAlongPath(area_, static_cast<int>(s), path, depth, on_move);
  } else {
    top_.spoilt_count = TTopTable::kMaxSpoilt + 1;  // the halving reshapes the whole tree
    UpdateAfterHalving(area_, s);
  }

  if (s < 256) {
    Put(static_cast<uint8_t>(s));
    ring_[r_] = static_cast<uint8_t>(s);
    r_ = (r_ + 1) & kRingMask;
    --left_;
    return;
  }
  const unsigned length = s - (256 - MatchThreshold - 1);  // 3..60
  const unsigned b = TakeBits(8);
  const unsigned extra_bits = OffsetLenByByte[b] - 2u;  // codes are 3..8 bits
  const unsigned offset = OffsetFrom(b, extra_bits, TakeBits(extra_bits));
  CopyMatch((r_ - offset - 1) & kRingMask, length);
}

inline void TLZHDecoder::Run() {
  // Nodes from the root down to the last symbol's leaf; a tree of 314 leaves is at most 313
  // deep.
  uint16_t path[SymbolCount];
  path[0] = RootNode;
  while (left_ > 0) {
    in_.LoadAhead();
    unsigned c;
    unsigned depth;
    if (in_.CanStepUnchecked(kFastAvail)) [[likely]] {
      c = WalkFast(path, depth);
    } else {
      c = child_[RootNode];
      depth = 0;
      Walk<true>(c, depth, path);
    }
    Produce(c, path, depth);
  }
  // Give back what was loaded ahead, so the frame stands where the model stopped.
  in_.Publish();
  in_.frame.SetOutputCursor(out_);
  in_.frame.CheckFinished(in_.ConsumedBits());
}

}  // namespace

void ExpandLZH(TFrame& frame, int32_t expected_size) {
  if (expected_size == 0) {  // reads, writes and allocates nothing
    frame.CheckFinished(0);
    return;
  }

  TLZHWorkArea area;  // released on every way out
  AllocateLZHWorkArea(area);
  InitSymbolTree(area);
  // The whole window starts as spaces, also positions 4036..4095 that the first bytes will
  // overwrite: -lh1- streams of other encoders may copy from them before that.
  std::memset(area.Ring.data(), ' ', RingSize);
  TTopTable top;
  BuildTopTable(top, area.NodeChild.data());
  TLZHDecoder(frame, area, top, expected_size).Run();
}

}  // namespace bootleaf
