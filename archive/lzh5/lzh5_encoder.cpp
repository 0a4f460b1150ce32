// Method 4, compressing: the main loop, the text window and the lazy choice between a literal
// and a match. Matches come from the dictionary tree (lzh5_dictionary.h); codes go to the block
// writer.
#include <algorithm>
#include <cstring>

#include "archive/frame.h"
#include "archive/lzh5/lzh5_block_writer.h"
#include "archive/lzh5/lzh5_dictionary.h"
#include "archive/lzh5/lzh5_match_ahead.h"
#include "archive/lzh5/lzh5_tables.h"

namespace bootleaf {
namespace lzh5 {
namespace {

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
  unsigned i = kFirstPos;
  while (i < kTextEnd) {
    // What the frame has fetched is copied at once; only an empty buffer goes through
    // ReadInputByte, so refills and their events come where a byte-by-byte read has them.
    const uint8_t* from = frame.InputCursor();
    const std::size_t n = std::min<std::size_t>(frame.InputEnd() - from, kTextEnd - i);
    if (n != 0) {
      std::memcpy(text + i, from, n);
      frame.SetInputCursor(from + n);
      i += static_cast<unsigned>(n);
      continue;
    }
    text[i] = frame.ReadInputByte();
    if (frame.EndOfInput()) return static_cast<int>(i - kFirstPos);  // that byte is no data
    ++i;
  }
  return kDictSize;
}

// Where the answers come from when threads found them ahead: offsets below the horizon take the
// recorded answer, at the horizon the threads' tree becomes the encoder's own. The frame still
// delivers every byte where the one-thread encoder takes it, so refills and their progress
// events stay where they are; should it deliver less than the threads were given (a stop asked
// through the progress event), the tree is rebuilt from the input seen so far.
struct TAhead {
  TLZH5Answers* matches = nullptr;
  uint32_t size = 0;
  uint32_t horizon = 0;
  uint32_t offset = 0;  // input offset of CurrentPos
  TAnswerView window;   // answers of the offsets [window_begin, window_end)
  uint32_t window_begin = 0;
  uint32_t window_end = 0;
  uint64_t delivered = 0;  // data bytes the frame has delivered into the window

