// Method 4, compressing: the main loop, the text window and the dictionary tree that gives, for
// every position, the longest match within the last 8,192 bytes. Codes go to the block writer.
#include <cstring>

#include "archive/frame.h"
#include "archive/lzh5/lzh5_block_writer.h"
#include "archive/lzh5/lzh5_tables.h"

namespace bootleaf {
namespace lzh5 {
namespace {

constexpr unsigned kNil = 0;
// The first pass starts 256 bytes in, so that its fill of 8,192 bytes ends where the text ends.
constexpr unsigned kFirstPos = kDictSize + kMaxMatch;         // 8448
constexpr unsigned kSlidePos = 2 * kDictSize;                 // 16384: CurrentPos slides from here
constexpr unsigned kTextEnd = 2 * kDictSize + kMaxMatch;      // 16640 bytes of text
constexpr unsigned kChainHeads = 2 * kDictSize;               // DictNext[16384..28911] head chains
constexpr unsigned kPendingFlag = 0x8000;                     // position not yet passed upwards
constexpr unsigned kPositionMask = 0x7FFF;
constexpr unsigned kFirstFreeNode = 1;
constexpr unsigned kLastInnerNode = kDictSize - 1;
constexpr uint8_t kPadding = 0x20;  // the window past a short input reads as spaces

// The match finder's state. Node numbers: 1..8191 inner nodes, 8192 + c the root of the strings
// beginning with byte c, 8192..16383 leaves (leaf p: the string at text position p).
class TMatchFinder {
 public:
  TMatchFinder(TFrame& frame, TLZH5WorkingSet& set)
      : frame_(frame),
        text_(set.TextWindow.data()),
        level_(set.DictLevel.data()),
        child_count_(set.DictChildCount.data()),
        position_(set.DictPosition.data()),
        parent_(set.DictParent.data()),
        prev_(set.DictPrev.data()),
        next_(set.DictNext.data()) {}

  unsigned CurrentPos = kFirstPos;
  int BestLen = 0;       // match length of the position inserted last; 1 when its pair is new
  unsigned BestPos = 0;  // text position of that match, below CurrentPos
  unsigned FreeNode = kFirstFreeNode;
  int BytesAhead = 0;    // real input bytes from CurrentPos on not yet coded

  const uint8_t* Text() const { return text_; }

  void InitDictionary() {
    for (unsigned c = 0; c < 256; ++c) {
      level_[kDictSize + c] = 1;
      position_[kDictSize + c] = 0;
    }
    std::memset(parent_ + kDictSize, 0, kDictSize * sizeof(uint16_t));
    FreeNode = kFirstFreeNode;
    for (unsigned i = kFirstFreeNode; i < kLastInnerNode; ++i) next_[i] = static_cast<uint16_t>(i + 1);
    next_[kLastInnerNode] = kNil;
    std::memset(next_ + kChainHeads, 0, (kDictNextEntries - 1 - kChainHeads) * sizeof(uint16_t));
  }

  // Exactly 8,192 reads, however short the input; what is not data reads as padding.
  void FirstFill() {
    for (unsigned i = kFirstPos; i < kTextEnd; ++i) {
      const uint8_t b = frame_.ReadInputByte();
      if (frame_.EndOfInput()) {
        text_[i] = kPadding;
      } else {
        text_[i] = b;
        ++BytesAhead;
      }
    }
  }

  void AdvancePosition() {
    --BytesAhead;
    if (++CurrentPos == kSlidePos) Slide();
    DeletePosition();
    InsertPosition();
  }

  void InsertPosition();

 private:
  static unsigned ChainHead(unsigned q, unsigned c) { return q + 16 * c + kChainHeads; }

  unsigned ChildOf(unsigned q, unsigned c) {
    unsigned r = next_[ChainHead(q, c)];
    parent_[0] = static_cast<uint16_t>(q);  // sentinel: the walk ends on nil
    while (parent_[r] != q) r = next_[r];
    return r;
  }

