// Method 4, compressing: the main loop, the text window and the dictionary tree that gives, for
// every position, the longest match within the last 8,192 bytes. Codes go to the block writer.
#include <cstring>

#include "archive/frame.h"
#include "archive/lzh/match_compare.h"
#include "archive/lzh5/lzh5_block_writer.h"
#include "archive/lzh5/lzh5_tables.h"

namespace bootleaf {
namespace lzh5 {
namespace {

constexpr unsigned kNil = 0;
// The first pass starts 256 bytes in, so that its fill of 8,192 bytes ends where the text ends.
constexpr unsigned kFirstPos = kDictSize + kMaxMatch;     // 8448
constexpr unsigned kSlidePos = 2 * kDictSize;             // 16384: CurrentPos slides from here
constexpr unsigned kTextEnd = 2 * kDictSize + kMaxMatch;  // 16640 bytes of text
constexpr unsigned kChainHeads = 2 * kDictSize;           // DictNext[16384..49151]: chain heads
constexpr unsigned kChainHeadMask = kChainHeadCount - 1;
constexpr unsigned kPendingFlag = 0x8000;                 // position not yet passed upwards
constexpr unsigned kPositionMask = 0x7FFF;
constexpr unsigned kFirstFreeNode = 1;
constexpr unsigned kLastInnerNode = kDictSize - 1;
constexpr uint8_t kPadding = 0x20;  // the window past a short input reads as spaces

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

void InitDictionary(const TDictionary& d, TMatchState& m) {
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

// Exactly 8,192 reads, however short the input; what is not data reads as padding. Returns the
// number of data bytes.
int FirstFill(TFrame& frame, uint8_t* text) {
  int bytes = 0;
  for (unsigned i = kFirstPos; i < kTextEnd; ++i) {
    const uint8_t b = frame.ReadInputByte();
    if (frame.EndOfInput()) {
      text[i] = kPadding;
    } else {
      text[i] = b;
      ++bytes;
    }
  }
  return bytes;
}

// Moves the last 8,448 bytes of text down by 8,192 and reads up to 8,192 more. Returns the
// number of data bytes read.
int Slide(TFrame& frame, uint8_t* text) {
  std::memmove(text, text + kDictSize, kTextEnd - kDictSize);
  for (unsigned i = kFirstPos; i < kTextEnd; ++i) {
    const uint8_t b = frame.ReadInputByte();
    text[i] = b;
    if (frame.EndOfInput()) return static_cast<int>(i - kFirstPos);  // that byte is no data
  }
  return kDictSize;
}

// A multiplicative hash of the node plus the byte: the bytes of one node land on distinct heads,
// so the parent check in ChildOf still finds the one right child, and the nodes spread over
// 32,768 heads instead of crowding into the few thousand that q + 16 * c reaches. Which head a
// child hangs from is layout only; no match changes.
inline unsigned ChainHead(unsigned q, unsigned c) {
  return kChainHeads + ((((q * 2654435761u) >> 17) + c) & kChainHeadMask);
}

inline unsigned ChildOf(const TDictionary& d, unsigned q, unsigned c) {
  unsigned r = d.next[ChainHead(q, c)];
  d.parent[0] = static_cast<uint16_t>(q);  // sentinel: the walk ends on nil
  while (d.parent[r] != q) r = d.next[r];
  return r;
}

inline void MakeChild(const TDictionary& d, unsigned q, unsigned c, unsigned r) {
  const unsigned h = ChainHead(q, c);
  const unsigned t = d.next[h];
  d.next[h] = static_cast<uint16_t>(r);
  d.next[r] = static_cast<uint16_t>(t);
  d.prev[t] = static_cast<uint16_t>(r);
  d.prev[r] = static_cast<uint16_t>(h);
  d.parent[r] = static_cast<uint16_t>(q);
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
  d.child_count[n] = 0;
  TakePlace(d, old, n);
  d.parent[n] = d.parent[old];
  d.level[n] = static_cast<uint8_t>(m.BestLen);
  d.position[n] = static_cast<uint16_t>(m.CurrentPos);
  MakeChild(d, n, d.text[m.BestPos + m.BestLen], old);
  MakeChild(d, n, d.text[m.CurrentPos + m.BestLen], m.CurrentPos);
}

// Enters the leaf CurrentPos and leaves the longest match found in BestLen and BestPos.
inline void InsertPosition(const TDictionary& d, TMatchState& m) {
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
    if (t < kDictSize) d.position[t] = static_cast<uint16_t>(pos | kPendingFlag);
  } else {
    q = key[0] + kDictSize;
    const unsigned c = key[1];
    r = ChildOf(d, q, c);
    if (r == kNil) {
      MakeChild(d, q, c, pos);
      m.BestLen = 1;
      return;
    }
    m.BestLen = 2;
  }

  for (;;) {
    unsigned limit;
    if (r >= kDictSize) {
      limit = kMaxMatch;
      m.BestPos = r;
    } else {
      limit = d.level[r];
      m.BestPos = d.position[r] & kPositionMask;
    }
    if (m.BestPos >= pos) m.BestPos -= kDictSize;  // from the previous pass: 8,192 bytes lower
    const uint8_t* other = d.text + m.BestPos;
    unsigned len = static_cast<unsigned>(m.BestLen);
    len = CommonLength(key, other, len, limit);
    if (len < limit) {
      m.BestLen = static_cast<int>(len);
      SplitNode(d, m, r);
      return;
    }
    m.BestLen = static_cast<int>(len);
    if (len == kMaxMatch) break;
    d.position[r] = static_cast<uint16_t>(pos);
    q = r;
    r = ChildOf(d, q, key[len]);
    if (r == kNil) {
      MakeChild(d, q, key[len], pos);
      return;
    }
    ++m.BestLen;
  }

  // A full 256-byte match with leaf r: the new leaf takes its place.
  TakePlace(d, r, pos);
  d.parent[pos] = static_cast<uint16_t>(q);
  d.parent[r] = kNil;
  d.next[r] = static_cast<uint16_t>(pos);
}

// Removes the leaf CurrentPos, whose string (8,192 bytes back) leaves the dictionary.
inline void DeletePosition(const TDictionary& d, TMatchState& m) {
  const unsigned pos = m.CurrentPos;
  if (d.parent[pos] == kNil) return;
  Unlink(d, pos);
  const unsigned r = d.parent[pos];
  d.parent[pos] = kNil;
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
  if (q < kDictSize) {
    if (u >= pos) u -= kDictSize;
    if (u > s) s = u;
    d.position[q] = static_cast<uint16_t>(s | kDictSize | kPendingFlag);
  }

  s = ChildOf(d, r, d.text[t + d.level[r]]);
  Unlink(d, s);
  TakePlace(d, r, s);
  d.parent[s] = d.parent[r];
  d.parent[r] = kNil;
  d.next[r] = static_cast<uint16_t>(m.FreeNode);
  m.FreeNode = r;
}

inline void AdvancePosition(TFrame& frame, const TDictionary& d, TMatchState& m) {
  --m.BytesAhead;
  if (++m.CurrentPos == kSlidePos) {
    m.BytesAhead += Slide(frame, d.text);
    m.CurrentPos = kDictSize;
  }
  DeletePosition(d, m);
  InsertPosition(d, m);
}

void Compress(TFrame& frame, TLZH5WorkingSet& set) {
  AllocateLZH5Tables(set, true);
  TLZH5BlockWriter w(frame, set);
  const TDictionary d(set);
  TMatchState m;
  InitDictionary(d, m);
  std::memset(set.CharFreq.data(), 0, kCharCount * sizeof(uint16_t));
  set.CodeBuffer[0] = 0;
  m.CurrentPos = kFirstPos;
  m.BytesAhead = FirstFill(frame, d.text);
  if (m.BytesAhead == 0) return;  // an empty input gives an empty stream

  m.BestPos = 0;
  m.BestLen = 0;
  InsertPosition(d, m);
  while (m.BytesAhead > 0) {
    const int last_len = m.BestLen;
    const unsigned last_pos = m.BestPos;
    AdvancePosition(frame, d, m);
    if (m.BestLen > m.BytesAhead) m.BestLen = m.BytesAhead;
    if (m.BestLen > last_len || last_len < kThreshold) {
      OutputCode(w, d.text[m.CurrentPos - 1], 0);
    } else {
      // The match of the previous position; its distance is (CurrentPos - 1) - last_pos.
      OutputCode(w, static_cast<unsigned>(last_len) + (256 - kThreshold),
                 (m.CurrentPos - last_pos - 2) & (kDictSize - 1));
      for (int i = 1; i < last_len; ++i) AdvancePosition(frame, d, m);
      if (m.BestLen > m.BytesAhead) m.BestLen = m.BytesAhead;
    }
  }
  SendBlock(w);
  EmitBits(w, 7, 0);  // completes the last partial byte, if any
}

}  // namespace
}  // namespace lzh5

void CompressLZH5(TFrame& frame) {
  lzh5::TLZH5WorkingSet set;
  struct Release {
    lzh5::TLZH5WorkingSet& set;
    ~Release() { lzh5::ReleaseLZH5Tables(set); }
  } release{set};
  lzh5::Compress(frame, set);
}

}  // namespace bootleaf
