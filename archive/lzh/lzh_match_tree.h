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

// The root slot of the string at ring position r: its first byte and a 4-bit fold of the next
// two. A search meets only strings that agree in those, and all strings that share three bytes
// share a tree.
inline unsigned RootSlot(const uint8_t* ring, unsigned r) {
  const unsigned x = ring[r + 1] ^ ring[r + 2];
  return RootBase + ring[r] + 256 * ((x ^ (x >> 4)) & 0x0F);
}

// The nodes the last search passed, kept so that the next search of the same tree can start
// where the two strings part: a run of equal bytes ends in strings that differ only in how
// long the run still lasts, and their searches walk the same long chain, one node deeper each.
// 512 entries cover the chains of the corpus; a longer search keeps its first 512.
inline constexpr unsigned kPathEntries = 512;

struct TMatchTree {
  uint8_t* ring_;
  // The two links of node n side by side, the right one at 2n and the left one at 2n + 1, so
  // that a step down takes its link at 2n + went_left (kRightChildEntries). A root has only a
  // right link, in roots_[root - RootBase] (kLeftChildEntries).
  uint16_t* links_;
  uint16_t* roots_;
  uint16_t* parent_;
  uint8_t* prefix_;
  uint32_t* path_ = nullptr;  // kPathEntries: node | common length << 16 | went left << 24
  unsigned MatchLength = 0;
  unsigned MatchOffset = 0;
  // The tree whose last search path_ holds (NilNode: none), that search's string, its length.
  unsigned path_root_ = NilNode;
  unsigned path_key_ = 0;
  unsigned path_length_ = 0;
  unsigned last_root_ = NilNode;  // the tree and position of the last search, kept path or not
  unsigned last_key_ = 0;

  void InitMatchTree();
  // kMatch false: the string is only placed, MatchLength and MatchOffset are left as they
  // were (for a position whose match nobody asks, inside a match being coded).
  template <bool kMatch = true>
  void InsertString(unsigned r);
  template <bool kKeepPath, bool kMatch>
  void Search(unsigned r, unsigned root);
  void DeleteString(unsigned p);
  void DeleteNode(unsigned p);
  void Replace(unsigned node, unsigned r);
  void MeasurePrefixLen(unsigned start, unsigned parent, unsigned node);
  void CarryPrefixLen(unsigned new_parent, unsigned removed, unsigned node);
  // The tables changed behind the tree's back (merged or rebuilt): the kept path is void.
  void ForgetPath() { path_root_ = last_root_ = NilNode; }
  uint16_t& Right(unsigned n) { return links_[2 * n]; }
  uint16_t& Left(unsigned n) { return links_[2 * n + 1]; }
  // The link of up (a node or a root) that leads to its child p.
  uint16_t& LinkTo(unsigned up, unsigned p) {
    if (up >= RootBase) return roots_[up - RootBase];
    return Right(up) == p ? Right(up) : Left(up);
  }
};

inline void TMatchTree::InitMatchTree() {
  for (int i = 0; i < RingSize; ++i) roots_[i] = NilNode;
  for (int i = 0; i < RingSize; ++i) parent_[i] = NilNode;
  ForgetPath();
}

// Inserts the string at r and leaves in MatchLength / MatchOffset the longest match met on
// the way down (nearest of equal length), 0 when none reaches 3 bytes.
template <bool kMatch>
inline void TMatchTree::InsertString(unsigned r) {
  const unsigned root = RootSlot(ring_, r);
  // Keeping the path costs a store per node; it pays where one tree searches the strings of
  // consecutive positions, as along a run, and seldom elsewhere (text changes trees at almost
  // every offset; a thread that owns few trees meets the same tree at distant positions).
  if (path_ != nullptr && root == last_root_ && r == ((last_key_ + 1) & kRingMask)) {
    Search<true, kMatch>(r, root);
  } else {
    if (path_root_ == root) ForgetPath();
    Search<false, kMatch>(r, root);
  }
  last_root_ = root;
  last_key_ = r;
}

