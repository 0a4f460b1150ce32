#include "archive/lha/lha_header.h"

#include <array>
#include <vector>

#include "archive/lha/lha_crc16.h"
#include "platform/byte_order.h"

namespace bootleaf {
namespace {

constexpr std::size_t kCommonPrefix = 21;  // up to and with the level byte, in every level
constexpr std::size_t kLevel1Base = 27;    // level 1 without its name
constexpr std::size_t kLevel2Base = 26;
constexpr std::size_t kLevel3Base = 32;
// Level 3 stores a 32-bit header length; no archiver writes more than a few hundred bytes, and
// 64 KiB is what the 16-bit length of level 2 allows.
constexpr uint32_t kLevel3MaxHeader = 65536;
// Level 1 chains its extended headers outside the base header, bounded only by the skip size;
// real ones add a few hundred bytes.
constexpr uint64_t kLevel1MaxExtended = 65536;
// OS ids whose archivers wrote a level-2 length 2 bytes short (OS-9/68k LHA 2.01).
constexpr uint8_t kOs9_68k = 'K';

std::size_t ReadUpTo(TStream& source, uint8_t* buffer, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const std::size_t n = source.Read(buffer + done, count - done);
    if (n == 0) break;
    done += n;
  }
  return done;
}

void ReadExactly(TStream& source, uint8_t* buffer, std::size_t count) {
  if (ReadUpTo(source, buffer, count) != count) throw ELhaBadHeader(TLhaHeaderFault::CutShort);
}

uint64_t LoadLE64(const uint8_t* p) {
  return uint64_t{LoadLE32(p)} | uint64_t{LoadLE32(p + 4)} << 32;
}

void CheckSize(uint64_t size) {
  if (size > kLhaMaxSize) throw ELhaBadHeader(TLhaHeaderFault::AbsurdSize);
}

std::u16string Utf16(const uint8_t* p, std::size_t size) {
  if (size % 2 != 0) throw ELhaBadHeader(TLhaHeaderFault::OddUtf16);
  std::u16string text;
  for (std::size_t i = 0; i < size; i += 2) text.push_back(static_cast<char16_t>(LoadLE16(p + i)));
  return text;
}

// What one extended header says, into header. data holds its bytes between the type and the
// next size. True for the 0x00 header, whose first two bytes are the header's CRC.
bool TakeExtended(uint8_t type, const uint8_t* data, std::size_t size, TLhaHeader& header) {
  const auto need = [&](std::size_t bytes) {
    if (size < bytes) throw ELhaBadHeader(TLhaHeaderFault::BadExtendedField);
  };
  switch (type) {
    case 0x00:
      need(2);
      return true;
    case 0x01:
      header.name.assign(reinterpret_cast<const char*>(data), size);
      break;
    case 0x02:
      header.directory.assign(reinterpret_cast<const char*>(data), size);
      break;
    case 0x40:
      need(2);
      header.dos_attributes = LoadLE16(data);
      break;
    case 0x41:
      need(24);  // creation, last write and last access times, in that order
      header.windows_mtime = LoadLE64(data + 8);
      break;
    case 0x42:
      if (size != 16) throw ELhaBadHeader(TLhaHeaderFault::AbsurdSize);
      header.packed_size = LoadLE64(data);
      header.original_size = LoadLE64(data + 8);
      header.sizes_64 = true;
      CheckSize(header.packed_size);
      CheckSize(header.original_size);
      break;
    case 0x44:
      header.utf16_name = Utf16(data, size);
      break;
    case 0x45:
      header.utf16_directory = Utf16(data, size);
      break;
    case 0x46:
      need(4);
      header.codepage = LoadLE32(data);
      break;
    case 0x50:
      need(2);
      header.unix_mode = LoadLE16(data);
      break;
    case 0x51:
      need(4);
      header.gid = LoadLE16(data);
      header.uid = LoadLE16(data + 2);
      break;
    case 0x54:
      need(4);
      header.unix_time = static_cast<int64_t>(LoadLE32(data));
      header.unix_time_extended = true;
      break;
    default:
      break;  // comments, user and group names, Mac and OS/2 data: nothing a reader needs
  }
  return false;
}

// Walks the extended headers held in bytes[first, end), the first one's size stored at
// bytes[first - field]. Each is a type byte, its data and the next one's size (field bytes).
// Returns false when a size reaches past end. crc_at receives where the 0x00 header keeps the
// header's CRC, 0 when there is none.
bool WalkInside(const std::vector<uint8_t>& bytes, std::size_t first, std::size_t end,
                std::size_t field, TLhaHeader& header, std::size_t& crc_at) {
  const auto size_at = [&](std::size_t at) -> uint64_t {
    return field == 2 ? LoadLE16(&bytes[at]) : LoadLE32(&bytes[at]);
  };
  uint64_t size = size_at(first - field);
  std::size_t at = first;
  while (size != 0) {
    if (size < 1 + field) throw ELhaBadHeader(TLhaHeaderFault::BadExtendedField);
    if (size > end - at) return false;
    const auto n = static_cast<std::size_t>(size);
    const std::size_t data_size = n - 1 - field;
    if (TakeExtended(bytes[at], &bytes[at + 1], data_size, header)) crc_at = at + 1;
    size = size_at(at + n - field);
    at += n;
  }
  return true;
}

void ReadLevel0Or1(TStream& source, std::vector<uint8_t>& bytes, TLhaHeader& header) {
  const std::size_t total = 2 + std::size_t{bytes[0]};
  const std::size_t minimum = header.level == 0 ? 22 : kLevel1Base;
  if (total < minimum) throw ELhaBadHeader(TLhaHeaderFault::TooShort);
  bytes.resize(total);
  ReadExactly(source, &bytes[kCommonPrefix], total - kCommonPrefix);
  uint8_t sum = 0;
  for (std::size_t i = 2; i < total; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  if (sum != bytes[1]) throw ELhaBadHeader(TLhaHeaderFault::BadSum);

  const std::size_t name_size = bytes[21];
  if (name_size > total - minimum) throw ELhaBadHeader(TLhaHeaderFault::TooShort);
  std::string name(reinterpret_cast<const char*>(&bytes[22]), name_size);
  if (const auto nul = name.find('\0'); nul != std::string::npos) {
    name.resize(nul);
    header.name_has_nul = true;
  }
  header.name = name;
  header.dos_date_time = LoadLE32(&bytes[15]);
  const std::size_t after_name = 22 + name_size;
  header.header_size = static_cast<int64_t>(total);

  if (header.level == 0) {
    header.packed_size = LoadLE32(&bytes[7]);
    if (total >= after_name + 2) header.crc = LoadLE16(&bytes[after_name]);
    // The extension some archivers put behind the CRC: an OS id, and for Unix ('U') a minor
    // version, the modification time, the mode, uid and gid.
    if (total <= after_name + 2) return;
    const uint8_t* area = &bytes[after_name + 2];
    const std::size_t extra = total - after_name - 2;
    header.os_id = area[0];
    if (extra >= 12 && area[0] == 'U') {
      header.unix_time = static_cast<int64_t>(LoadLE32(area + 2));
      header.unix_time_extended = true;
      header.unix_mode = LoadLE16(area + 6);
      header.uid = LoadLE16(area + 8);
      header.gid = LoadLE16(area + 10);
    }
    return;
  }

  header.crc = LoadLE16(&bytes[after_name]);
  header.os_id = bytes[after_name + 2];
  const uint64_t skip = LoadLE32(&bytes[7]);
  uint64_t extended = 0;
  uint16_t next = LoadLE16(&bytes[total - 2]);
  std::vector<uint8_t> ext;
  while (next != 0) {
    if (next < 3) throw ELhaBadHeader(TLhaHeaderFault::BadExtendedField);
    extended += next;
    // The skip size counts the extended headers and the data: more is a lie (CVE-2017-5601).
    if (extended > skip || extended > kLevel1MaxExtended)
      throw ELhaBadHeader(TLhaHeaderFault::ExtendedTooLarge);
    ext.resize(next);
    ReadExactly(source, ext.data(), next);
    (void)TakeExtended(ext[0], &ext[1], next - 3u, header);  // level 1 has no header CRC
    next = LoadLE16(&ext[next - 2u]);
  }
  header.header_size += static_cast<int64_t>(extended);
  // A 0x42 header replaces the 32-bit sizes; else the skip size covers extended headers and data.
  if (!header.sizes_64) header.packed_size = skip - extended;
}

}  // namespace

const char* LhaHeaderFaultText(TLhaHeaderFault fault) {
  static constexpr std::array<const char*, 14> kTexts = {
      "the archive ends inside a header",
      "no method in the header",
      "an unknown header level",
      "the header is too short for its fields",
      "the header sum does not match",
      "the header CRC does not match",
      "an extended header reaches past its header",
      "the extended headers are larger than the member",
      "a level-3 header must be 32 bytes to 64 KiB long",
      "a level-3 header must have word size 4",
      "a size beyond any file",
      "a UTF-16 name of an odd length",
      "an extended header too short for its field",
      "the header length does not hold its extended headers",
  };
  return kTexts[static_cast<std::size_t>(fault)];
}

bool LooksLikeLhaHeader(const uint8_t* p, std::size_t available) {
  if (available < kCommonPrefix) return false;
  if (p[2] != '-' || p[6] != '-' || p[20] > 3) return false;
  for (int i = 3; i < 6; ++i) {
    const uint8_t c = p[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

bool ReadLhaHeader(TStream& source, TLhaHeader& header) {
  header = TLhaHeader{};
  header.header_start = source.Position();
  std::vector<uint8_t> bytes(kCommonPrefix);
  const std::size_t got = ReadUpTo(source, bytes.data(), 1);
  if (got == 0 || bytes[0] == 0) return false;
  ReadExactly(source, &bytes[1], kCommonPrefix - 1);
  if (!LooksLikeLhaHeader(bytes.data(), bytes.size())) {
    if (bytes[20] > 3 && bytes[2] == '-' && bytes[6] == '-')
      throw ELhaBadHeader(TLhaHeaderFault::BadLevel);
    throw ELhaBadHeader(TLhaHeaderFault::BadMethod);
  }
  header.level = bytes[20];
  header.method.assign(reinterpret_cast<const char*>(&bytes[2]), 5);
  header.packed_size = LoadLE32(&bytes[7]);
  header.original_size = LoadLE32(&bytes[11]);
  header.attributes = bytes[19];

  if (header.level <= 1) {
    if (header.level == 1) header.packed_size = 0;  // from the skip size, after the extensions
    ReadLevel0Or1(source, bytes, header);
    return true;
  }

  const std::size_t field = header.level == 2 ? 2 : 4;
  const std::size_t base = header.level == 2 ? kLevel2Base : kLevel3Base;
  std::size_t total;
  bytes.resize(base);
  ReadExactly(source, &bytes[kCommonPrefix], base - kCommonPrefix);
  if (header.level == 2) {
    total = LoadLE16(&bytes[0]);
    if (total < base) throw ELhaBadHeader(TLhaHeaderFault::TooShort);
  } else {
    if (LoadLE16(&bytes[0]) != 4) throw ELhaBadHeader(TLhaHeaderFault::BadWordSize);
    const uint32_t size = LoadLE32(&bytes[24]);
    // Below 32 the length would underflow what is left of the header (CVE-2016-2347).
    if (size < base || size > kLevel3MaxHeader) throw ELhaBadHeader(TLhaHeaderFault::Level3Size);
    total = size;
  }
  bytes.resize(total);
  ReadExactly(source, &bytes[base], total - base);
  header.unix_time = static_cast<int64_t>(LoadLE32(&bytes[15]));
  header.crc = LoadLE16(&bytes[21]);
  header.os_id = bytes[23];

  std::size_t crc_at = 0;
  TLhaHeader walked = header;
  if (!WalkInside(bytes, base, total, field, walked, crc_at)) {
    // OS-9/68k's LHA wrote the level-2 length 2 bytes short of its extended headers.
    if (header.level != 2 || header.os_id != kOs9_68k)
      throw ELhaBadHeader(TLhaHeaderFault::ExtendedOverrun);
    total += 2;
    bytes.resize(total);
    ReadExactly(source, &bytes[total - 2], 2);
    walked = header;
    crc_at = 0;
    if (!WalkInside(bytes, base, total, field, walked, crc_at))
      throw ELhaBadHeader(TLhaHeaderFault::ExtendedOverrun);
  }
  header = walked;
  if (crc_at != 0) {
    const uint16_t stored = LoadLE16(&bytes[crc_at]);
    bytes[crc_at] = bytes[crc_at + 1] = 0;
    if (UpdateCrc16(0, bytes.data(), bytes.size()) != stored)
      throw ELhaBadHeader(TLhaHeaderFault::BadCrc);
  }
  header.header_size = static_cast<int64_t>(total);
  return true;
}

}  // namespace bootleaf
