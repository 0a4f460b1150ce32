// The archive container: a 21-byte archive header, then entries of a 25-byte header, the name
// and the stored data. All numbers little-endian. The readers and the header builder below
// need no component: what they take of one (its OnRecognize handler, its key) is passed in.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "archive/events.h"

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

// The method of an identifier in any letter case ("lh5") or of its number ("4"); empty for any
// other text and for the custom method, which the application's handlers name.
std::optional<uint8_t> MethodFromName(const std::string& text);

inline constexpr int kArchiveHeaderSize = 21;
// Where the archive header keeps its fields, behind the 5-byte mark.
inline constexpr int kHeaderMethodIdAt = 5;  // 3 characters
inline constexpr int kHeaderTotalAt = 8;     // signed 32-bit: the expanded sizes in all
inline constexpr int kHeaderTypeAt = 12;     // one byte, kArchiveTypeMulti
inline constexpr int kHeaderLockAt = 17;     // the lock marker, kLockFlagKeyed when keyed
inline constexpr int kEntryHeaderSize = 25;
inline constexpr uint8_t kArchiveTypeMulti = 1;  // "caMulti"
inline constexpr int kMaxNameLength = 255;
// An entry (or archive) whose stored bytes carry the key; its checksum is KeyedChecksum.
inline constexpr int32_t kLockFlagKeyed = 2;

// Sums, counts and totals of the format are signed 32-bit and wrap modulo 2^32.
constexpr int32_t WrappingAdd(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
// The checksum a locked entry stores: the sum of its uncompressed bytes plus the key.
constexpr int32_t KeyedChecksum(int32_t sum, int32_t key) { return WrappingAdd(sum, key); }

// "YYYY-MM-DD HH:MM:SS" of a DOS date and time, for listings.
std::string FormatDosDateTime(uint16_t date, uint16_t time);

struct ArchiveHeader {
  std::array<uint8_t, kArchiveHeaderSize> bytes{};

  std::string MethodId() const {
    return std::string(bytes.begin() + kHeaderMethodIdAt, bytes.begin() + kHeaderMethodIdAt + 3);
  }
  int32_t TotalExpandedSize() const;
  uint8_t ArchiveType() const { return bytes[kHeaderTypeAt]; }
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

// The method number of an identifier in the table (whole and in its letter case). Any other
// is the custom method when on_recognize (if assigned) sets recognized; else it raises
// EUnrecognizedCompressionMethod.
uint8_t RecognizeMethod(const std::string& method_id, const TRecognizeEvent& on_recognize);
// A filled archive header: the mark, the identifier's first three characters, the total and
// the type; marked locked when key is positive.
ArchiveHeader InitArchiveHeader(const std::string& method_id, uint8_t archive_type,
                                int32_t total_expanded_size, int32_t key);
// Reads and checks the header at source's position (mark, type, then the identifier through
// RecognizeMethod) and sets method_id to its identifier. A source with fewer than 21 bytes left
// reads as an empty archive: nothing is read, and the header is InitArchiveHeader's of
// method_id's characters with a total of 0.
ArchiveHeader ReadArchiveHeader(TStream& source, std::string& method_id,
                                const TRecognizeEvent& on_recognize, int32_t key);
// False when the source ends inside the 25 bytes: the archive has no further entry.
bool ReadEntryHeader(TStream& source, EntryHeader& header);
// The name behind header. Raises EInvalidEntryHeader for a name longer than 255 characters or a
// negative size (before anything is read); false when the source ends inside the name.
bool ReadEntryName(TStream& source, const EntryHeader& header, std::string& name);
// Raises EUnsafeEntryName (ENulInEntryName) unless a stored name, used as given, stays below
// the target directory: no NUL, no drive, no ".." component, and no leading separator unless
// allow_rooted and that separator is "\".
void CheckStoredName(const std::string& name, bool allow_rooted);

}  // namespace bootleaf
