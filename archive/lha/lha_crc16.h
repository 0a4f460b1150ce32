// CRC-16/ARC (polynomial 0x8005, reflected, initial 0), which every LHA header and member carries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace bootleaf {

namespace lha_detail {
// Table k gives the CRC of a byte followed by k zero bytes, so that eight bytes are looked up at
// once rather than one after the other (members reach gigabytes; one table is the bottleneck).
constexpr std::array<std::array<uint16_t, 256>, 8> MakeCrc16Tables() {
  std::array<std::array<uint16_t, 256>, 8> tables{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xA001 : c >> 1;
    tables[0][i] = static_cast<uint16_t>(c);
  }
  for (std::size_t k = 1; k < 8; ++k)
    for (unsigned i = 0; i < 256; ++i) {
      const unsigned prev = tables[k - 1][i];
      tables[k][i] = static_cast<uint16_t>((prev >> 8) ^ tables[0][prev & 0xFF]);
    }
  return tables;
}
inline constexpr std::array<std::array<uint16_t, 256>, 8> kCrc16Tables = MakeCrc16Tables();
}  // namespace lha_detail

// The CRC of crc's bytes followed by size more bytes at data.
inline uint16_t UpdateCrc16(uint16_t crc, const uint8_t* data, std::size_t size) {
  const auto& t = lha_detail::kCrc16Tables;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const uint8_t* p = data + i;
    crc = static_cast<uint16_t>(t[7][(p[0] ^ crc) & 0xFF] ^ t[6][p[1] ^ (crc >> 8)] ^ t[5][p[2]] ^
                                t[4][p[3]] ^ t[3][p[4]] ^ t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]]);
  }
  for (; i < size; ++i) crc = static_cast<uint16_t>(t[0][(crc ^ data[i]) & 0xFF] ^ (crc >> 8));
  return crc;
}

}  // namespace bootleaf
