#include "archive/format.h"

#include "platform/ascii.h"
#include "platform/byte_order.h"

namespace bootleaf {
namespace {
int32_t GetS32(const uint8_t* p) { return static_cast<int32_t>(LoadLE32(p)); }
void PutS32(uint8_t* p, int32_t v) { StoreLE32(p, static_cast<uint32_t>(v)); }

// Where the fields of an entry header lie in its 25 bytes.
constexpr int kEntryNameLengthAt = 0;
constexpr int kEntryTimeAt = 2;
constexpr int kEntryDateAt = 4;
constexpr int kEntryAttributesAt = 6;
constexpr int kEntryExpandedSizeAt = 8;
constexpr int kEntryStoredSizeAt = 12;
constexpr int kEntryMethodAt = 16;
constexpr int kEntryChecksumAt = 17;
constexpr int kEntryLockFlagAt = 21;
static_assert(kEntryLockFlagAt + 4 == kEntryHeaderSize);
}  // namespace

std::optional<uint8_t> MethodFromName(const std::string& text) {
  const std::string id = AsciiUpper(text);
  for (uint8_t i = 0; i < kMethodIds.size(); ++i)
    if (i != kMethodCustom && (id == kMethodIds[i] || id == std::to_string(i))) return i;
  return std::nullopt;
}

std::string FormatDosDateTime(uint16_t date, uint16_t time) {
  // Digits by hand: a printf would bring a whole formatter into the installer stub. Every
  // field fits its width (the year is 1980..2107, the others below 100).
  std::string text;
  const auto digits = [&text](unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      unsigned d = value;
      for (int k = 0; k < i; ++k) d /= 10;
      text += static_cast<char>('0' + d % 10);
    }
  };
  digits(1980u + (date >> 9), 4);
  text += '-';
  digits((date >> 5) & 15u, 2);
  text += '-';
  digits(date & 31u, 2);
  text += ' ';
  digits(time >> 11, 2);
  text += ':';
  digits((time >> 5) & 63u, 2);
  text += ':';
  digits((time & 31u) * 2, 2);
  return text;
}

int32_t ArchiveHeader::TotalExpandedSize() const { return GetS32(bytes.data() + kHeaderTotalAt); }
int32_t ArchiveHeader::LockMarker() const { return GetS32(bytes.data() + kHeaderLockAt); }

void EntryHeader::Encode(uint8_t (&out)[kEntryHeaderSize]) const {
  StoreLE16(out + kEntryNameLengthAt, name_length);
  StoreLE16(out + kEntryTimeAt, file_time);
  StoreLE16(out + kEntryDateAt, file_date);
  StoreLE16(out + kEntryAttributesAt, attributes);
  PutS32(out + kEntryExpandedSizeAt, expanded_size);
  PutS32(out + kEntryStoredSizeAt, stored_size);
  out[kEntryMethodAt] = method;
  PutS32(out + kEntryChecksumAt, checksum);
  PutS32(out + kEntryLockFlagAt, lock_flag);
}

EntryHeader EntryHeader::Decode(const uint8_t (&in)[kEntryHeaderSize]) {
  EntryHeader h;
  h.name_length = LoadLE16(in + kEntryNameLengthAt);
  h.file_time = LoadLE16(in + kEntryTimeAt);
  h.file_date = LoadLE16(in + kEntryDateAt);
  h.attributes = LoadLE16(in + kEntryAttributesAt);
  h.expanded_size = GetS32(in + kEntryExpandedSizeAt);
  h.stored_size = GetS32(in + kEntryStoredSizeAt);
  h.method = in[kEntryMethodAt];
  h.checksum = GetS32(in + kEntryChecksumAt);
  h.lock_flag = GetS32(in + kEntryLockFlagAt);
  return h;
}

}  // namespace bootleaf
