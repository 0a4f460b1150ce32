// The member headers of LHA archives (.lzh, .lha, .lzs): levels 0 to 3 and their extended
// headers, read strictly. A header that fails a check is damage and raises ELhaBadHeader; only a
// zero byte (or the end of the file) where a header would begin ends the archive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/exceptions.h"
#include "platform/stream.h"

namespace bootleaf {

// Every check a header can fail, each with its one fixed message (LhaHeaderFaultText).
enum class TLhaHeaderFault : uint8_t {
  CutShort,          // the file ends inside the header
  BadMethod,         // the five method bytes are not "-xxx-"
  BadLevel,          // a level other than 0 to 3
  TooShort,          // the header length leaves no room for its fixed fields
  BadSum,            // the level-0/1 8-bit sum differs
  BadCrc,            // the level-2/3 header CRC differs
  ExtendedOverrun,   // an extended header reaches past its header
  ExtendedTooLarge,  // level 1: the extended headers are larger than the skip size
  Level3Size,        // level 3: a header of less than 32 bytes or more than 64 KiB
  BadWordSize,       // level 3: the word size is not 4
  AbsurdSize,        // a size beyond 2^62, or a 64-bit size field of the wrong length
  OddUtf16,          // a UTF-16 name of an odd number of bytes
  BadExtendedField,  // a known extended header of the wrong length
  Level2Size,        // level 2: a header length too small for its extended headers
};

const char* LhaHeaderFaultText(TLhaHeaderFault fault);

class ELhaBadHeader : public Exception {
 public:
  explicit ELhaBadHeader(TLhaHeaderFault fault)
      : Exception(std::string("damaged LHA header: ") + LhaHeaderFaultText(fault)), fault_(fault) {}
  TLhaHeaderFault Fault() const { return fault_; }

 private:
  TLhaHeaderFault fault_;
};

// Sizes above this are no file (the 64-bit extended header allows more than any disk holds).
inline constexpr uint64_t kLhaMaxSize = uint64_t{1} << 62;

// One member header as read, the fields in their stored form; names are decoded elsewhere.
struct TLhaHeader {
  int level = 0;
  std::string method;  // the five bytes, "-lh5-"
  uint64_t packed_size = 0;
  uint64_t original_size = 0;
  bool sizes_64 = false;        // from the 0x42 header
  uint8_t os_id = 0;            // 0 for level 0 without a 'U' area
  std::optional<uint16_t> crc;  // of the member's data; level 0 headers of old archivers lack it
  uint8_t attributes = 0;       // the base header's attribute byte (DOS bits at levels 0 and 1)

  std::string name;           // level 0/1 name field or the 0x01 header; separators as stored
  std::string directory;      // 0x02: 0xFF separators
  bool name_has_nul = false;  // level 0/1: what follows a NUL (a MorphOS comment) was cut
  std::optional<std::u16string> utf16_name;       // 0x44
  std::optional<std::u16string> utf16_directory;  // 0x45 (0xFFFF or '\' separators)
  std::optional<uint32_t> codepage;               // 0x46

  std::optional<uint32_t> dos_date_time;   // level 0/1 base header (date in the high half)
  std::optional<int64_t> unix_time;        // level 2/3 base header, 0x54, level-0/1 'U' area
  bool unix_time_extended = false;         // unix_time came from 0x54 or the 'U' area
  std::optional<uint64_t> windows_mtime;   // 0x41, 100 ns since 1601
  std::optional<uint16_t> dos_attributes;  // 0x40
  std::optional<uint16_t> unix_mode;       // 0x50 or the 'U' area
  std::optional<uint16_t> uid, gid;        // 0x51 or the 'U' area

  int64_t header_start = 0;  // stream position of the header's first byte
  int64_t header_size = 0;   // bytes from header_start to the data, extended headers included
  int64_t DataStart() const { return header_start + header_size; }
};

// Reads the header at source's position. False at the end of the archive: a zero byte, or no
// byte at all. On success source stands at the member's data. Raises ELhaBadHeader.
bool ReadLhaHeader(TStream& source, TLhaHeader& header);

// A header of levels 0-3 begins here: its method bytes and level look like one. A cheap test
// for the scan through a self-extracting stub; ReadLhaHeader decides.
bool LooksLikeLhaHeader(const uint8_t* p, std::size_t available);

}  // namespace bootleaf
