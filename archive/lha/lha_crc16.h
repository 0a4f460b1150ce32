// CRC-16/ARC (polynomial 0x8005, reflected, initial 0), which every LHA header and member carries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace bootleaf {

namespace lha_detail {
constexpr std::array<uint16_t, 256> MakeCrc16Table() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
    table[i] = static_cast<uint16_t>(c);
  }
  return table;
}
inline constexpr std::array<uint16_t, 256> kCrc16Table = MakeCrc16Table();
}  // namespace lha_detail

// The CRC of crc's bytes followed by size more bytes at data.
inline uint16_t UpdateCrc16(uint16_t crc, const uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i)
    crc = static_cast<uint16_t>(lha_detail::kCrc16Table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8));
  return crc;
}

}  // namespace bootleaf
