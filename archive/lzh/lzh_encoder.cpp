// Method 2 encoder: LZSS over a 4096-byte window with binary match trees, coded with the
// adaptive symbol code and the fixed offset code that the decoder shares.
#include <cstring>

#include "archive/frame.h"
#include "archive/lzh/match_compare.h"
#include "archive/threaded_compress.h"
#include "archive/lzh/lzh_model.h"

namespace bootleaf {
namespace {

using namespace lzh;

class TLZHEncoder {
 public:
  TLZHEncoder(TFrame& frame, TLZHWorkArea& area)
      : frame_(frame),
        area_(area),
        ring_(area.Ring.data()),
        right_(area.RightChild.data()),
        left_(area.LeftChild.data()),
        parent_(area.TreeParent.data()),
        prefix_(area.PrefixLen.data()) {}

  void Run();

 private:
  void InitMatchTree();
  void InsertString(unsigned r);
  void DeleteString(unsigned p);
  void MeasurePrefixLen(unsigned start, unsigned parent, unsigned node);
  void CarryPrefixLen(unsigned new_parent, unsigned removed, unsigned node);
  void PutBits(unsigned length, unsigned code);
  void EncodeSymbol(unsigned symbol);
  void EncodeOffset(unsigned offset);
  void FlushBits();

  TFrame& frame_;
  TLZHWorkArea& area_;
  uint8_t* ring_;
  uint16_t* right_;
  uint16_t* left_;
  uint16_t* parent_;
  uint8_t* prefix_;
  unsigned MatchLength = 0;
  unsigned MatchOffset = 0;
};

void TLZHEncoder::InitMatchTree() {
  for (int i = RootBase; i < RootBase + RingSize; ++i) right_[i] = NilNode;
  for (int i = 0; i < RingSize; ++i) parent_[i] = NilNode;
}

// Inserts the string at r and leaves in MatchLength / MatchOffset the longest match met on
// the way down (nearest of equal length), 0 when none reaches 3 bytes.
void TLZHEncoder::InsertString(unsigned r) {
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

    const unsigned offset = ((r - node) & RingMask) - 1;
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

void TLZHEncoder::MeasurePrefixLen(unsigned start, unsigned parent, unsigned node) {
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
void TLZHEncoder::CarryPrefixLen(unsigned new_parent, unsigned removed, unsigned node) {
  const unsigned a = prefix_[removed];
  const unsigned b = prefix_[node];
  if (a == b)
    MeasurePrefixLen(a, new_parent, node);
  else if (a < b)
    prefix_[node] = static_cast<uint8_t>(a);
}

void TLZHEncoder::DeleteString(unsigned p) {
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

// length 1..16 bits of code, left-aligned in 16 bits.
void TLZHEncoder::PutBits(unsigned length, unsigned code) {
  uint16_t& buffer = area_.PutBuffer;
  uint8_t& count = area_.PutCount;
  buffer = static_cast<uint16_t>(buffer | (code >> count));
  count = static_cast<uint8_t>(count + length);
  if (count < 8) return;
  frame_.WriteOutputByte(static_cast<uint8_t>(buffer >> 8));
  count = static_cast<uint8_t>(count - 8);
  if (count >= 8) {
    frame_.WriteOutputByte(static_cast<uint8_t>(buffer));
    count = static_cast<uint8_t>(count - 8);
    buffer = static_cast<uint16_t>(code << (length - count));  // the bits that did not fit
  } else {
    buffer = static_cast<uint16_t>(buffer << 8);
  }
}

void TLZHEncoder::FlushBits() {
  if (area_.PutCount > 0) frame_.WriteOutputByte(static_cast<uint8_t>(area_.PutBuffer >> 8));
}

void TLZHEncoder::EncodeSymbol(unsigned symbol) {
  const uint16_t* up = area_.NodeParent.data();
  // Walk up from the leaf; the low bit of a node tells which child of its parent it is.
  uint32_t code = 0;
  unsigned length = 0;
  unsigned n = up[LeafBase + symbol];
  do {
    code = (code >> 1) | (static_cast<uint32_t>(n & 1) << 31);
    ++length;
    n = up[n];
  } while (n != RootNode);
  // A code can outgrow 16 bits once counts are skewed enough; it goes out in two pieces.
  if (length <= 16) {
    PutBits(length, code >> 16);
  } else {
    PutBits(16, code >> 16);
    PutBits(length - 16, code & 0xFFFF);
  }
  UpdateSymbolTree(area_, static_cast<int>(symbol));
}

void TLZHEncoder::EncodeOffset(unsigned offset) {
  const unsigned high = offset >> 6;
  PutBits(OffsetCodeLen[high], static_cast<unsigned>(OffsetCode[high]) << 8);
  PutBits(6, (offset & 0x3F) << 10);
}

void TLZHEncoder::Run() {
  InitSymbolTree(area_);
  InitMatchTree();
  unsigned s = 0;  // oldest position, always r + 60
  unsigned r = RingStart;
  std::memset(ring_, ' ', RingStart);
  // The look-ahead and the copy area start cleared, so the choice among equal matches near
  // the end of a short input depends on the input alone.
  std::memset(ring_ + RingStart, 0, RingBytes - RingStart);

  unsigned len = 0;
  while (len < MaxMatch) {
    const uint8_t c = frame_.ReadInputByte();
    if (frame_.EndOfInput()) break;
    ring_[r + len] = c;
    ++len;
  }
  if (len == 0) return;  // empty input: not even a flushed byte

  for (unsigned i = 1; i <= MaxMatch; ++i) InsertString(r - i);
  InsertString(r);
  do {
    if (MatchLength > len) MatchLength = len;  // never code past the end of the input
    if (MatchLength <= MatchThreshold) {
      MatchLength = 1;
      EncodeSymbol(ring_[r]);
    } else {
      EncodeSymbol(MatchLength + (256 - MatchThreshold - 1));
      EncodeOffset(MatchOffset);
    }
    const unsigned last = MatchLength;
    unsigned i = 0;
    for (; i < last; ++i) {
      const uint8_t c = frame_.ReadInputByte();
      if (frame_.EndOfInput()) break;
      DeleteString(s);
      ring_[s] = c;
      if (s < MaxMatch - 1) ring_[s + RingSize] = c;
      s = (s + 1) & RingMask;
      r = (r + 1) & RingMask;
      InsertString(r);
    }
    for (; i < last; ++i) {
      DeleteString(s);
      s = (s + 1) & RingMask;
      r = (r + 1) & RingMask;
      if (--len > 0) InsertString(r);
    }
  } while (len > 0);
  FlushBits();
}

}  // namespace

void CompressLZH(TFrame& frame) {
  TLZHWorkArea area;  // released on every way out
  AllocateLZHWorkArea(area);
  TLZHEncoder(frame, area).Run();
}

void CompressLZHAhead(TFrame& frame, const uint8_t*, uint32_t, int, const TChunkPlan&) {
  CompressLZH(frame);
}

}  // namespace bootleaf
