// -lz5-: LZSS over a 4 KiB ring. A flag byte governs the next eight codes, lowest bit first: a
// set bit is a literal byte, a clear one a reference of two bytes, the 12-bit ring position
// (low byte, then the high nibble) and the length less 3 in the low nibble, so 3..18 bytes.
// Positions are absolute in the ring, and the encoder starts writing at 4096 - 18 into a ring it
// has filled with runs its first codes may refer to, so the ring here starts as that one does.

#include <array>
#include <cstring>

#include "archive/lha/larc_coders.h"

namespace bootleaf {
namespace {

constexpr int kRingSize = 4096;
constexpr int kRingMask = kRingSize - 1;
constexpr int kMinMatch = 3;
constexpr int kMaxMatch = 18;  // the 4-bit length field + kMinMatch - 1
constexpr int kStartPosition = kRingSize - kMaxMatch;

using TRing = std::array<uint8_t, kRingSize>;

// 13 copies of each byte value, every value rising, every value falling, 128 zeros, then
// spaces up to the last 18 bytes, which are zero again: 13 * 256 + 256 + 256 + 128 + 110 + 18.
void FillRing(TRing& ring) {
  uint8_t* p = ring.data();
  for (int value = 0; value < 256; ++value, p += 13) std::memset(p, value, 13);
  for (int value = 0; value < 256; ++value) *p++ = static_cast<uint8_t>(value);
  for (int value = 255; value >= 0; --value) *p++ = static_cast<uint8_t>(value);
  std::memset(p, 0, 128);
  p += 128;
  std::memset(p, ' ', 110);
  p += 110;
  std::memset(p, 0, kMaxMatch);
}

}  // namespace

void ExpandLZ5(TFrame& frame, int64_t expected_size) {
  TRing ring;
  FillRing(ring);
  int position = kStartPosition;
  int64_t left = expected_size;
  unsigned flags = 0;  // the flag byte's bits not yet used, above a marker bit
  const auto put = [&](uint8_t b) {
    frame.WriteOutputByte(b);
    ring[static_cast<std::size_t>(position)] = b;
    position = (position + 1) & kRingMask;
    --left;
  };
  // A byte past the end of the stored data is damage; after a stop it ends the member quietly.
  const auto take = [&](uint8_t& b) {
    b = frame.ReadInputByte();
    if (!frame.EndOfInput()) return true;
    frame.CheckConsumed(frame.BitsTaken());
    return false;
  };
  while (left > 0) {
    if (flags <= 1) {
      uint8_t f;
      if (!take(f)) return;
      flags = 0x100u | f;
    }
    const bool literal = (flags & 1) != 0;
    flags >>= 1;
    uint8_t low, high;
    if (!take(low)) return;
    if (literal) {
      put(low);
      continue;
    }
    if (!take(high)) return;
    int from = low | ((high & 0xF0) << 4);
    int length = (high & 0x0F) + kMinMatch;
    // The size ends the member, also inside a reference.
    if (length > left) length = static_cast<int>(left);
    // Byte by byte: a reference may overlap the bytes it makes.
    for (; length > 0; --length, from = (from + 1) & kRingMask)
      put(ring[static_cast<std::size_t>(from)]);
  }
  frame.CheckFinished(frame.BitsTaken(), 0);
}

}  // namespace bootleaf
