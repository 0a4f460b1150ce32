#include "archive/lzh5/lzh5_match_ahead.h"

#include <cstring>

namespace bootleaf::lzh5 {
namespace {

constexpr unsigned kLeafEnd = 2 * kDictSize;  // leaves are 8192..16383
constexpr uint32_t kStopPollMask = 4095;      // poll the stop flag every 4,096 positions

// The window as the encoder holds it while it codes offset o: byte w is the input byte at
// o - CurrentPos + w. Bytes outside the input are never compared by a search that ends before
// the last 256 offsets, so they are zero here.
void FillWindow(uint8_t* text, const TInputWindow& input, uint32_t size, uint64_t o) {
  const int64_t base = static_cast<int64_t>(o) - PositionOfOffset(o);
  int64_t first = base < 0 ? -base : 0;
  int64_t last = static_cast<int64_t>(size) - base;  // window bytes below this are input
  if (last > kTextWindowBytes) last = kTextWindowBytes;
  std::memset(text, 0, kTextWindowBytes);
  if (last > first)
    input.Copy(text + first, static_cast<uint64_t>(base + first),
               static_cast<uint32_t>(last - first));
}

template <class T>
void CopyArray(const THeapArray<T>& from, THeapArray<T>& to) {
  std::memcpy(to.data(), from.data(), from.size() * sizeof(T));
}

// Where InsertPosition lands from a leaf that is out of the tree: the newer leaf that replaced
// it, along the replacements; kInvalid when the walk leaves the leaves, which no real walk does.
// Long runs replace leaf after leaf, so the ends found are kept in memo (0: not yet known) and
// every leaf is walked once.
constexpr uint16_t kInvalid = 1;
unsigned ReplacementOf(const uint16_t* parent, const uint16_t* leaf_next, uint16_t* memo,
                       unsigned leaf) {
  unsigned r = leaf;
  unsigned end = kInvalid;
  for (unsigned steps = 0; steps < kDictSize; ++steps) {
    if (parent[r] != kNil) {
      end = r;
      break;
    }
    if (memo[r - kDictSize] != 0) {
      end = memo[r - kDictSize];
      break;
    }
    r = leaf_next[r - kDictSize];
    if (r < kDictSize || r >= kLeafEnd) break;
  }
  // Second walk: every leaf passed ends where this one does.
  r = leaf;
  for (unsigned steps = 0; steps < kDictSize && parent[r] == kNil && memo[r - kDictSize] == 0;
       ++steps) {
    memo[r - kDictSize] = static_cast<uint16_t>(end);
    r = leaf_next[r - kDictSize];
    if (r < kDictSize || r >= kLeafEnd) break;
  }
  return end;
}

}  // namespace

void TLZH5Finder::Allocate(TState& s) {
  s.text.Allocate(kTextWindowBytes);
  s.level.Allocate(kDictNodeEntries);
  s.child_count.Allocate(kDictNodeEntries);
  s.position.Allocate(kDictNodeEntries);
  s.parent.Allocate(kDictParentEntries);
  s.prev.Allocate(kDictParentEntries);
  s.next.Allocate(kDictNextEntries);
  for (TState::TSaved& v : s.saved) {
    v.level.Allocate(kDictNodeEntries);
    v.child_count.Allocate(kDictNodeEntries);
    v.position.Allocate(kDictNodeEntries);
    v.parent.Allocate(kDictParentEntries);
    v.leaf_next.Allocate(kDictSize);
  }
}

void TLZH5Finder::Allocate(TScratch& s) {
  s.map_live.Allocate(kDictSize);
  s.map_saved.Allocate(kDictSize);
  s.end_live.Allocate(kDictSize);
  s.end_saved.Allocate(kDictSize);
}

void TLZH5Finder::Run(TState& s, const TInputWindow& input, uint32_t size, uint32_t from,
                      uint32_t record_from, uint32_t to, TAnswerView answers, bool fresh,
                      const std::atomic<bool>& stopping) {
  const TDictionary d = s.View();
  TMatchState& m = s.m;
  if (fresh) {
    InitDictionary(d, m);
    m.BestLen = 0;
    m.BestPos = 0;
  }
  FillWindow(d.text, input, size, from);
  m.CurrentPos = PositionOfOffset(from);
  int saving = 0;  // next checkpoint to save
  for (uint32_t o = from; o < to; ++o) {
    if (o != from && ++m.CurrentPos == kSlidePos) {
      m.CurrentPos = kDictSize;
      FillWindow(d.text, input, size, o);
    }
    // At offset 0 the leaf is not in the fresh tree, so this removes nothing, as the encoder
    // removes nothing before its first insertion.
    DeletePosition(d, m);
    InsertPosition(d, m);
    if (o >= record_from) answers.Put(o - record_from, m.BestLen, m.BestPos);
    if (fresh && o + 1 >= record_from && saving < kCheckpointCount &&
        o + 1 == record_from + kCheckpoints[saving]) {
      TState::TSaved& v = s.saved[saving++];
      CopyArray(s.level, v.level);
      CopyArray(s.child_count, v.child_count);
      CopyArray(s.position, v.position);
      CopyArray(s.parent, v.parent);
      std::memcpy(v.leaf_next.data(), s.next.data() + kDictSize, kDictSize * sizeof(uint16_t));
      v.m = m;
    }
    if ((o & kStopPollMask) == 0 && stopping.load(std::memory_order_relaxed)) return;
  }
}

bool TLZH5Finder::SameAsSaved(const TState& live, const TState& saved, int checkpoint,
                              TScratch& scratch) {
  const TState::TSaved& start = saved.saved[checkpoint];
  const TMatchState& a = live.m;
  const TMatchState& b = start.m;
  if (a.CurrentPos != b.CurrentPos || a.BestLen != b.BestLen || a.BestPos != b.BestPos)
    return false;
  const uint16_t* parent_a = live.parent.data();
  const uint16_t* parent_b = start.parent.data();
  uint16_t* a_to_b = scratch.map_live.data();
  uint16_t* b_to_a = scratch.map_saved.data();
  std::memset(a_to_b, 0, kDictSize * sizeof(uint16_t));
  std::memset(b_to_a, 0, kDictSize * sizeof(uint16_t));
  uint16_t* end_live = scratch.end_live.data();
  uint16_t* end_saved = scratch.end_saved.data();
  std::memset(end_live, 0, kDictSize * sizeof(uint16_t));
  std::memset(end_saved, 0, kDictSize * sizeof(uint16_t));
  for (unsigned leaf = kDictSize; leaf < kLeafEnd; ++leaf) {
    unsigned pa = parent_a[leaf];
    unsigned pb = parent_b[leaf];
    if ((pa == kNil) != (pb == kNil)) return false;
    if (pa == kNil) {
      // Out of the tree: a leaf replaced by an equal newer string. Where the chain of
      // replacements ends decides where a search that starts from it begins.
      const unsigned ra = ReplacementOf(parent_a, live.next.data() + kDictSize, end_live, leaf);
      const unsigned rb = ReplacementOf(parent_b, start.leaf_next.data(), end_saved, leaf);
      if (ra == kInvalid || ra != rb) return false;
      continue;
    }
    // Up from the leaf, pairing the inner nodes of the two trees, until a pair already seen.
    for (;;) {
      if (pa >= kDictSize || pb >= kDictSize) {
        if (pa != pb) return false;  // roots are numbered alike
        break;
      }
      if (a_to_b[pa] != 0) {
        if (a_to_b[pa] != pb) return false;
        break;
      }
      if (b_to_a[pb] != 0) return false;
      if (live.level[pa] != start.level[pb] || live.position[pa] != start.position[pb] ||
          live.child_count[pa] != start.child_count[pb])
        return false;
      a_to_b[pa] = static_cast<uint16_t>(pb);
      b_to_a[pb] = static_cast<uint16_t>(pa);
      pa = parent_a[pa];
      pb = parent_b[pb];
    }
  }
  return true;
}

void TLZH5Finder::CopyTree(const TState& from, TState& to) {
  CopyArray(from.level, to.level);
  CopyArray(from.child_count, to.child_count);
  CopyArray(from.position, to.position);
  CopyArray(from.parent, to.parent);
  CopyArray(from.prev, to.prev);
  CopyArray(from.next, to.next);
  to.m = from.m;
}

void TLZH5Finder::HandOver(const TState& s, const TDictionary& d, TMatchState& m) {
  std::memcpy(d.level, s.level.data(), kDictNodeEntries);
  std::memcpy(d.child_count, s.child_count.data(), kDictNodeEntries);
  std::memcpy(d.position, s.position.data(), kDictNodeEntries * sizeof(uint16_t));
  std::memcpy(d.parent, s.parent.data(), kDictParentEntries * sizeof(uint16_t));
  std::memcpy(d.prev, s.prev.data(), kDictParentEntries * sizeof(uint16_t));
  std::memcpy(d.next, s.next.data(), kDictNextEntries * sizeof(uint16_t));
  m.FreeNode = s.m.FreeNode;
  m.BestLen = s.m.BestLen;
  m.BestPos = s.m.BestPos;
}

}  // namespace bootleaf::lzh5