template <bool kKeepPath, bool kMatch>
inline void TMatchTree::Search(unsigned r, unsigned root) {
  // Locals, so that the stores into the tables and the path need not reload them.
  uint8_t* const ring = ring_;
  uint16_t* const links = links_;
  uint16_t* const parent = parent_;
  uint8_t* const prefix = prefix_;
  uint32_t* const path = path_;
  links[2 * r] = links[2 * r + 1] = NilNode;
  const uint8_t* key = ring + r;
  unsigned node = root;
  bool go_left = false;  // a root has only its right link
  unsigned i = 1;        // bytes known equal to node's string; byte 0 is equal within a tree
  unsigned best = 0;
  unsigned best_offset = MatchOffset;
  unsigned depth = 0;  // path entries that hold for this search

  if (kKeepPath && path_root_ == root) {
    // Since the last search of this tree nothing in it changed but the last string's own
    // place (its leaf, or the node it replaced, which the path then names). The two strings
    // share `shared` bytes. A node that agrees with the last string in fewer agrees with this
    // one in as many and is passed on the same side; one that agrees in more agrees with this
    // one in exactly `shared` and is passed on the side this string lies of the last one.
    // Only a node that agrees in exactly `shared` needs its bytes compared.
    const uint8_t* last = ring + path_key_;
    const unsigned shared = CommonLength(key, last, 1, MaxMatch);
    if (shared == MaxMatch) {
      // Inside a run the string equals the last one (at r - 1): the search would pass the
      // same nodes and replace it, the nearest full match.
      Replace(path_key_, r);
      const unsigned length = path_length_;
      if (length > 0 && (path[length - 1] & 0xFFFF) == path_key_)
        path[length - 1] = static_cast<uint32_t>(r | MaxMatch << 16);
      path_key_ = r;
      MatchOffset = 0;
      MatchLength = MaxMatch;
      return;
    }
    const bool below = shared < MaxMatch && key[shared] < last[shared];
    const unsigned length = path_length_;
    bool on_path = true;
    while (on_path && depth < length) {
      const uint32_t e = path[depth];
      const unsigned k = (e >> 16) & 0xFF;
      if (k == shared) break;
      node = e & 0xFFFF;
      if (k < shared) {
        i = k;
        go_left = (e >> 24) != 0;
      } else {
        i = shared;
        go_left = below;
        on_path = go_left == ((e >> 24) != 0);  // else the search leaves the last path here
        path[depth] = static_cast<uint32_t>(node | i << 16 | unsigned{go_left} << 24);
      }
      ++depth;
      if (!kMatch || i <= MatchThreshold || i < best) continue;
      const unsigned offset = ((r - node) & kRingMask) - 1;
      if (i > best) {
        best = i;
        best_offset = offset;
      } else if (offset < best_offset) {
        best_offset = offset;
      }
    }
  }

  uint16_t* link = node >= RootBase ? roots_ + (node - RootBase) : links + 2 * node + go_left;
  for (;;) {
    const unsigned child = *link;
    if (child == NilNode) {
      *link = static_cast<uint16_t>(r);
      prefix[r] = static_cast<uint8_t>(i);
      parent[r] = static_cast<uint16_t>(node);
      break;
    }
    // PrefixLen spares the bytes already known: r and child agree as far as both agree with
    // node, and where one of them leaves node first, that decides.
    const unsigned m = prefix[child];
    if (i == m) {
      i = CommonLengthOrdered(key, ring + child, i, MaxMatch, go_left);
    } else if (i > m) {
      i = m;
      go_left = key[m] < ring[child + m];
    }
    node = child;
    link = links + 2 * node + go_left;
    if (kKeepPath && depth < kPathEntries)
      path[depth++] = static_cast<uint32_t>(node | i << 16 | unsigned{go_left} << 24);
    if constexpr (kMatch) {
      if (i <= MatchThreshold || i < best) continue;
      const unsigned offset = ((r - node) & kRingMask) - 1;
      if (i == best) {
        if (offset < best_offset) best_offset = offset;
        continue;
      }
      best = i;
      best_offset = offset;
    }
    if (i < MaxMatch) continue;
    Replace(node, r);
    // The path names the node in that place now.
    if (kKeepPath && depth <= kPathEntries && depth > 0 && (path[depth - 1] & 0xFFFF) == node)
      path[depth - 1] = static_cast<uint32_t>(r | MaxMatch << 16);
    break;
  }
  if (kKeepPath) {
    path_root_ = root;
    path_key_ = r;
    path_length_ = depth;
  }
  if (kMatch) {
    MatchOffset = best_offset;
    MatchLength = best;
  }
}

