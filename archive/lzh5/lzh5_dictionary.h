// The dictionary tree of the LZH5 encoder: for every position, the longest match within the
// last 8,192 bytes, at the position the tree holds where its search ends. Shared by the encoder's
// own loop and the threads that find matches ahead of it, so the two cannot drift.
#pragma once

#include <cstdint>
#include <cstring>

#include "archive/lzh5/lzh5_tables.h"
#include "archive/match_compare.h"

namespace bootleaf::lzh5 {

inline constexpr unsigned kNil = 0;
// The first pass starts 256 bytes in, so that its fill of 8,192 bytes ends where the text ends.
inline constexpr unsigned kFirstPos = kDictSize + kMaxMatch;  // 8448
inline constexpr unsigned kSlidePos = 2 * kDictSize;          // 16384: CurrentPos slides from here
inline constexpr unsigned kTextEnd = 2 * kDictSize + kMaxMatch;  // 16640 bytes of text
inline constexpr unsigned kChainHeads = 2 * kDictSize;  // DictNext[16384..49151]: chain heads
inline constexpr unsigned kChainHeadMask = kChainHeadCount - 1;
inline constexpr unsigned kPendingFlag = 0x8000;  // position not yet passed upwards
inline constexpr unsigned kPositionMask = 0x7FFF;
inline constexpr unsigned kFirstFreeNode = 1;
inline constexpr unsigned kLastInnerNode = kDictSize - 1;
inline constexpr uint8_t kPadding = 0x20;  // the window past a short input reads as spaces

// The dictionary tables. Node numbers: 1..8191 inner nodes, 8192 + c the root of the strings
// beginning with byte c, 8192..16383 leaves (leaf p: the string at text position p). Leaf
// numbers 8192..8447 coincide with the roots, which use other tables. The children of node q
// hang in the chain whose head is DictNext[16384 + ChainHead(q, c)], c the byte that follows.
struct TDictionary {
  explicit TDictionary(TLZH5WorkingSet& set)
      : text(set.TextWindow.data()),
        level(set.DictLevel.data()),
        child_count(set.DictChildCount.data()),
        position(set.DictPosition.data()),
        parent(set.DictParent.data()),
        prev(set.DictPrev.data()),
        next(set.DictNext.data()) {}

  TDictionary(uint8_t* text_window, uint8_t* level_table, uint8_t* child_count_table,
              uint16_t* position_table, uint16_t* parent_table, uint16_t* prev_table,
              uint16_t* next_table)
      : text(text_window),
        level(level_table),
        child_count(child_count_table),
        position(position_table),
        parent(parent_table),
        prev(prev_table),
        next(next_table) {}

