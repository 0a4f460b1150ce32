// The archive container: a 21-byte archive header, then entries of a 25-byte header, the name
// and the stored data. All numbers little-endian.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace bootleaf {

class TStream;

// Method numbers, bound by position to the identifiers below.
enum : uint8_t {
  kMethodStored = 0,
  kMethodRunLength = 1,
  kMethodLZH = 2,
  kMethodCustom = 3,
  kMethodLZH5 = 4,
};
inline constexpr std::array<const char*, 5> kMethodIds = {"NON", "RLE", "LZH", "CUS", "LH5"};

inline constexpr int kArchiveHeaderSize = 21;
inline constexpr int kEntryHeaderSize = 25;
inline constexpr uint8_t kArchiveTypeMulti = 1;  // "caMulti"
inline constexpr int kMaxNameLength = 255;

struct ArchiveHeader {
  std::array<uint8_t, kArchiveHeaderSize> bytes{};

  std::string MethodId() const { return std::string(bytes.begin() + 5, bytes.begin() + 8); }
  int32_t TotalExpandedSize() const;
  uint8_t ArchiveType() const { return bytes[12]; }
  int32_t LockMarker() const;
};

struct EntryHeader {
  uint16_t name_length = 0;
  uint16_t file_time = 0;
  uint16_t file_date = 0;
  uint16_t attributes = 0;
  int32_t expanded_size = 0;
  int32_t stored_size = 0;
  uint8_t method = 0;
  int32_t checksum = 0;
  int32_t lock_flag = 0;

  uint32_t DosDateTime() const { return uint32_t{file_date} << 16 | file_time; }
  bool Locked() const { return lock_flag > 0; }

  void Encode(uint8_t (&out)[kEntryHeaderSize]) const;
  static EntryHeader Decode(const uint8_t (&in)[kEntryHeaderSize]);
};

}  // namespace bootleaf