// Equal over all 60 bytes: r takes node's place and the older string leaves.
inline void TMatchTree::Replace(unsigned node, unsigned r) {
  prefix_[r] = prefix_[node];
  parent_[r] = parent_[node];
  Left(r) = Left(node);
  Right(r) = Right(node);
  parent_[Left(node)] = static_cast<uint16_t>(r);
  parent_[Right(node)] = static_cast<uint16_t>(r);
  LinkTo(parent_[node], node) = static_cast<uint16_t>(r);
  parent_[node] = NilNode;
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

// The oldest string leaves. Most often it is a leaf by now, or in no tree, and that costs
// no call.
inline void TMatchTree::DeleteString(unsigned p) {
  const unsigned up = parent_[p];
  if (up == NilNode) return;
  // p's string is still whole here: the ring is overwritten after it leaves. Its first byte
  // (the low byte of the root slot) rules out most trees before the fold is taken.
  if (ring_[p] == ((path_root_ - RootBase) & 0xFF) && path_root_ == RootSlot(ring_, p))
    ForgetPath();
  uint32_t links;
  std::memcpy(&links, links_ + 2 * p, sizeof links);
  if (links != (NilNode | NilNode << 16)) {
    DeleteNode(p);
    return;
  }
  parent_[NilNode] = static_cast<uint16_t>(up);
  LinkTo(up, p) = NilNode;
  parent_[p] = NilNode;
}

// p, with one child or two, leaves its tree.
[[gnu::noinline]] inline void TMatchTree::DeleteNode(unsigned p) {
  unsigned q;
  if (Right(p) == NilNode) {
    q = Left(p);
    if (q != NilNode) CarryPrefixLen(parent_[p], p, q);
  } else if (Left(p) == NilNode) {
    q = Right(p);
    CarryPrefixLen(parent_[p], p, q);
  } else {
    // Two children: the greatest node of the left subtree takes p's place.
    q = Left(p);
    if (Right(q) != NilNode) {
      while (Right(q) != NilNode) q = Right(q);
      if (Left(q) != NilNode) CarryPrefixLen(parent_[q], q, Left(q));
      MeasurePrefixLen(1, q, Left(p));
      Right(parent_[q]) = Left(q);
      parent_[Left(q)] = parent_[q];
      Left(q) = Left(p);
      parent_[Left(p)] = static_cast<uint16_t>(q);
    }
    MeasurePrefixLen(1, parent_[p], q);
    MeasurePrefixLen(1, q, Right(p));
    Right(q) = Right(p);
    parent_[Right(p)] = static_cast<uint16_t>(q);
  }
  // Without children q is NilNode: the parent's link empties and entry NilNode is written.
  const unsigned up = parent_[p];
  parent_[q] = static_cast<uint16_t>(up);
  LinkTo(up, p) = static_cast<uint16_t>(q);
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
// offset upto - 1; t.MatchOffset becomes the encoder's too. Given a model, also brings it (its
// counts and tree, not its bit writer) to where the encoder's is after coding the symbol that
// starts at offset last_symbol < upto.
void ReplayMatchTree(const uint8_t* input, uint32_t size, uint32_t upto, uint8_t* scratch,
                     TMatchTree& t, TLZHWorkArea* model = nullptr, uint32_t last_symbol = 0);

// Answers found ahead of the encoder, as the encoder sees them (the threads behind them are in
// lzh_match_ahead.h, linked only into programs that compress on threads).
class TLZHAnswers {
 public:
  virtual ~TLZHAnswers() = default;
  virtual uint32_t Horizon() const = 0;
  // The symbols that start below the horizon, coded ahead (lzh_symbol_code.h): those from the
  // k-th on, up to end (returned). Asked in increasing order.
  virtual const uint64_t* Codes(uint32_t k, uint32_t& end) = 0;
  // Once every code has been taken and the threads are stopped: the model after the last of
  // them becomes area's (its counts and tree, not its bit writer).
  virtual void HandOverModel(TLZHWorkArea& area) = 0;
  // Once every code has been taken: the trees reached at the horizon become t's (its tables,
  // not its ring and not its MatchOffset); the threads stop.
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