  uint8_t* text;
  uint8_t* level;
  uint8_t* child_count;
  uint16_t* position;
  uint16_t* parent;
  uint16_t* prev;
  uint16_t* next;
};

// The scalars of the match finder.
struct TMatchState {
  unsigned CurrentPos = kFirstPos;
  int BestLen = 0;       // match length of the position inserted last; 1 when its pair is new
  unsigned BestPos = 0;  // text position of that match, below CurrentPos
  unsigned FreeNode = kFirstFreeNode;
  int BytesAhead = 0;  // real input bytes from CurrentPos on not yet coded
};

inline void InitDictionary(const TDictionary& d, TMatchState& m) {
  for (unsigned c = 0; c < 256; ++c) {
    d.level[kDictSize + c] = 1;
    d.position[kDictSize + c] = 0;
  }
  std::memset(d.parent + kDictSize, 0, kDictSize * sizeof(uint16_t));
  m.FreeNode = kFirstFreeNode;
  for (unsigned i = kFirstFreeNode; i < kLastInnerNode; ++i)
    d.next[i] = static_cast<uint16_t>(i + 1);
  d.next[kLastInnerNode] = kNil;
  std::memset(d.next + kChainHeads, 0, kChainHeadCount * sizeof(uint16_t));
}

// A multiplicative hash of the node plus the byte: the bytes of one node land on distinct heads,
// so the parent check in ChildOf still finds the one right child, and the nodes spread over
// 32,768 heads instead of crowding into the few thousand that q + 16 * c reaches. The low bits
// of the product suffice (an odd factor maps the parents, all below 32,768, to distinct heads)
// and save the shift. Which head a child hangs from is layout only; no match changes.
inline unsigned ChainHead(unsigned q, unsigned c) {
  return kChainHeads + ((q * 2654435761u + c) & kChainHeadMask);
}

// The child of q in the chain with head h, or nil.
inline unsigned ChildIn(const TDictionary& d, unsigned h, unsigned q) {
  unsigned r = d.next[h];
  d.parent[0] = static_cast<uint16_t>(q);  // sentinel: the walk ends on nil
  while (d.parent[r] != q) r = d.next[r];
  return r;
}

inline unsigned ChildOf(const TDictionary& d, unsigned q, unsigned c) {
  return ChildIn(d, ChainHead(q, c), q);
}

// Hangs r below q in the chain with head h (the one ChainHead gives for r's byte).
// Links r below q without counting it.
inline void LinkChildAt(const TDictionary& d, unsigned h, unsigned q, unsigned r) {
  const unsigned t = d.next[h];
  d.next[h] = static_cast<uint16_t>(r);
  d.next[r] = static_cast<uint16_t>(t);
  d.prev[t] = static_cast<uint16_t>(r);
  d.prev[r] = static_cast<uint16_t>(h);
  d.parent[r] = static_cast<uint16_t>(q);
}

inline void MakeChildAt(const TDictionary& d, unsigned h, unsigned q, unsigned r) {
  LinkChildAt(d, h, q, r);
  ++d.child_count[q];
}

inline void Unlink(const TDictionary& d, unsigned n) {
  const unsigned p = d.prev[n];
  const unsigned x = d.next[n];
  d.next[p] = static_cast<uint16_t>(x);
  d.prev[x] = static_cast<uint16_t>(p);
}

// Puts node n into old's place in old's hash chain.
inline void TakePlace(const TDictionary& d, unsigned old, unsigned n) {
  const unsigned p = d.prev[old];
  const unsigned x = d.next[old];
  d.prev[n] = static_cast<uint16_t>(p);
  d.next[p] = static_cast<uint16_t>(n);
  d.next[n] = static_cast<uint16_t>(x);
  d.prev[x] = static_cast<uint16_t>(n);
}

inline void SplitNode(const TDictionary& d, TMatchState& m, unsigned old) {
  const unsigned n = m.FreeNode;
  m.FreeNode = d.next[n];
  d.child_count[n] = 2;  // the two linked below
  TakePlace(d, old, n);
  d.parent[n] = d.parent[old];
  d.level[n] = static_cast<uint8_t>(m.BestLen);
  d.position[n] = static_cast<uint16_t>(m.CurrentPos);
  LinkChildAt(d, ChainHead(n, d.text[m.BestPos + m.BestLen]), n, old);
  LinkChildAt(d, ChainHead(n, d.text[m.CurrentPos + m.BestLen]), n, m.CurrentPos);
}

// Enters the leaf CurrentPos and leaves the longest match found in BestLen and BestPos.
[[gnu::always_inline]] inline void InsertPositionInline(const TDictionary& d, TMatchState& m) {
  const unsigned pos = m.CurrentPos;
  const uint8_t* key = d.text + pos;
  unsigned q;
  unsigned r;
  if (m.BestLen >= 4) {
    // The previous position matched BestLen bytes at BestPos, so this one shares at least
    // BestLen - 1 bytes with the string after BestPos: start from that string's leaf.
    --m.BestLen;
    r = (m.BestPos + 1) | kDictSize;
    while (d.parent[r] == kNil) r = d.next[r];  // replaced by a newer equal string
    q = d.parent[r];
    while (d.level[q] >= m.BestLen) {
      r = q;
      q = d.parent[q];
    }
    unsigned t = q;
    while (d.position[t] & kPendingFlag) {
      d.position[t] = static_cast<uint16_t>(pos);
      t = d.parent[t];
    }
    // A root keeps its position (it is never read); the store is made either way, without a
    // branch that the data would mispredict.
    const unsigned root_keeps = d.position[t];
    d.position[t] = static_cast<uint16_t>(t < kDictSize ? pos | kPendingFlag : root_keeps);
  } else {
    q = key[0] + kDictSize;
    const unsigned h = ChainHead(q, key[1]);
    r = ChildIn(d, h, q);
    if (r == kNil) {
      MakeChildAt(d, h, q, pos);
      m.BestLen = 1;
      return;
    }
    m.BestLen = 2;
  }

  // BestLen and BestPos live in locals in the walk: a store into a byte table could alias m,
  // and they would be written back and read again after each one.
  unsigned best_len = static_cast<unsigned>(m.BestLen);
  unsigned best_pos;
  for (;;) {
    unsigned limit;
    if (r >= kDictSize) {
      limit = kMaxMatch;
      best_pos = r;
    } else {
      limit = d.level[r];
      best_pos = d.position[r] & kPositionMask;
    }
    if (best_pos >= pos) best_pos -= kDictSize;  // from the previous pass: 8,192 bytes lower
    const unsigned len = CommonLength(key, d.text + best_pos, best_len, limit);
    m.BestLen = static_cast<int>(len);
    m.BestPos = best_pos;
    if (len < limit) {
      SplitNode(d, m, r);
      return;
    }
    if (len == kMaxMatch) break;
    d.position[r] = static_cast<uint16_t>(pos);
    q = r;
    const unsigned h = ChainHead(q, key[len]);
    r = ChildIn(d, h, q);
    if (r == kNil) {
      MakeChildAt(d, h, q, pos);
      return;
    }
    best_len = len + 1;
  }

  // A full 256-byte match with leaf r: the new leaf takes its place.
  TakePlace(d, r, pos);
  d.parent[pos] = static_cast<uint16_t>(q);
  d.parent[r] = kNil;
  d.next[r] = static_cast<uint16_t>(pos);
}

// As a call, for all but the hottest loop.
inline void InsertPosition(const TDictionary& d, TMatchState& m) { InsertPositionInline(d, m); }

// Removes the leaf CurrentPos, whose string (8,192 bytes back) leaves the dictionary. The leaf's
// parent link is left as it was: InsertPosition, which follows every call at the same position,
// sets it, and nothing in between reaches the leaf (it is out of its chain, and the leaves that
// lead to newer equal strings lead to newer ones than this).
inline void DeletePosition(const TDictionary& d, TMatchState& m) {
  const unsigned pos = m.CurrentPos;
  if (d.parent[pos] == kNil) [[unlikely]]
    return;
  Unlink(d, pos);
  const unsigned r = d.parent[pos];
  --d.child_count[r];
  if (r >= kDictSize || d.child_count[r] > 1) return;

  // r keeps one child and goes. Its position, the newest below it, passes to the ancestors
  // that still wait for one.
  unsigned t = d.position[r] & kPositionMask;
  if (t >= pos) t -= kDictSize;
  unsigned s = t;
  unsigned q = d.parent[r];
  unsigned u;
  while ((u = d.position[q]) & kPendingFlag) {
    u &= kPositionMask;
    if (u >= pos) u -= kDictSize;
    if (u > s) s = u;
    d.position[q] = static_cast<uint16_t>(s | kDictSize);
    q = d.parent[q];
  }
  {
    if (u >= pos) u -= kDictSize;
    if (u > s) s = u;
    const unsigned pending = s | kDictSize | kPendingFlag;
    d.position[q] = static_cast<uint16_t>(q < kDictSize ? pending : d.position[q]);  // as above
  }

  s = d.next[ChainHead(r, d.text[t + d.level[r]])];
  while (d.parent[s] != r) s = d.next[s];  // the child is there: no sentinel needed
  Unlink(d, s);
  TakePlace(d, r, s);
  d.parent[s] = d.parent[r];
  d.parent[r] = kNil;
  d.next[r] = static_cast<uint16_t>(m.FreeNode);
  m.FreeNode = r;
}

}  // namespace bootleaf::lzh5