  void MakeChild(unsigned q, unsigned c, unsigned r) {
    const unsigned h = ChainHead(q, c);
    const unsigned t = next_[h];
    next_[h] = static_cast<uint16_t>(r);
    next_[r] = static_cast<uint16_t>(t);
    prev_[t] = static_cast<uint16_t>(r);
    prev_[r] = static_cast<uint16_t>(h);
    parent_[r] = static_cast<uint16_t>(q);
    ++child_count_[q];
  }

  // Puts node n into old's place in old's hash chain, under old's parent.
  void TakePlace(unsigned old, unsigned n) {
    const unsigned p = prev_[old];
    const unsigned x = next_[old];
    prev_[n] = static_cast<uint16_t>(p);
    next_[p] = static_cast<uint16_t>(n);
    next_[n] = static_cast<uint16_t>(x);
    prev_[x] = static_cast<uint16_t>(n);
  }

  void SplitNode(unsigned old) {
    const unsigned n = FreeNode;
    FreeNode = next_[n];
    child_count_[n] = 0;
    TakePlace(old, n);
    parent_[n] = parent_[old];
    level_[n] = static_cast<uint8_t>(BestLen);
    position_[n] = static_cast<uint16_t>(CurrentPos);
    MakeChild(n, text_[BestPos + BestLen], old);
    MakeChild(n, text_[CurrentPos + BestLen], CurrentPos);
  }

  void DeletePosition();

  // Moves the last 8,448 bytes down by 8,192 and reads up to 8,192 more.
  void Slide() {
    std::memmove(text_, text_ + kDictSize, kTextEnd - kDictSize);
    int added = kDictSize;
    for (unsigned i = kFirstPos; i < kTextEnd; ++i) {
      const uint8_t b = frame_.ReadInputByte();
      text_[i] = b;
      if (frame_.EndOfInput()) {  // that byte is no data
        added = static_cast<int>(i - kFirstPos);
        break;
      }
    }
    BytesAhead += added;
    CurrentPos = kDictSize;
  }

