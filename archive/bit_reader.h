// How the LZ decoders take their input from the frame.
//
// Each stream is defined by a reader that holds a 16-bit window and takes the input one byte at
// a time: TByteReader below, the model. When it takes a byte is observable, since a refill of
// the frame's buffer reports progress (and may be asked to stop), so a decoder that reads ahead
// must keep its frame cursor where the model's would be. The two methods' readers differ only in
// when a byte is taken (the rules below); TStreamReader reads ahead for either and keeps the
// model's count, asking the frame for a byte exactly when the model would.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/bit_buffer.h"
#include "archive/frame.h"

namespace bootleaf {

// -lh5- and its wider shapes: after every consume the reader takes bytes until it holds 16 bits
// again, so after c bits consumed exactly 2 + ceil(c / 8) bytes are taken, and it may peek at
// up to 16 bits at any time. Once the frame reports the end, every further bit is 0 and the
// frame is not asked again.
struct TKeepWindowFull {
  static constexpr unsigned kWindowBits = 16;
  static constexpr bool kTakesAfterConsume = true;
  static constexpr unsigned kMaxTake = kWindowBits;  // per Take
};

// Method 2: before every step of at most 8 bits the reader takes one byte if it holds 8 bits or
// fewer. Past the end every byte is asked of the frame; the one delivered after a stop request
// counts as 0 in the offset steps (zero_at_end) and as it is in the one-bit steps of a tree walk.
struct TTakeBeforeStep {
  static constexpr unsigned kWindowBits = 16;
  static constexpr bool kTakesAfterConsume = false;
  static constexpr unsigned kLowWater = 8;
  static constexpr unsigned kMaxTake = 8;
  // A byte taken at the low water leaves the window full; a step never takes more than the
  // reader held after that (8 from an empty reader).
  static_assert(kLowWater + 8 == kWindowBits && kMaxTake <= kLowWater);
};

// The model: bits one step at a time, bytes one at a time from a source with ReadInputByte and
// EndOfInput (the frame; a constant source in the compile-time checks).
template <class Rule, class Source>
class TByteReader {
 public:
  explicit constexpr TByteReader(Source& source) : source_(source) {}

  // TKeepWindowFull: the first two bytes, before anything is consumed.
  constexpr void Start() {
    static_assert(Rule::kTakesAfterConsume);
    while (held_ < Rule::kWindowBits) TakeByte(false);
  }
  constexpr unsigned Peek(unsigned n) const {  // n <= 16 once started
    return static_cast<unsigned>(window_ >> (32 - n));
  }
  constexpr unsigned Take(unsigned n, bool zero_at_end = false) {
    if constexpr (!Rule::kTakesAfterConsume) {
      if (held_ <= Rule::kLowWater) TakeByte(zero_at_end);
    }
    const unsigned v = n == 0 ? 0 : Peek(n);
    window_ <<= n;
    held_ -= n;
    if constexpr (Rule::kTakesAfterConsume) {
      while (held_ < Rule::kWindowBits) TakeByte(zero_at_end);
    }
    return v;
  }
  constexpr unsigned Held() const { return held_; }

 private:
  constexpr void TakeByte(bool zero_at_end) {
    unsigned b = 0;
    if (Rule::kTakesAfterConsume && source_.EndOfInput()) {
      // made up: the frame is not asked past its end
    } else {
      b = source_.ReadInputByte();
      if (zero_at_end && source_.EndOfInput()) b = 0;
    }
    window_ |= uint32_t{b} << (24 - held_);
    held_ += 8;
  }

