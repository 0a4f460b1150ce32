/*
 * Turns the container's headers into fields and back, and checks what an archive claims before the
 * values are used. Reading follows the stream: ReadArchiveHeader first, then for an entry
 * ReadEntryHeader and, with the header it decoded, ReadEntryName. CheckStoredName is a separate
 * call that ReadEntryName does not make. An entry cut short gives false, while values out of range
 * raise an exception. No state is kept between calls except the stream's position.
 */
#include "archive/format.h"

#include <cstring>

#include "archive/exceptions.h"
#include "platform/ascii.h"
#include "platform/byte_order.h"
#include "platform/stream.h"

namespace bootleaf {
namespace {
constexpr uint8_t kMark[5] = {'V', 'E', 'L', 'K', 0x1A};

int32_t GetS32(const uint8_t* p) { return static_cast<int32_t>(LoadLE32(p)); }
void PutS32(uint8_t* p, int32_t v) { StoreLE32(p, static_cast<uint32_t>(v)); }

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool HasParentComponent(const std::string& name) {
  std::size_t start = 0;
  // With <=, a name ending in a separator gets one last pass over an empty component; compare
  // accepts a start equal to size() but throws beyond it. For "a/.." start is 0, then 2, where the
  // two characters match.
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && !IsSeparator(name[end])) ++end;
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

// Where the fields of an entry header lie in its 25 bytes.
constexpr int kEntryNameLengthAt = 0;
constexpr int kEntryTimeAt = 2;
constexpr int kEntryDateAt = 4;
constexpr int kEntryAttributesAt = 6;
constexpr int kEntryExpandedSizeAt = 8;
constexpr int kEntryStoredSizeAt = 12;
// This single byte puts the checksum at the odd offset 17, so a plain struct laid over the bytes
// would not match because of padding.
constexpr int kEntryMethodAt = 16;
constexpr int kEntryChecksumAt = 17;
constexpr int kEntryLockFlagAt = 21;
static_assert(kEntryLockFlagAt + 4 == kEntryHeaderSize);
}  // namespace

std::optional<uint8_t> MethodFromName(const std::string& text) {
  const std::string id = AsciiUpper(text);
  // "lh5" and "4" both give 4. Numbers must match exactly, so "04" gives nothing.
  for (uint8_t i = 0; i < kMethodIds.size(); ++i)
    if (i != kMethodCustom && (id == kMethodIds[i] || id == std::to_string(i))) return i;
  return std::nullopt;
}

std::string FormatDosDateTime(uint16_t date, uint16_t time) {
  // Digits by hand: a printf would bring a whole formatter into the installer stub. Every
  // field fits its width (the year is 1980..2107, the others below 100).
  std::string text;
  // Emits the highest digit first by dividing by 10 i times: 7 in width 2 gives 0, then 7.
  const auto digits = [&text](unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
      unsigned d = value;
      for (int k = 0; k < i; ++k) d /= 10;
      text += static_cast<char>('0' + d % 10);
    }
  };
  // The date packs year, month and day into 7, 4 and 5 bits: 0x5921 gives 44, 9 and 1, so
  // "2024-09-01". Values are not range-checked; a zero date prints as "1980-00-00".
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
  // Seconds are stored halved to fit 5 bits: 29 prints as "58".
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

// Must mirror Encode field for field. Values are taken as they come; ReadEntryName judges the
// sizes and the name length.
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

uint8_t RecognizeMethod(const std::string& method_id, const TRecognizeEvent& on_recognize) {
  // The table is searched first, so a handler is not asked about an identifier listed there.
  for (uint8_t i = 0; i < kMethodIds.size(); ++i)
    if (method_id == kMethodIds[i]) return i;
  bool recognized = false;
  if (on_recognize) on_recognize(method_id, recognized);
  if (recognized) return kMethodCustom;
  throw EUnrecognizedCompressionMethod(method_id);
}

ArchiveHeader InitArchiveHeader(const std::string& method_id, uint8_t archive_type,
                                int32_t total_expanded_size, int32_t key) {
  ArchiveHeader header;
  std::memcpy(header.bytes.data(), kMark, sizeof kMark);
  // A short identifier is padded with zero bytes, which MethodId() later returns as part of its
  // three characters.
  for (std::size_t i = 0; i < 3; ++i)
    header.bytes[kHeaderMethodIdAt + i] =
        i < method_id.size() ? static_cast<uint8_t>(method_id[i]) : 0;
  StoreLE32(header.bytes.data() + kHeaderTotalAt, static_cast<uint32_t>(total_expanded_size));
  header.bytes[kHeaderTypeAt] = archive_type;
  // Setting the lowest byte is enough: the others are zero from initialisation, so LockMarker()
  // reads 2.
  if (key > 0) header.bytes[kHeaderLockAt] = kLockFlagKeyed;
  return header;
}

ArchiveHeader ReadArchiveHeader(TStream& source, std::string& method_id,
                                const TRecognizeEvent& on_recognize, int32_t key) {
  method_id.resize(3);
  const int64_t left = source.Size() - source.Position();
  // Tested before reading, so the position stays put. The key matters only here; a header that is
  // read keeps its own marker.
  if (left < kArchiveHeaderSize) return InitArchiveHeader(method_id, kArchiveTypeMulti, 0, key);

  ArchiveHeader header;
  source.ReadBuffer(header.bytes.data(), kArchiveHeaderSize);
  if (std::memcmp(header.bytes.data(), kMark, sizeof kMark) != 0) throw EInvalidHeader();
  if (header.ArchiveType() != kArchiveTypeMulti) throw EInvalidHeaderArchiveType();
  // Assigned before the check, so the caller still has the identifier if RecognizeMethod throws.
  method_id = header.MethodId();
  RecognizeMethod(method_id, on_recognize);  // only rejects identifiers nobody knows
  return header;
}

bool ReadEntryHeader(TStream& source, EntryHeader& header) {
  uint8_t raw[kEntryHeaderSize];
  std::size_t got = 0;
  // Read may deliver fewer bytes than asked, so the loop runs until all 25 are in or it returns 0.
  // The caller's header is untouched on false.
  while (got < sizeof raw) {
    const std::size_t n = source.Read(raw + got, sizeof raw - got);
    if (n == 0) return false;
    got += n;
  }
  header = EntryHeader::Decode(raw);
  return true;
}

bool ReadEntryName(TStream& source, const EntryHeader& header, std::string& name) {
  if (header.name_length > kMaxNameLength) throw EInvalidEntryHeader(header.name_length);
  using TSize = EInvalidEntryHeader::TSize;
  if (header.expanded_size < 0) throw EInvalidEntryHeader(TSize::Expanded, header.expanded_size);
  if (header.stored_size < 0) throw EInvalidEntryHeader(TSize::Stored, header.stored_size);
  name.resize(header.name_length);
  std::size_t got = 0;
  while (got < name.size()) {
    const std::size_t n = source.Read(name.data() + got, name.size() - got);
    if (n == 0) return false;
    got += n;
  }
  return true;
}

void CheckStoredName(const std::string& name, bool allow_rooted) {
  if (name.find('\0') != std::string::npos) throw ENulInEntryName(name);
  // A colon at any position counts, not just after a drive letter.
  const bool has_drive = name.find(':') != std::string::npos;
  if (has_drive || HasParentComponent(name)) throw EUnsafeEntryName(name);
  const bool rooted = !name.empty() && IsSeparator(name[0]);
  if (rooted && !(allow_rooted && name[0] == '\\')) throw EUnsafeEntryName(name);
}

}  // namespace bootleaf
