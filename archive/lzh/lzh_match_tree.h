// The match tree of the LZH encoder: 4096 binary search trees over the strings of the window,
// which give for every position the longest match (nearest of equal length along the search
// path). Shared by the encoder and the threads that find matches ahead of it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "archive/lzh/lzh_model.h"
#include "archive/lzh/match_compare.h"

namespace bootleaf::lzh {

struct TMatchTree {
  uint8_t* ring_;
  uint16_t* right_;
  uint16_t* left_;
  uint16_t* parent_;
  uint8_t* prefix_;
  unsigned MatchLength = 0;
  unsigned MatchOffset = 0;

  void InitMatchTree();
  void InsertString(unsigned r);
  void DeleteString(unsigned p);
  void MeasurePrefixLen(unsigned start, unsigned parent, unsigned node);
  void CarryPrefixLen(unsigned new_parent, unsigned removed, unsigned node);
};

inline void TMatchTree::InitMatchTree() {
  for (int i = RootBase; i < RootBase + RingSize; ++i) right_[i] = NilNode;
  for (int i = 0; i < RingSize; ++i) parent_[i] = NilNode;
}

// Inserts the string at r and leaves in MatchLength / MatchOffset the longest match met on
// the way down (nearest of equal length), 0 when none reaches 3 bytes.
inline void TMatchTree::InsertString(unsigned r) {
  right_[r] = left_[r] = NilNode;
  const uint8_t* key = ring_ + r;
  // 4096 trees by first byte and a 4-bit fold of the next two: a search meets only strings
  // that agree in those, and all strings that share three bytes share a tree.
  const unsigned x = key[1] ^ key[2];
  unsigned node = RootBase + key[0] + 256 * ((x ^ (x >> 4)) & 0x0F);
  bool go_left = false;  // a root has only its right link
  unsigned i = 1;        // bytes known equal to node's string; byte 0 is equal within a tree
  unsigned best = 0;
  unsigned best_offset = MatchOffset;

  for (;;) {
    uint16_t& link = go_left ? left_[node] : right_[node];
    const unsigned child = link;
    if (child == NilNode) {
      link = static_cast<uint16_t>(r);
      prefix_[r] = static_cast<uint8_t>(i);
      parent_[r] = static_cast<uint16_t>(node);
      break;
    }
    // PrefixLen spares the bytes already known: r and child agree as far as both agree with
    // node, and where one of them leaves node first, that decides.
    const unsigned m = prefix_[child];
    if (i == m) {
      const uint8_t* other = ring_ + child;
      i = CommonLength(key, other, i, MaxMatch);
      if (i < MaxMatch) go_left = key[i] < other[i];
    } else if (i > m) {
      i = m;
      go_left = key[m] < ring_[child + m];
    }
    node = child;
    if (i <= MatchThreshold || i < best) continue;

    const unsigned offset = ((r - node) & kRingMask) - 1;
    if (i > best) {
      best = i;
      best_offset = offset;
      if (i == MaxMatch) {
        // Equal over all 60 bytes: r takes node's place and the older string leaves.
        prefix_[r] = prefix_[node];
        parent_[r] = parent_[node];
        left_[r] = left_[node];
        right_[r] = right_[node];
        parent_[left_[node]] = static_cast<uint16_t>(r);
        parent_[right_[node]] = static_cast<uint16_t>(r);
        const unsigned up = parent_[node];
        if (right_[up] == node)
          right_[up] = static_cast<uint16_t>(r);
        else
          left_[up] = static_cast<uint16_t>(r);
        parent_[node] = NilNode;
        break;
      }
    } else if (offset < best_offset) {
      best_offset = offset;
    }
  }
  MatchOffset = best_offset;
  MatchLength = best;
}

inline void TMatchTree::MeasurePrefixLen(unsigned start, unsigned parent, unsigned node) {
  if (parent >= NilNode) {
    prefix_[node] = 1;
    return;
  }
  const uint8_t* a = ring_ + parent;
  const uint8_t* b = ring_ + node;
  prefix_[node] = static_cast<uint8_t>(CommonLength(a, b, start, MaxMatch));
}

// node moves up into the place of its parent removed, below new_parent. Its string agrees
// with new_parent up to where the first of the two leaves removed's string.
inline void TMatchTree::CarryPrefixLen(unsigned new_parent, unsigned removed, unsigned node) {
  const unsigned a = prefix_[removed];
  const unsigned b = prefix_[node];
  if (a == b)
    MeasurePrefixLen(a, new_parent, node);
  else if (a < b)
    prefix_[node] = static_cast<uint8_t>(a);
}

inline void TMatchTree::DeleteString(unsigned p) {
  if (parent_[p] == NilNode) return;
  unsigned q;
  if (right_[p] == NilNode) {
    q = left_[p];
    if (q != NilNode) CarryPrefixLen(parent_[p], p, q);
  } else if (left_[p] == NilNode) {
    q = right_[p];
    CarryPrefixLen(parent_[p], p, q);
  } else {
    // Two children: the greatest node of the left subtree takes p's place.
    q = left_[p];
    if (right_[q] != NilNode) {
      while (right_[q] != NilNode) q = right_[q];
      if (left_[q] != NilNode) CarryPrefixLen(parent_[q], q, left_[q]);
      MeasurePrefixLen(1, q, left_[p]);
      right_[parent_[q]] = left_[q];
      parent_[left_[q]] = parent_[q];
      left_[q] = left_[p];
      parent_[left_[p]] = static_cast<uint16_t>(q);
    }
    MeasurePrefixLen(1, parent_[p], q);
    MeasurePrefixLen(1, q, right_[p]);
    right_[q] = right_[p];
    parent_[right_[p]] = static_cast<uint16_t>(q);
  }
  // Without children q is NilNode: the parent's link empties and entry NilNode is written.
  const unsigned up = parent_[p];
  parent_[q] = static_cast<uint16_t>(up);
  if (right_[up] == p)
    right_[up] = static_cast<uint16_t>(q);
  else
    left_[up] = static_cast<uint16_t>(q);
  parent_[p] = NilNode;
}

// The ring as the encoder starts it: spaces before RingStart, then the first 60 input bytes.
inline unsigned StartRing(uint8_t* ring, const uint8_t* input, uint32_t size) {
  std::memset(ring, ' ', RingStart);
  std::memset(ring + RingStart, 0, kRingBytes - RingStart);
  const unsigned len = static_cast<unsigned>(std::min<uint32_t>(size, MaxMatch));
  std::memcpy(ring + RingStart, input, len);
  return len;
}

// Writes the input byte at offset o + 59 where the string at ring position oldest was.
inline void Overwrite(uint8_t* ring, unsigned oldest, uint8_t c) {
  ring[oldest] = c;
  if (oldest < MaxMatch - 1) ring[oldest + RingSize] = c;
}

// Builds in t's tables, with scratch (kRingBytes) as the ring, the trees the encoder has after
// offset upto - 1; t.MatchOffset becomes the encoder's too.
void ReplayMatchTree(const uint8_t* input, uint32_t size, uint32_t upto, uint8_t* scratch,
                     TMatchTree& t);

// Answers found ahead of the encoder, as the encoder sees them (the threads behind them are in
// lzh_match_ahead.h, linked only into programs that compress on threads).
class TLZHAnswers {
 public:
  virtual ~TLZHAnswers() = default;
  virtual uint32_t Horizon() const = 0;
  // The answers from offset o < Horizon() on, up to end (returned): MatchLength above
  // MatchOffset, a length of 0 carrying no offset. Asked in increasing order.
  virtual const uint32_t* Answers(uint32_t o, uint32_t& end) = 0;
  // Once every answer has been taken: the trees reached at the horizon become t's (its
  // tables, not its ring and not its MatchOffset).
  virtual void HandOver(TMatchTree& t) = 0;
  virtual void Stop() = 0;
};

}  // namespace bootleaf::lzh

namespace bootleaf {
class TFrame;
// The LZH encoder taking its answers below the horizon from answers; input holds the whole
// input the frame will deliver.
void CompressLZHWith(TFrame& frame, lzh::TLZHAnswers& answers, const uint8_t* input, uint32_t size);
}  // namespace bootleaf
