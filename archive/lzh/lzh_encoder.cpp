// Method 2 encoder: LZSS over a 4096-byte window with binary match trees, coded with the
// adaptive symbol code and the fixed offset code that the decoder shares.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "archive/frame.h"
#include "archive/lzh/lzh_match_tree.h"
#include "archive/lzh/lzh_model.h"
#include "archive/lzh/lzh_symbol_code.h"

namespace bootleaf {

namespace lzh {
void ReplayMatchTree(TReplayInput& input, uint32_t size, uint32_t upto, uint8_t* scratch,
                     TMatchTree& t, TLZHWorkArea* model, uint32_t last_symbol) {
  TMatchTree r = t;
  r.ring_ = scratch;
  uint8_t first[MaxMatch];
  const auto len = std::min<uint32_t>(size, MaxMatch);
  for (uint32_t i = 0; i < len; ++i) first[i] = input[i];
  StartRing(scratch, first, len);
  r.InitMatchTree();
  r.MatchOffset = 0;
  TSymbolCoder coder;  // counts as the encoder does, with the encoder's code
  if (model != nullptr) {
    InitSymbolTree(*model);
    coder.Reset(*model);
  }
  uint32_t next_symbol = 0;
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
    // The encoder's choice, as it makes it where 60 bytes lie ahead.
    if (model != nullptr && o == next_symbol && o <= last_symbol) {
      const bool match = r.MatchLength > MatchThreshold;
      coder.CodeAndCount(*model,
                         match ? r.MatchLength + (256 - MatchThreshold - 1) : unsigned{input[o]});
      next_symbol += match ? r.MatchLength : 1;
    }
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

  // Takes the symbols below the threads' horizon, coded, from them.
  void LookAhead(TLZHAnswers& ahead, TReplayInput& input, uint32_t size) {
    ahead_ = &ahead;
    coded_ = &ahead;
    input_ = &input;
    size_ = size;
    horizon_ = ahead.Horizon();
  }
  void Run();

 private:
  // The match tree's two steps per offset: the oldest string leaves, the newest is searched.
  void Forget(unsigned s);
  void Find(unsigned r);
  // Places the string at r without a search for its match: one inside a match being coded.
  void Pass(unsigned r) { tree_.InsertString<false>(r); }
  // The byte c takes the oldest position s (and its copy behind the ring); both move on.
  void Slide(unsigned& s, unsigned& r, uint8_t c) {
    ring_[s] = c;
    if (s < MaxMatch - 1) ring_[s + RingSize] = c;
    s = (s + 1) & kRingMask;
    r = (r + 1) & kRingMask;
  }
  void InputEndedEarly();
  void AnswersEnded(uint32_t k);
  void Drop();
  void CodeAhead(unsigned& s, unsigned& r, unsigned& len);
  void RunAlone(unsigned s, unsigned r, unsigned len);
  unsigned CodeNext(unsigned r, unsigned len);
  bool TakeBuffered(unsigned& s, unsigned& r, unsigned last);
  void TakeOneByOne(unsigned& s, unsigned& r, unsigned& len, unsigned last);

  void PutBits(uint64_t bits, unsigned length);
  void PutBytesOneByOne(uint64_t bits, unsigned count);
  void PutSymbol(uint32_t code, unsigned covers, unsigned offset);
  void FlushBits();

  TFrame& frame_;
  TLZHWorkArea& area_;
  TSymbolCoder coder_;
  // Bit writer: pending bits left-aligned; 0..7 of them between writes.
  uint64_t put_bits_ = 0;
  unsigned put_count_ = 0;
  // The searches' kept path lives with the encoder, beside the frame, so that the work area
  // stays the engine's documented 45,428 bytes.
  std::array<uint32_t, kPathEntries> path_{};
  uint8_t* ring_;
  TMatchTree tree_;
  TLZHAnswers* ahead_ = nullptr;
  TLZHAnswers* coded_ = nullptr;  // coding symbols ahead, until its model is handed over
  uint32_t symbol_offset_ = 0;    // where the symbol being coded ahead starts
  TReplayInput* input_ = nullptr;
  uint32_t size_ = 0;
  uint32_t horizon_ = 0;
  uint32_t offset_ = 0;     // input offset of r, counted while the threads answer
  uint64_t delivered_ = 0;  // input bytes the frame has delivered
};

// Up to 56 - 7 bits, right-aligned. Every byte completed goes to the frame at once, as the
// bits are put, so that the frame sees each byte where a byte-wise writer would write it.
inline void TLZHEncoder::PutBits(uint64_t bits, unsigned length) {
  const unsigned count = put_count_ + length;
  const uint64_t pending = put_bits_ | bits << (64 - count);
  uint8_t* out = frame_.OutputCursor();
  if (!kBuiltForSpeed || frame_.OutputLimit() - out < 8) [[unlikely]] {
    PutBytesOneByOne(pending, count);
    return;
  }
  // Eight bytes stored, the complete ones published: the rest is written over later.
  const uint64_t first_byte_first =
      std::endian::native == std::endian::little ? __builtin_bswap64(pending) : pending;
  std::memcpy(out, &first_byte_first, sizeof first_byte_first);
  frame_.SetOutputCursor(out + count / 8);
  put_bits_ = pending << (count & ~7u);  // at most 7 bytes: count stays below 64
  put_count_ = count % 8;
}

// Near the buffer's limit (and always where built for size) byte by byte, so that the frame
// makes room (or finds the allowance used up) at the very byte where a byte-wise writer would.
[[gnu::noinline]] void TLZHEncoder::PutBytesOneByOne(uint64_t bits, unsigned count) {
  for (; count >= 8; count -= 8) {
    frame_.WriteOutputByte(static_cast<uint8_t>(bits >> 56));
    bits <<= 8;
  }
  put_bits_ = bits;
  put_count_ = count;
}

void TLZHEncoder::FlushBits() {
  if (put_count_ > 0) frame_.WriteOutputByte(static_cast<uint8_t>(put_bits_ >> 56));
}

// code: an entry of TSymbolCoder; a match (covering more than one byte) is followed by the
// fixed code of its offset's high six bits and by its low six bits, in one put of at most
// 21 + 14 bits.
inline void TLZHEncoder::PutSymbol(uint32_t code, unsigned covers, unsigned offset) {
  uint64_t bits = TSymbolCoder::CodeOf(code);
  unsigned length = TSymbolCoder::LengthOf(code);
  if (covers > 1) {
    const unsigned high = offset >> 6;
    const unsigned high_length = OffsetCodeLen[high];
    bits = bits << (high_length + 6) | (uint64_t{OffsetCode[high]} >> (8 - high_length)) << 6 |
           (offset & 0x3F);
    length += high_length + 6;
  }
  PutBits(bits, length);
}

void TLZHEncoder::Forget(unsigned s) {
  if (ahead_ != nullptr) [[unlikely]] {
    if (++offset_ < horizon_) return;
    ahead_->HandOver(tree_);
    tree_.ForgetPath();
    Drop();
  }
  tree_.DeleteString(s);
}

// Below the horizon the threads answer (and code), so the encoder searches only from there on.
void TLZHEncoder::Find(unsigned r) { tree_.InsertString(r); }

// The frame delivered less than the threads were given (a stop asked through the progress
// event): the answers so far stand, the tree is rebuilt from the input up to here.
void TLZHEncoder::InputEndedEarly() {
  THeapArray<uint8_t> scratch(kRingBytes);
  if (coded_ != nullptr) {
    // The threads coded ahead of here: the model too is rebuilt, up to the symbol being coded.
    Drop();
    coded_ = nullptr;
    ReplayMatchTree(*input_, size_, offset_ + 1, scratch.data(), tree_, &area_, symbol_offset_);
    coder_.Reset(area_);
    return;
  }
  ReplayMatchTree(*input_, size_, offset_ + 1, scratch.data(), tree_);
  Drop();
}

// The threads could code no symbol from the k-th on: the source ended early, before the bytes
// they needed (the frame will find it ended here). Tree and model are rebuilt up to here.
void TLZHEncoder::AnswersEnded(uint32_t k) {
  THeapArray<uint8_t> scratch(kRingBytes);
  Drop();
  coded_ = nullptr;
  if (k == 0) {
    ReplayMatchTree(*input_, size_, offset_ + 1, scratch.data(), tree_);
    return;
  }
  ReplayMatchTree(*input_, size_, offset_ + 1, scratch.data(), tree_, &area_, symbol_offset_);
  coder_.Reset(area_);
}

void TLZHEncoder::Drop() {
  ahead_->Stop();
  ahead_ = nullptr;
}

// The symbols below the horizon, coded by the threads: the bits go out and the input is
// fetched exactly as the loop in Run does it; the match tree takes over at the horizon and the
// model where the threads' symbols end. Returns at the first symbol to code here, or after a
// stop with the look-ahead still to code.
void TLZHEncoder::CodeAhead(unsigned& s, unsigned& r, unsigned& len) {
  const uint64_t* codes = nullptr;
  uint32_t begin = 0;
  uint32_t end = 0;
  for (uint32_t k = 0; offset_ < horizon_; ++k) {
    if (k >= end) {
      codes = coded_->Codes(k, end);
      if (codes == nullptr) [[unlikely]] {
        AnswersEnded(k);
        return;
      }
      begin = k;
    }
    const uint64_t e = codes[k - begin];
    symbol_offset_ = offset_;
    const unsigned last = CoversOf(e);
    PutSymbol(EntryOf(e), last, OffsetOf(e));
    unsigned i = 0;
    for (; i < last; ++i) {
      const uint8_t c = frame_.ReadInputByte();
      if (frame_.EndOfInput()) {
        // Below the horizon more than 60 bytes were left, so the input ended early: tree and
        // model are rebuilt. Past it the trees are handed over and the threads, done, hold the
        // model after this symbol.
        if (ahead_ != nullptr) {
          InputEndedEarly();
        } else {
          coded_->HandOverModel(area_);
          coder_.Reset(area_);
          coded_ = nullptr;
        }
        break;
      }
      ++delivered_;
      Forget(s);
      Slide(s, r, c);
      if (offset_ >= horizon_) Find(r);  // from the horizon on the encoder's tree answers
    }
    if (i < last) {
      // Stopped: the rest of the look-ahead is coded on one thread, as in Run.
      for (; i < last; ++i) {
        Forget(s);
        s = (s + 1) & kRingMask;
        r = (r + 1) & kRingMask;
        if (--len > 0) Find(r);
      }
      return;
    }
  }
  // The threads are stopped (the horizon handed the trees over): their model is the one now.
  coded_->HandOverModel(area_);
  coder_.Reset(area_);
  coded_ = nullptr;
}

void TLZHEncoder::Run() {
  InitSymbolTree(area_);
  coder_.Reset(area_);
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
  if (ahead_ != nullptr && len < std::min<uint32_t>(size_, MaxMatch)) {
    Drop();
    coded_ = nullptr;
  }

  if (ahead_ == nullptr)
    for (unsigned i = 1; i <= MaxMatch; ++i) tree_.InsertString(r - i);
  delivered_ = len;
  if (coded_ != nullptr)
    CodeAhead(s, r, len);
  else
    Find(r);
  if (kBuiltForSpeed && ahead_ == nullptr) {
    RunAlone(s, r, len);
    return;
  }
  while (len > 0) TakeOneByOne(s, r, len, CodeNext(r, len));
  FlushBits();
}

// Run's loop once no thread answers, in a loop of its own without the look-ahead's checks:
// a symbol's bytes are taken from the frame's buffer at once while it holds them all.
[[gnu::noinline]] void TLZHEncoder::RunAlone(unsigned s, unsigned r, unsigned len) {
  while (len > 0) {
    const unsigned last = CodeNext(r, len);
    if (!TakeBuffered(s, r, last)) [[unlikely]]
      TakeOneByOne(s, r, len, last);
  }
  FlushBits();
}

// Codes the symbol at r, a literal or the match the tree found there (never past the end of
// the input, len bytes on); returns how many bytes it covers.
inline unsigned TLZHEncoder::CodeNext(unsigned r, unsigned len) {
  unsigned& MatchLength = tree_.MatchLength;
  if (MatchLength > len) MatchLength = len;
  if (MatchLength <= MatchThreshold) {
    MatchLength = 1;
    PutSymbol(coder_.CodeAndCount(area_, ring_[r]), 1, 0);
  } else {
    PutSymbol(coder_.CodeAndCount(area_, MatchLength + (256 - MatchThreshold - 1)), MatchLength,
              tree_.MatchOffset);
  }
  return MatchLength;
}

// The symbol's bytes straight from the frame's buffer, where it holds all of them: the frame
// still fetches (and hears a stop) at the same byte as one byte at a time. After a stop the
// bytes stay buffered, but the input has ended: then this declines.
inline bool TLZHEncoder::TakeBuffered(unsigned& s, unsigned& r, unsigned last) {
  const uint8_t* in = frame_.InputCursor();
  if (static_cast<std::size_t>(frame_.InputEnd() - in) < last || frame_.EndOfInput()) return false;
  frame_.SetInputCursor(in + last);
  // The last byte apart: a literal, on random data nearly every symbol, skips the loop.
  for (const uint8_t* const end = in + last - 1; in != end; ++in) {
    tree_.DeleteString(s);
    Slide(s, r, *in);
    Pass(r);
  }
  tree_.DeleteString(s);
  Slide(s, r, *in);
  Find(r);
  return true;
}

// The symbol's bytes through ReadInputByte; where the input ends the window still moves on by
// the symbol's length, searching only while bytes are left.
[[gnu::noinline]] void TLZHEncoder::TakeOneByOne(unsigned& s, unsigned& r, unsigned& len,
                                                 unsigned last) {
  unsigned i = 0;
  for (; i < last; ++i) {
    const uint8_t c = frame_.ReadInputByte();
    if (frame_.EndOfInput()) {
      if (ahead_ != nullptr && delivered_ < size_) InputEndedEarly();
      break;
    }
    ++delivered_;
    Forget(s);
    Slide(s, r, c);
    if (i + 1 < last)
      Pass(r);
    else
      Find(r);
  }
  for (; i < last; ++i) {
    Forget(s);
    s = (s + 1) & kRingMask;
    r = (r + 1) & kRingMask;
    if (--len == 0) continue;
    if (i + 1 < last)
      Pass(r);
    else
      Find(r);
  }
}

}  // namespace

void CompressLZH(TFrame& frame) {
  TLZHWorkArea area;  // released on every way out
  AllocateLZHWorkArea(area);
  TLZHEncoder(frame, area).Run();
}

void CompressLZHWith(TFrame& frame, lzh::TLZHAnswers& answers, lzh::TReplayInput& input,
                     uint32_t size) {
  TLZHWorkArea area;
  AllocateLZHWorkArea(area);
  TLZHEncoder encoder(frame, area);
  encoder.LookAhead(answers, input, size);
  encoder.Run();
}

}  // namespace bootleaf
