// The byte compare both match finders run in their inner loops, eight bytes a step.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace bootleaf {

// The first k in [from, limit) where a[k] and b[k] differ, or limit. Reads nothing at or past
// limit, so a caller's bounds stay what they were for a byte-by-byte loop.
inline unsigned CommonLength(const uint8_t* a, const uint8_t* b, unsigned from, unsigned limit) {
  unsigned k = from;
  while (k + 8 <= limit) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a + k, 8);
    std::memcpy(&y, b + k, 8);
    if (x != y) {
      const unsigned bit = std::endian::native == std::endian::little
                               ? static_cast<unsigned>(std::countr_zero(x ^ y))
                               : static_cast<unsigned>(std::countl_zero(x ^ y));
      return k + bit / 8;
    }
    k += 8;
  }
  while (k < limit && a[k] == b[k]) ++k;
  return k;
}

}  // namespace bootleaf