  TFrame& frame_;
  uint8_t* text_;
  uint8_t* level_;
  uint8_t* child_count_;
  uint16_t* position_;
  uint16_t* parent_;
  uint16_t* prev_;
  uint16_t* next_;
};

void TMatchFinder::InsertPosition() {
  const unsigned pos = CurrentPos;
  const uint8_t* key = text_ + pos;
  unsigned q;
  unsigned r;
  if (BestLen >= 4) {
    // The previous position matched BestLen bytes at BestPos, so this one shares at least
    // BestLen - 1 bytes with the string after BestPos: start from that string's leaf.
    --BestLen;
    r = (BestPos + 1) | kDictSize;
    while (parent_[r] == kNil) r = next_[r];  // replaced by a newer equal string
    q = parent_[r];
    while (level_[q] >= BestLen) {
      r = q;
      q = parent_[q];
    }
    unsigned t = q;
    while (position_[t] & kPendingFlag) {
      position_[t] = static_cast<uint16_t>(pos);
      t = parent_[t];
    }
    if (t < kDictSize) position_[t] = static_cast<uint16_t>(pos | kPendingFlag);
  } else {
    q = key[0] + kDictSize;
    const unsigned c = key[1];
    r = ChildOf(q, c);
    if (r == kNil) {
      MakeChild(q, c, pos);
      BestLen = 1;
      return;
    }
    BestLen = 2;
  }

  for (;;) {
    unsigned limit;
    if (r >= kDictSize) {
      limit = kMaxMatch;
      BestPos = r;
    } else {
      limit = level_[r];
      BestPos = position_[r] & kPositionMask;
    }
    if (BestPos >= pos) BestPos -= kDictSize;  // from the previous pass: 8,192 bytes lower
    const uint8_t* other = text_ + BestPos;
    unsigned len = static_cast<unsigned>(BestLen);
    while (len < limit) {
      if (key[len] != other[len]) {
        BestLen = static_cast<int>(len);
        SplitNode(r);
        return;
      }
      ++len;
    }
    BestLen = static_cast<int>(len);
    if (len == kMaxMatch) break;
    position_[r] = static_cast<uint16_t>(pos);
    q = r;
    r = ChildOf(q, key[len]);
    if (r == kNil) {
      MakeChild(q, key[len], pos);
      return;
    }
    ++BestLen;
  }

  // A full 256-byte match with leaf r: the new leaf takes its place.
  TakePlace(r, pos);
  parent_[pos] = static_cast<uint16_t>(q);
  parent_[r] = kNil;
  next_[r] = static_cast<uint16_t>(pos);
}

void TMatchFinder::DeletePosition() {
  const unsigned pos = CurrentPos;
  if (parent_[pos] == kNil) return;
  {
    const unsigned p = prev_[pos];
    const unsigned x = next_[pos];
    next_[p] = static_cast<uint16_t>(x);
    prev_[x] = static_cast<uint16_t>(p);
  }
  const unsigned r = parent_[pos];
  parent_[pos] = kNil;
  if (r >= kDictSize || --child_count_[r] > 1) return;

  // r keeps one child and goes. Its position, the newest below it, passes to the ancestors
  // that still wait for one.
  unsigned t = position_[r] & kPositionMask;
  if (t >= pos) t -= kDictSize;
  unsigned s = t;
  unsigned q = parent_[r];
  unsigned u;
  while ((u = position_[q]) & kPendingFlag) {
    u &= kPositionMask;
    if (u >= pos) u -= kDictSize;
    if (u > s) s = u;
    position_[q] = static_cast<uint16_t>(s | kDictSize);
    q = parent_[q];
  }
  if (q < kDictSize) {
    if (u >= pos) u -= kDictSize;
    if (u > s) s = u;
    position_[q] = static_cast<uint16_t>(s | kDictSize | kPendingFlag);
  }

  s = ChildOf(r, text_[t + level_[r]]);
  {
    const unsigned p = prev_[s];
    const unsigned x = next_[s];
    next_[p] = static_cast<uint16_t>(x);
    prev_[x] = static_cast<uint16_t>(p);
  }
  TakePlace(r, s);
  parent_[s] = parent_[r];
  parent_[r] = kNil;
  next_[r] = static_cast<uint16_t>(FreeNode);
  FreeNode = r;
}

void Compress(TFrame& frame, TLZH5WorkingSet& set) {
  AllocateLZH5Tables(set, true);
  TMatchFinder m(frame, set);
  TLZH5BlockWriter w(frame, set);
  m.InitDictionary();
  std::memset(set.CharFreq.data(), 0, kCharCount * sizeof(uint16_t));
  set.CodeBuffer[0] = 0;
  m.CurrentPos = kFirstPos;
  m.BytesAhead = 0;

  m.FirstFill();
  if (m.BytesAhead == 0) return;  // an empty input gives an empty stream

  m.BestPos = 0;
  m.BestLen = 0;
  m.InsertPosition();
  const uint8_t* text = m.Text();
  while (m.BytesAhead > 0) {
    const int last_len = m.BestLen;
    const unsigned last_pos = m.BestPos;
    m.AdvancePosition();
    if (m.BestLen > m.BytesAhead) m.BestLen = m.BytesAhead;
    if (m.BestLen > last_len || last_len < kThreshold) {
      OutputCode(w, text[m.CurrentPos - 1], 0);
    } else {
      // The match of the previous position; its distance is (CurrentPos - 1) - last_pos.
      OutputCode(w, static_cast<unsigned>(last_len) + (256 - kThreshold),
                 (m.CurrentPos - last_pos - 2) & (kDictSize - 1));
      for (int i = 1; i < last_len; ++i) m.AdvancePosition();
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
