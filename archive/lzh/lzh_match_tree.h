// The match tree of the LZH encoder: 4096 binary search trees over the strings of the window,
// which give for every position the longest match (nearest of equal length along the search
// path). Shared by the encoder and the threads that find matches ahead of it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "archive/lzh/lzh_model.h"
#include "archive/match_compare.h"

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
// The path is kept only after a search that ended with this many bytes shared: such strings
// lie deep, in chains of strings much alike. Elsewhere (text, at most offsets) keeping it cost
// more than it spared. Output is the same for any value (a test keeps the path everywhere).
inline constexpr unsigned kKeepPathFrom = 16;

// A match of length i at node for the string at r, as a number that orders matches as the
// search prefers them: longer first, then nearer. The low 12 bits are 4095 - offset, where the
// offset (r - node - 1 in the ring) is what the encoder codes.
inline unsigned MatchScore(unsigned i, unsigned node, unsigned r) {
  return i << 12 | ((node - r) & kRingMask);
}
inline constexpr unsigned kNoMatch = (MatchThreshold + 1) << 12;  // below every 3-byte match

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
  unsigned path_byte_ = 0x100;  // the first byte of path_root_'s strings; none is 0x100
  unsigned path_key_ = 0;
  unsigned path_length_ = 0;
  unsigned last_root_ = NilNode;  // the tree and position of the last search, kept path or not
  unsigned last_key_ = 0;
  unsigned last_length_ = 0;  // where the last search ended, the bytes its string shares there
  unsigned keep_path_from_ = kKeepPathFrom;

  void InitMatchTree();
  // kMatch false: the string is only placed, MatchLength and MatchOffset are left as they
  // were (for a position whose match nobody asks, inside a match being coded).
  template <bool kMatch = true>
  void InsertString(unsigned r);
  template <bool kKeepPath, bool kMatch>
  void Search(unsigned r, unsigned root);
  // The search along a kept path, out of line: it runs seldom, and the loop it would be
  // inlined into runs at every offset.
  template <bool kMatch>
  [[gnu::noinline]] void SearchFromPath(unsigned r, unsigned root) {
    Search<true, kMatch>(r, root);
  }
  void DeleteString(unsigned p);
  void DeleteNode(unsigned p);
  void Replace(unsigned node, unsigned r);
  void MeasurePrefixLen(unsigned start, unsigned parent, unsigned node);
  void CarryPrefixLen(unsigned new_parent, unsigned removed, unsigned node);
  // The tables changed behind the tree's back (merged or rebuilt): the kept path is void.
  void ForgetPath() {
    path_root_ = last_root_ = NilNode;
    path_byte_ = 0x100;
  }
  uint16_t& Right(unsigned n) { return links_[2 * n]; }
  uint16_t& Left(unsigned n) { return links_[2 * n + 1]; }
  // The link of up (a node or a root) that leads to its child p, chosen without a branch:
  // which of the two it is, is a guess no better than even.
  uint16_t& LinkTo(unsigned up, unsigned p) {
    // All ones for a root; masks, as the compiler keeps a branch for a plain choice here.
    const uintptr_t root = 0 - uintptr_t{up > NilNode};
    const unsigned n = up & ~static_cast<unsigned>(root);
    const auto of_node = reinterpret_cast<uintptr_t>(links_ + 2 * n + (links_[2 * n] != p));
    const uintptr_t of_root = reinterpret_cast<uintptr_t>(roots_) +
                              sizeof(uint16_t) * uintptr_t{up - RootBase};  // used for a root only
    return *reinterpret_cast<uint16_t*>((of_root & root) | (of_node & ~root));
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
  if (root == last_root_ && r == ((last_key_ + 1) & kRingMask) && last_length_ >= keep_path_from_ &&
      path_ != nullptr) {
    SearchFromPath<kMatch>(r, root);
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
  // Both links of r cleared in one store.
  constexpr uint32_t kNoChildren = NilNode | uint32_t{NilNode} << 16;
  std::memcpy(links + 2 * r, &kNoChildren, sizeof kNoChildren);
  const uint8_t* key = ring + r;
  unsigned node = root;
  bool go_left = false;  // a root has only its right link
  unsigned i = 1;        // bytes known equal to node's string; byte 0 is equal within a tree
  // The best match so far as its MatchScore: kept without a branch on which one wins.
  unsigned best = kNoMatch;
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
      last_length_ = MaxMatch;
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
      if (kMatch) best = std::max(best, MatchScore(i, node, r));
    }
  }

  // Without a kept path the search starts at the root.
  uint16_t* link =
      !kKeepPath || node >= RootBase ? roots_ + (node - RootBase) : links + 2 * node + go_left;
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
    if (kMatch) best = std::max(best, MatchScore(i, node, r));
    if (i < MaxMatch) [[likely]]
      continue;
    Replace(node, r);
    // The path names the node in that place now.
    if (kKeepPath && depth <= kPathEntries && depth > 0 && (path[depth - 1] & 0xFFFF) == node)
      path[depth - 1] = static_cast<uint32_t>(r | MaxMatch << 16);
    break;
  }
  last_length_ = i;
  if (kKeepPath) {
    path_root_ = root;
    path_byte_ = (root - RootBase) & 0xFF;
    path_key_ = r;
    path_length_ = depth;
  }
  if (kMatch) {
    if (best > kNoMatch) {
      MatchLength = best >> 12;
      MatchOffset = kRingMask - (best & kRingMask);
    } else {
      MatchLength = 0;
    }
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

// The oldest string leaves. Most often it is a leaf by now or has one child, and that costs
// no call.
inline void TMatchTree::DeleteString(unsigned p) {
  const unsigned up = parent_[p];
  if (up == NilNode) return;
  // p's string is still whole here: the ring is overwritten after it leaves. Its first byte
  // rules out most trees before the fold is taken, and all while no path is kept.
  if (ring_[p] == path_byte_ && path_root_ == RootSlot(ring_, p)) ForgetPath();
  const unsigned right = Right(p);
  const unsigned left = Left(p);
  if (right != NilNode && left != NilNode) {
    DeleteNode(p);
    return;
  }
  // q, the one child or NilNode, takes p's place; as CarryPrefixLen, without a branch on
  // which case it is. For a leaf, entry NilNode takes the smaller length and keeps it unread.
  const unsigned q = right ^ left ^ NilNode;
  const unsigned a = prefix_[p];
  const unsigned b = prefix_[q];
  prefix_[q] = static_cast<uint8_t>(std::min(a, b));
  if ((a == b) & (q != NilNode) & (up < NilNode))
    prefix_[q] = static_cast<uint8_t>(CommonLength(ring_ + up, ring_ + q, a, MaxMatch));
  parent_[q] = static_cast<uint16_t>(up);
  LinkTo(up, p) = static_cast<uint16_t>(q);
  parent_[p] = NilNode;
}

// p, with two children, leaves its tree: the greatest node q of its left subtree takes its
// place. The new lengths follow from the old ones by the order of the tree (for strings
// x < y < z, the common length of x and z is the smaller of those of x, y and of y, z); bytes
// are compared only where that leaves a lower bound, and from there.
[[gnu::noinline]] inline void TMatchTree::DeleteNode(unsigned p) {
  const unsigned up = parent_[p];
  const unsigned left = Left(p);
  const unsigned right = Right(p);
  const unsigned left_p = prefix_[left];
  unsigned q_p;  // the common length of q and p
  unsigned q = left;
  if (Right(q) != NilNode) {
    // q ends the chain of right links below left, each node greater than the one above.
    unsigned left_q = MaxMatch;
    do {
      q = Right(q);
      left_q = std::min<unsigned>(left_q, prefix_[q]);
    } while (Right(q) != NilNode);
    // left < q < p: left_p is the smaller of left_q and q_p.
    q_p = left_q > left_p ? left_p : CommonLength(ring_ + q, ring_ + p, left_p, MaxMatch);
    const unsigned above = parent_[q];
    if (Left(q) != NilNode) CarryPrefixLen(above, q, Left(q));
    Right(above) = Left(q);
    parent_[Left(q)] = static_cast<uint16_t>(above);
    Left(q) = static_cast<uint16_t>(left);
    parent_[left] = static_cast<uint16_t>(q);
    prefix_[left] = static_cast<uint8_t>(left_q);
  } else {
    q_p = left_p;
  }
  // q < p < right. up lies beyond both q and p or before both: where q_p and p's own length
  // differ, the smaller is q's new one; where they are equal, it is at least that.
  const unsigned p_up = prefix_[p];
  unsigned q_up = std::min(q_p, p_up);
  if (up > NilNode)
    q_up = 1;
  else if (q_p == p_up)
    q_up = CommonLength(ring_ + up, ring_ + q, p_up, MaxMatch);
  prefix_[q] = static_cast<uint8_t>(q_up);
  prefix_[right] = static_cast<uint8_t>(std::min<unsigned>(q_p, prefix_[right]));
  Right(q) = static_cast<uint16_t>(right);
  parent_[right] = static_cast<uint16_t>(q);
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

// The input as a replay reads it: in increasing order, looking back at most 60 bytes, so that
// it need not be in memory as a whole.
class TReplayInput {
 public:
  virtual ~TReplayInput() = default;
  uint8_t operator[](uint32_t o) {
    if (o - base_ >= have_) [[unlikely]]
      Refill(o);
    return data_[o - base_];
  }

 protected:
  // Makes [base_, base_ + have_) hold o and the 60 bytes before it (as far as there are any).
  virtual void Refill(uint32_t o) = 0;
  const uint8_t* data_ = nullptr;
  uint32_t base_ = 0;
  uint32_t have_ = 0;
};

// All of the input, in memory.
class TFlatReplayInput final : public TReplayInput {
 public:
  TFlatReplayInput(const uint8_t* input, uint32_t size) {
    data_ = input;
    have_ = size;
  }

 private:
  void Refill(uint32_t) override {}  // never asked past the input
};

// Builds in t's tables, with scratch (kRingBytes) as the ring, the trees the encoder has after
// offset upto - 1; t.MatchOffset becomes the encoder's too. Given a model, also brings it (its
// counts and tree, not its bit writer) to where the encoder's is after coding the symbol that
// starts at offset last_symbol < upto.
void ReplayMatchTree(TReplayInput& input, uint32_t size, uint32_t upto, uint8_t* scratch,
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
// The LZH encoder taking its answers below the horizon from answers; input reads again the
// input the frame will deliver, should the encoder have to rebuild its tree.
void CompressLZHWith(TFrame& frame, lzh::TLZHAnswers& answers, lzh::TReplayInput& input,
                     uint32_t size);
}  // namespace bootleaf