  Source& source_;
  uint32_t window_ = 0;  // the next bit is bit 31
  unsigned held_ = 0;
};

// The model's count after `steps` one-bit steps (1 or more) of TTakeBeforeStep from count r:
// before each step it takes a byte when it holds 8 bits or fewer. Before the first step it holds
// 9..16, so from then on the count runs down through 15..8 and round again. That needs r of 1 or
// more: only a reader that has read nothing holds 0 (a first step from 8 would leave 7).
constexpr unsigned HeldAfterSteps(unsigned r, unsigned steps) { return 8 + ((r - steps) & 7); }

namespace bit_reader_check {
struct TZeroSource {
  constexpr uint8_t ReadInputByte() { return 0; }
  constexpr bool EndOfInput() const { return false; }
};
// HeldAfterSteps agrees with the model for every count a step leaves and every walk length a
// fast walk meets.
constexpr bool HeldAfterStepsFollowsTheModel() {
  for (unsigned r = 1; r <= 16; ++r) {
    for (unsigned steps = 1; steps <= 64; ++steps) {
      TZeroSource source;
      TByteReader<TTakeBeforeStep, TZeroSource> model(source);
      model.Take(0);  // a byte each: 8, then 16
      model.Take(0);
      if (r >= 8) {
        model.Take(16 - r);
      } else {
        model.Take(7);
        model.Take(9 - r);
      }
      if (model.Held() != r) return false;
      for (unsigned k = 0; k < steps; ++k) model.Take(1);
      if (HeldAfterSteps(r, steps) != model.Held()) return false;
    }
  }
  return true;
}
static_assert(HeldAfterStepsFollowsTheModel());
}  // namespace bit_reader_check

// What a frame byte did to the reader's edges, by value so that a coder's hot loop can keep its
// cursors in registers across the out-of-line call.
struct TInputEdge {
  const uint8_t* next;
  const uint8_t* end;
  unsigned byte;
};

// One byte from the frame, which refills its buffer (and reports progress) when it is empty.
// While the frame reports the end, every byte goes through it one at a time (after a stop
// request it still hands out the buffered bytes), so none may be loaded ahead: end is next.
inline TInputEdge ByteFromFrame(TFrame& frame, const uint8_t* next, bool zero_at_end) {
  frame.SetInputCursor(next);
  uint8_t b = frame.ReadInputByte();
  const bool ended = frame.EndOfInput();
  if (ended && zero_at_end) b = 0;
  next = frame.InputCursor();
  return {next, ended ? next : frame.InputEnd(), b};
}

// The bits ahead of the model, and the model's count. in.next runs ahead of the frame's cursor
// over the bytes the frame has fetched already (no refill happens through those); the bytes of
// in that the model has not taken yet are handed back by Publish.
template <class Rule>
struct TStreamReader {
  static constexpr unsigned kWindowBits = Rule::kWindowBits;
  // TBitBuffer::Reload leaves 56..63 bits.
  static constexpr unsigned kReloadedBits = 56;
  static_assert(kReloadedBits >= kWindowBits);  // a reload fills the model's window

  TFrame& frame;
  TBitBuffer in;
  const uint8_t* end = nullptr;  // loads stop here: the frame's buffer end, or next once it ended
  unsigned held = 0;             // TTakeBeforeStep: the model's count; the rest of in is ahead
  int64_t own_zero_bits = 0;     // TKeepWindowFull: the zero bits made up past the end

  explicit TStreamReader(TFrame& f) : frame(f) {
    in.next = frame.InputCursor();
    end = frame.EndOfInput() ? in.next : frame.InputEnd();
  }

  // Bytes that may be loaded ahead without asking the frame.
  std::ptrdiff_t Ahead() const { return end - in.next; }

  // The model's count: under TKeepWindowFull it holds 16 bits and the part of a byte beyond
  // them, so it follows from the bits held (16 or more, as after every Skip).
  unsigned ModelHeld() const {
    if constexpr (Rule::kTakesAfterConsume) {
      return kWindowBits + ((in.count - kWindowBits) & 7);
    } else {
      return held;
    }
  }
  // Bits consumed from the start of the stream: the bytes loaded, less the bits held.
  int64_t ConsumedBits() const { return frame.BitsTaken(in.next) + own_zero_bits - in.count; }
  // Past the end only the model takes bits, so consuming them is checked as they are taken.
  void CheckConsumed() const { frame.CheckConsumed(ConsumedBits()); }

  // Puts the frame's cursor where the model's is: the whole bytes loaded beyond the model's
  // count go back. Under TKeepWindowFull, fewer than 16 bits mean a byte-at-a-time fetch was
  // under way (and raised): the frame's cursor is right already.
  void Publish() const {
    if (Rule::kTakesAfterConsume && in.count < kWindowBits) return;
    frame.SetInputCursor(in.next - (in.count - ModelHeld()) / 8);
  }

  // --- TKeepWindowFull

  unsigned Peek(unsigned n) const { return in.Peek(n); }
  // A consume, then the model's top-up: from the frame's buffer while 8 bytes are there.
  void Skip(unsigned n) {
    static_assert(Rule::kTakesAfterConsume);
    in.Drop(n);
    if (in.count < kWindowBits) TopUp();
  }
  void TopUp() {
    if (Ahead() >= 8) {
      in.Reload();
    } else {
      TakeBytes();
    }
  }
  // Fewer than 16 bits are held, so the model has taken every byte loaded so far: the frame's
  // cursor goes to next, and each further byte comes from the frame. (Bits below count are 0 or
  // the leading bits of the byte at next, which is the byte the frame delivers first.)
  [[gnu::noinline]] void TakeBytes() {
    static_assert(Rule::kTakesAfterConsume);
    frame.SetInputCursor(in.next);
    bool ended = frame.EndOfInput();
    while (in.count < kWindowBits) {
      uint8_t b = 0;
      if (!ended) {
        b = frame.ReadInputByte();
        ended = frame.EndOfInput();
      } else {
        own_zero_bits += 8;
      }
      in.Append(b);
    }
    in.next = frame.InputCursor();
    end = ended ? in.next : frame.InputEnd();
    // A block whose codes take no bits makes its bytes from none, as it may if its header was
    // in the data.
    if (ended) CheckConsumed();
  }

