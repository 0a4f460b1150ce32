// Method 2 encoder: LZSS over a 4096-byte window with binary match trees, coded with the
// adaptive symbol code and the fixed offset code that the decoder shares.
#include <algorithm>
#include <array>
#include <cstring>

#include "archive/frame.h"
#include "archive/lzh/lzh_match_tree.h"
#include "archive/lzh/lzh_model.h"

namespace bootleaf {

namespace lzh {
void ReplayMatchTree(const uint8_t* input, uint32_t size, uint32_t upto, uint8_t* scratch,
                     TMatchTree& t) {
  TMatchTree r = t;
  r.ring_ = scratch;
  StartRing(scratch, input, size);
  r.InitMatchTree();
  r.MatchOffset = 0;
  for (unsigned i = 1; i <= MaxMatch; ++i) r.InsertString(RingStart - i);
  unsigned oldest = 0;
  unsigned pos = RingStart;
  for (uint32_t o = 0; o < upto; ++o) {
    if (o != 0) {
      r.DeleteString(oldest);
      Overwrite(scratch, oldest, input[o + MaxMatch - 1]);
      oldest = (oldest + 1) & kRingMask;
      pos = (pos + 1) & kRingMask;
    }
    r.InsertString(pos);
  }
  t.MatchOffset = r.MatchOffset;
  t.MatchLength = r.MatchLength;
  t.ForgetPath();
}

}  // namespace lzh

namespace {

using namespace lzh;

class TLZHEncoder {
 public:
  TLZHEncoder(TFrame& frame, TLZHWorkArea& area)
      : frame_(frame), area_(area), ring_(area.Ring.data()), tree_{area.Ring.data(),
                                                                   area.RightChild.data(),
                                                                   area.LeftChild.data(),
                                                                   area.TreeParent.data(),
                                                                   area.PrefixLen.data(),
                                                                   path_.data()} {}

  // Takes the answers below the threads' horizon from them.
  void LookAhead(TLZHAnswers& ahead, const uint8_t* input, uint32_t size) {
    ahead_ = &ahead;
    input_ = input;
    size_ = size;
    horizon_ = ahead.Horizon();
  }
  void Run();

 private:
  // The match tree's two steps per offset: the oldest string leaves, the newest is searched.
  void Forget(unsigned s);
  void Find(unsigned r);
  void InputEndedEarly();
  void Drop();

  void PutBits(unsigned length, unsigned code);
  void EncodeSymbol(unsigned symbol);
  void EncodeOffset(unsigned offset);
  void FlushBits();

  TFrame& frame_;
  TLZHWorkArea& area_;
  // The searches' kept path lives with the encoder, beside the frame, so that the work area
  // stays the engine's documented 45,428 bytes.
  std::array<uint32_t, kPathEntries> path_{};
  uint8_t* ring_;
  TMatchTree tree_;
  TLZHAnswers* ahead_ = nullptr;
  const uint32_t* window_ = nullptr;  // answers of the offsets [window_begin_, window_end_)
  uint32_t window_begin_ = 0;
  uint32_t window_end_ = 0;
  const uint8_t* input_ = nullptr;
  uint32_t size_ = 0;
  uint32_t horizon_ = 0;
  uint32_t offset_ = 0;  // input offset of r
};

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
  unsigned n = up[kLeafBase + symbol];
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

void TLZHEncoder::Forget(unsigned s) {
  ++offset_;
  if (ahead_ != nullptr) {
    if (offset_ < horizon_) return;
    ahead_->HandOver(tree_);
    tree_.ForgetPath();
    Drop();
  }
  tree_.DeleteString(s);
}

void TLZHEncoder::Find(unsigned r) {
  if (ahead_ != nullptr) {
    if (offset_ >= window_end_) {
      window_ = ahead_->Answers(offset_, window_end_);
      window_begin_ = offset_;
    }
    const uint32_t answer = window_[offset_ - window_begin_];
    tree_.MatchLength = answer >> 16;
    // Without a match the offset stays the last one, as a search leaves it.
    if (tree_.MatchLength != 0) tree_.MatchOffset = answer & 0xFFFF;
    return;
  }
  tree_.InsertString(r);
}

// The frame delivered less than the threads were given (a stop asked through the progress
// event): the answers so far stand, the tree is rebuilt from the input up to here.
void TLZHEncoder::InputEndedEarly() {
  THeapArray<uint8_t> scratch(kRingBytes);
  ReplayMatchTree(input_, size_, offset_ + 1, scratch.data(), tree_);
  Drop();
}

void TLZHEncoder::Drop() {
  ahead_->Stop();
  ahead_ = nullptr;
}

void TLZHEncoder::Run() {
  InitSymbolTree(area_);
  tree_.InitMatchTree();
  unsigned s = 0;  // oldest position, always r + 60
  unsigned r = RingStart;
  std::memset(ring_, ' ', RingStart);
  // The look-ahead and the copy area start cleared, so the choice among equal matches near
  // the end of a short input depends on the input alone.
  std::memset(ring_ + RingStart, 0, kRingBytes - RingStart);

  unsigned len = 0;
  while (len < MaxMatch) {
    const uint8_t c = frame_.ReadInputByte();
    if (frame_.EndOfInput()) break;
    ring_[r + len] = c;
    ++len;
  }
  if (len == 0) return;  // empty input: not even a flushed byte
  if (ahead_ != nullptr && len < std::min<uint32_t>(size_, MaxMatch)) Drop();

  if (ahead_ == nullptr)
    for (unsigned i = 1; i <= MaxMatch; ++i) tree_.InsertString(r - i);
  Find(r);
  uint64_t delivered = len;  // input bytes the frame has delivered
  unsigned& MatchLength = tree_.MatchLength;
  do {
    if (MatchLength > len) MatchLength = len;  // never code past the end of the input
    if (MatchLength <= MatchThreshold) {
      MatchLength = 1;
      EncodeSymbol(ring_[r]);
    } else {
      EncodeSymbol(MatchLength + (256 - MatchThreshold - 1));
      EncodeOffset(tree_.MatchOffset);
    }
    const unsigned last = MatchLength;
    unsigned i = 0;
    for (; i < last; ++i) {
      const uint8_t c = frame_.ReadInputByte();
      if (frame_.EndOfInput()) {
        if (ahead_ != nullptr && delivered < size_) InputEndedEarly();
        break;
      }
      ++delivered;
      Forget(s);
      ring_[s] = c;
      if (s < MaxMatch - 1) ring_[s + RingSize] = c;
      s = (s + 1) & kRingMask;
      r = (r + 1) & kRingMask;
      Find(r);
    }
    for (; i < last; ++i) {
      Forget(s);
      s = (s + 1) & kRingMask;
      r = (r + 1) & kRingMask;
      if (--len > 0) Find(r);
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

void CompressLZHWith(TFrame& frame, lzh::TLZHAnswers& answers, const uint8_t* input,
                     uint32_t size) {
  TLZHWorkArea area;
  AllocateLZHWorkArea(area);
  TLZHEncoder encoder(frame, area);
  encoder.LookAhead(answers, input, size);
  encoder.Run();
}

}  // namespace bootleaf
