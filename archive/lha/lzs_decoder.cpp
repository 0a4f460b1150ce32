// -lzs-: LZSS over a 2 KiB ring as one bit stream, highest bit of each byte first. A set flag
// bit is followed by an 8-bit literal, a clear one by an 11-bit ring position and a 4-bit
// length less 2, so 2..17 bytes. Positions are absolute in the ring; the encoder starts
// writing at 2048 - 17 into a ring of spaces, so the ring here starts as that one does.

#include <array>

#include "archive/lha/larc_coders.h"

namespace bootleaf {
namespace {

constexpr int kRingSize = 2048;
constexpr int kRingMask = kRingSize - 1;
constexpr int kMinMatch = 2;
constexpr int kMaxMatch = 17;  // the 4-bit length field + kMinMatch
constexpr int kStartPosition = kRingSize - kMaxMatch;

// Bits from the frame, highest first. Holds at most 7 bits beyond a request, so the bits
// consumed are the frame's bits taken less the ones held.
class TBitReader {
 public:
  explicit TBitReader(TFrame& frame) : frame_(frame) {}
  // False when the stored data end before count bits (1..16); a stop then ends the member too.
  bool Take(int count, unsigned& value) {
    while (held_ < count) {
      const uint8_t b = frame_.ReadInputByte();
      if (frame_.EndOfInput()) {
        frame_.CheckConsumed(frame_.BitsTaken() - held_);
        return false;
      }
      bits_ = (bits_ << 8) | b;
      held_ += 8;
    }
    held_ -= count;
    value = (bits_ >> held_) & ((1u << count) - 1);
    return true;
  }
  int Held() const { return held_; }

 private:
  TFrame& frame_;
  uint32_t bits_ = 0;
  int held_ = 0;
};

}  // namespace

void ExpandLZS(TFrame& frame, int64_t expected_size) {
  std::array<uint8_t, kRingSize> ring;
  ring.fill(' ');
  int position = kStartPosition;
  int64_t left = expected_size;
  TBitReader in(frame);
  const auto put = [&](uint8_t b) {
    frame.WriteOutputByte(b);
    ring[static_cast<std::size_t>(position)] = b;
    position = (position + 1) & kRingMask;
    --left;
  };
  while (left > 0) {
    unsigned literal, value;
    if (!in.Take(1, literal)) return;
    if (literal != 0) {
      if (!in.Take(8, value)) return;
      put(static_cast<uint8_t>(value));
      continue;
    }
    unsigned length_code;
    if (!in.Take(11, value) || !in.Take(4, length_code)) return;
    int from = static_cast<int>(value);
    // The size ends the member, also inside a reference.
    int length = static_cast<int>(length_code) + kMinMatch;
    if (length > left) length = static_cast<int>(left);
    // Byte by byte: a reference may overlap the bytes it makes.
    for (; length > 0; --length, from = (from + 1) & kRingMask)
      put(ring[static_cast<std::size_t>(from)]);
  }
  frame.CheckFinished(frame.BitsTaken() - in.Held());
}

}  // namespace bootleaf