  // A run's copy of the bits back, topped up to the window as the model holds it: a run stops
  // with 8 bytes or more ahead for that reload.
  void HandBack(TBitBuffer run) {
    static_assert(Rule::kTakesAfterConsume);
    if (run.count < kWindowBits) run.Reload();
    in = run;
  }

  // --- TTakeBeforeStep

  // Loads what the frame's buffer offers, whole bytes up to 64 bits. Reading 8 bytes at once may
  // place part of one more byte below the count; it is that same next byte.
  void LoadAhead() {
    if (in.count > 56) return;
    if (Ahead() >= 8) {
      in.Reload();
    } else {
      while (in.count <= 56 && in.next != end) in.Append(*in.next++);
    }
  }
  // One-bit steps that may be taken straight from in.bits, then settled with SettleSteps, when
  // CanStepUnchecked(loaded): the model takes a byte only at 8 bits or fewer, and its count and
  // the bits loaded differ by whole bytes, so while more than 8 bits are loaded before a step
  // its byte is among them.
  static constexpr unsigned UncheckedSteps(unsigned loaded) { return loaded - Rule::kLowWater; }
  // HeldAfterSteps needs a model that has read something.
  bool CanStepUnchecked(unsigned loaded) const { return in.count >= loaded && held != 0; }
  // The model's byte before a step, when it holds 8 bits or fewer.
  template <class FrameEdge>
  void BeforeStep(bool zero_at_end, FrameEdge&& frame_edge) {
    static_assert(!Rule::kTakesAfterConsume);
    held += static_cast<unsigned>(held <= Rule::kLowWater) << 3;
    if (held > in.count) [[unlikely]]
      TakeByte(zero_at_end, frame_edge);
  }
  // The byte the model takes at this step is not loaded ahead: the next one in the buffer, or
  // the frame's (through frame_edge, which calls ByteFromFrame with what else the coder hands
  // the frame first). Past the end every byte comes through the frame, and is checked.
  template <class FrameEdge>
  void TakeByte(bool zero_at_end, FrameEdge&& frame_edge) {
    if (in.next != end) {
      in.Append(*in.next++);
      return;
    }
    const TInputEdge edge = frame_edge(in.next, zero_at_end);
    in.next = edge.next;
    end = edge.end;
    in.Append(edge.byte);
    if (in.next == end) [[unlikely]]
      CheckPastEnd();
  }
  // Out of line, the past-end path keeps the hot loop's registers: measured 3 % faster on
  // method 2 than reckoning the bits consumed at the call.
  [[gnu::noinline]] void CheckPastEnd() const { CheckConsumed(); }
  // 1..8 bits as one step: the model's byte first, if it takes one.
  template <class FrameEdge>
  unsigned Take(unsigned n, bool zero_at_end, FrameEdge&& frame_edge) {
    static_assert(Rule::kMaxTake <= 8);
    BeforeStep(zero_at_end, frame_edge);
    const unsigned v = in.Peek(n);
    in.Drop(n);
    held -= n;
    return v;
  }
  // After `steps` one-bit steps taken from in.bits by the caller without looking, as many as
  // UncheckedSteps allows.
  void SettleSteps(unsigned steps) {
    in.count -= steps;
    held = HeldAfterSteps(held, steps);
  }
};

namespace bit_reader_check {
// UncheckedSteps holds for the model: from every count it may have with `loaded` to 64 bits
// loaded, the bytes it takes over that many one-bit steps are all among the bits loaded.
constexpr bool UncheckedStepsStayWithinTheLoadedBits(unsigned loaded) {
  using TReader = TStreamReader<TTakeBeforeStep>;
  for (unsigned bits = loaded; bits <= 64; ++bits) {
    for (unsigned r = 1; r <= 16 && r <= bits; ++r) {
      if ((bits - r) % 8 != 0) continue;  // the bits loaded beyond the model's are whole bytes
      TZeroSource source;
      TByteReader<TTakeBeforeStep, TZeroSource> model(source);
      model.Take(0);
      model.Take(0);
      model.Take(r >= 8 ? 16 - r : 7);
      if (r < 8) model.Take(9 - r);
      unsigned left = bits;
      for (unsigned k = 0; k < TReader::UncheckedSteps(loaded); ++k) {
        model.Take(1);
        --left;
        if (model.Held() > left) return false;
      }
    }
  }
  return true;
}
static_assert(UncheckedStepsStayWithinTheLoadedBits(56) &&
              UncheckedStepsStayWithinTheLoadedBits(32));
}  // namespace bit_reader_check

}  // namespace bootleaf
