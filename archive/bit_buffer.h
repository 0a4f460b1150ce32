// The bit buffer both LZ decoders read their streams through: bits taken most significant
// first from each byte, bytes in stream order, held left-aligned in one machine word and
// reloaded in whole bytes straight from the frame's input buffer.
//
// The buffer only holds bits ahead. When a stream's own reader would take each byte from the
// frame (which decides when the frame refills and reports progress) is TStreamReader's business
// (archive/bit_reader.h): it reloads only while the bytes are fetched already, and asks the
// frame for the rest one at a time.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace bootleaf {

// Eight bytes as one number, the first byte in the top bits.
inline uint64_t LoadBigEndian64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// The next bit is bit 63; `count` bits are valid. The bits below them are 0 or the stream's own
// next bits (a reload takes part of one more byte), so OR-ing in a reload of the same bytes is
// harmless.
struct TBitBuffer {
  uint64_t bits = 0;
  unsigned count = 0;
  const uint8_t* next = nullptr;  // next byte to load

  // Needs 8 bytes at next; leaves 56..63 bits, whole bytes taken.
  void Reload() {
    bits |= LoadBigEndian64(next) >> count;
    next += (63 - count) >> 3;
    count |= 56;
  }
  // One byte from elsewhere (the frame, or 0 past the end) below the valid bits; count <= 56.
  // What a reload left below them is cleared first: the byte given may differ from it.
  void Append(unsigned byte) {
    bits = (bits & ~(~uint64_t{0} >> count)) | static_cast<uint64_t>(byte) << (56 - count);
    count += 8;
  }
  unsigned Peek(unsigned n) const { return static_cast<unsigned>(bits >> (64 - n)); }  // 1..32
  void Drop(unsigned n) {
    bits <<= n;
    count -= n;
  }
};

}  // namespace bootleaf