  // The answer at offset o into m.
  void Take(uint32_t o, TMatchState& m) {
    if (o >= window_end) {
      uint32_t end;  // not window_end itself: a copy of this that no pointer reaches stays so
      window = matches->Answers(o, end);
      window_end = end;
      window_begin = o;
    }
    m.BestLen = window.Length(o - window_begin);
    m.BestPos = window.Position(o - window_begin);
  }
  void Drop() {
    matches->Stop();
    matches = nullptr;
  }
  // After a fill that ends the window at input offset window_end.
  void CheckDelivered(uint64_t window_end, const TDictionary& d, TMatchState& m) {
    if (delivered >= (window_end < size ? window_end : size)) return;
    // The input ended early. Everything coded so far lay within what was delivered.
    TMatchState rebuilt = m;
    matches->Rebuild(offset, d, rebuilt);
    m = rebuilt;
    Drop();
  }
};

[[gnu::always_inline]] inline void AdvancePosition(TFrame& frame, const TDictionary& d,
                                                   TMatchState& m, TAhead& a) {
  --m.BytesAhead;
  ++a.offset;
  if (a.matches == nullptr) [[likely]] {
    if (++m.CurrentPos == kSlidePos) [[unlikely]] {
      m.BytesAhead += Slide(frame, d.text);
      m.CurrentPos = kDictSize;
    }
    DeletePosition(d, m);
    InsertPosition(d, m);
    return;
  }
  if (++m.CurrentPos == kSlidePos) {
    const int got = Slide(frame, d.text);
    m.BytesAhead += got;
    m.CurrentPos = kDictSize;
    if (a.matches != nullptr) {
      a.delivered += static_cast<uint64_t>(got);
      a.CheckDelivered(uint64_t{a.offset} + (kTextEnd - kDictSize), d, m);
    }
  }
  if (a.matches != nullptr) {
    if (a.offset < a.horizon) {
      a.Take(a.offset, m);
      return;
    }
    TMatchState handed = m;
    a.matches->HandOver(d, handed);
    m = handed;
    a.Drop();
  }
  DeletePosition(d, m);
  InsertPosition(d, m);
}

// AdvancePosition count times. With answers found ahead only the last one counts between two
// slides, so the stretch up to the next slide (or the horizon) is passed in one step.
[[gnu::always_inline]] inline void AdvancePositions(TFrame& frame, const TDictionary& d,
                                                    TMatchState& m, TAhead& a, int count) {
  if (a.matches == nullptr) {
    // One thread: only the tree runs, and the counters move once for the stretch.
    // The scalars and the tables' addresses in local copies that no pointer reaches, so that
    // the stores into the byte tables do not force them to be read again.
    TMatchState s = m;
    const TDictionary t = d;
    s.BytesAhead -= count;
    a.offset += static_cast<uint32_t>(count);
    for (; count > 0; --count) {
      if (++s.CurrentPos == kSlidePos) [[unlikely]] {
        s.BytesAhead += Slide(frame, t.text);
        s.CurrentPos = kDictSize;
      }
      DeletePosition(t, s);
      InsertPositionInline(t, s);
    }
    m = s;
    return;
  }
  while (count > 0) {
    if (a.matches != nullptr) {
      const int unslid = static_cast<int>(kSlidePos - 1 - m.CurrentPos);
      const int below = static_cast<int>(a.horizon - 1 - a.offset);
      const int k = std::min({count, unslid, below});
      if (k > 1) {
        m.BytesAhead -= k;
        a.offset += static_cast<uint32_t>(k);
        m.CurrentPos += static_cast<unsigned>(k);
        a.Take(a.offset, m);
        count -= k;
        continue;
      }
    }
    AdvancePosition(frame, d, m, a);
    --count;
  }
}

// The coding loop: at each position, the previous position's match is sent when it is at least
// as long as this one's, else the previous byte (a match decided one position late). advance()
// moves on by one position and finds its match; skip(n) moves on by n, finding only the last.
template <class TAdvance, class TSkip>
[[gnu::always_inline]] inline void CodePositions(TLZH5BlockWriter& w, const uint8_t* text,
                                                 TMatchState& m, TAdvance advance, TSkip skip) {
  while (m.BytesAhead > 0) {
    const int last_len = m.BestLen;
    const unsigned last_pos = m.BestPos;
    advance();
    if (m.BestLen > m.BytesAhead) m.BestLen = m.BytesAhead;
    if (m.BestLen > last_len || last_len < kThreshold) {
      OutputCode(w, text[m.CurrentPos - 1], 0);
    } else {
      // The match of the previous position; its distance is (CurrentPos - 1) - last_pos.
      OutputCode(w, static_cast<unsigned>(last_len) + (256 - kThreshold),
                 (m.CurrentPos - last_pos - 2) & (kDictSize - 1));
      skip(last_len - 1);
      if (m.BestLen > m.BytesAhead) m.BestLen = m.BytesAhead;
    }
  }
}

// The loop for one thread, from the first position on. The scalars and the tables' addresses
// live in local copies that no pointer reaches, so the stores into the byte tables do not force
// them to be read again, and the tree's steps are inlined.
void CodeAlone(TFrame& frame, TLZH5BlockWriter& w, const TDictionary& dict, TMatchState& state) {
  const TDictionary d = dict;
  TMatchState m = state;
  const auto slide_if_due = [&]() __attribute__((always_inline)) {
    if (++m.CurrentPos == kSlidePos) [[unlikely]] {
      m.BytesAhead += Slide(frame, d.text);
      m.CurrentPos = kDictSize;
    }
  };
  const auto advance = [&]() __attribute__((always_inline)) {
    --m.BytesAhead;
    slide_if_due();
    DeletePosition(d, m);
    InsertPosition(d, m);
  };
  const auto skip = [&](int count) __attribute__((always_inline)) {
    m.BytesAhead -= count;
    while (count > 0) {
      // Up to the slide the steps need no check for it.
      const int k = std::min(count, static_cast<int>(kSlidePos - 1 - m.CurrentPos));
      for (int i = 0; i < k; ++i) {
        ++m.CurrentPos;
        DeletePosition(d, m);
        InsertPositionInline(d, m);
      }
      count -= k;
      if (count > 0) {  // onto the slide
        slide_if_due();
        DeletePosition(d, m);
        InsertPositionInline(d, m);
        --count;
      }
    }
  };
  InsertPosition(d, m);
  CodePositions(w, d.text, m, advance, skip);
  state = m;
}

// The loop with answers found ahead, likewise on local copies: the calls that are handed the
// state (a hand-over, a rebuild) get copies of their own.
void CodeAhead(TFrame& frame, TLZH5BlockWriter& w, const TDictionary& dict, TMatchState& state,
               TAhead& ahead) {
  const TDictionary d = dict;
  TMatchState m = state;
  TAhead a = ahead;
  a.Take(0, m);
  CodePositions(
      w, d.text, m, [&]() __attribute__((always_inline)) { AdvancePosition(frame, d, m, a); },
      [&](int count) __attribute__((always_inline)) { AdvancePositions(frame, d, m, a, count); });
  state = m;
  ahead = a;
}

void Compress(TFrame& frame, TLZH5WorkingSet& set, TAhead& a, TLZH5BlockQueue* blocks) {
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
  if (a.matches != nullptr) {
    a.delivered = static_cast<uint64_t>(m.BytesAhead);
    a.CheckDelivered(kTextEnd - kFirstPos, d, m);
  }
  if (a.matches != nullptr) {
    w.blocks = blocks;
    try {
      CodeAhead(frame, w, d, m, a);
      if (blocks != nullptr) blocks->Drain(w);
    } catch (...) {
      if (blocks != nullptr) blocks->DrainAfterFailure(w);
      throw;
    }
    w.blocks = nullptr;
  } else {
    CodeAlone(frame, w, d, m);
  }
  SendBlock(w);
  EmitBits(w, 7, 0);  // completes the last partial byte, if any
}

}  // namespace
}  // namespace lzh5

void CompressLZH5(TFrame& frame) {
  lzh5::TLZH5WorkingSet set;
  lzh5::TAhead none;
  lzh5::Compress(frame, set, none, nullptr);
}

void CompressLZH5With(TFrame& frame, lzh5::TLZH5Answers& answers, uint32_t size,
                      lzh5::TLZH5BlockQueue* blocks) {
  lzh5::TLZH5WorkingSet set;
  lzh5::TAhead ahead;
  ahead.matches = &answers;
  ahead.size = size;
  ahead.horizon = answers.Horizon();
  lzh5::Compress(frame, set, ahead, blocks);
}

}  // namespace bootleaf
