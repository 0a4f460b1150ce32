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

// As CommonLength, and also whether a's byte is the smaller where they differ (a_less is left
// as it was at limit). The order comes from the words already loaded, read as big-endian
// numbers, rather than from the two bytes loaded again: a tree walk waits for it at every step.
inline unsigned CommonLengthOrdered(const uint8_t* a, const uint8_t* b, unsigned from,
                                    unsigned limit, bool& a_less) {
  unsigned k = from;
  while (k + 8 <= limit) {
    uint64_t x;
    uint64_t y;
    std::memcpy(&x, a + k, 8);
    std::memcpy(&y, b + k, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        a_less = __builtin_bswap64(x) < __builtin_bswap64(y);
        return k + static_cast<unsigned>(std::countr_zero(x ^ y)) / 8;
      } else {
        a_less = x < y;
        return k + static_cast<unsigned>(std::countl_zero(x ^ y)) / 8;
      }
    }
    k += 8;
  }
  while (k < limit && a[k] == b[k]) ++k;
  if (k < limit) a_less = a[k] < b[k];
  return k;
}

}  // namespace bootleaf
