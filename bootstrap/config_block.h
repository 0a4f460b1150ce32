// The payload behind the program image: a spare byte, a block of ten length-prefixed texts,
// the archive, the data file and a 4-byte trailer that says where the block begins.
//
//   X            spare byte: the packer's settings for the POSIX stub (kSpareNoTerminal), 0 by
//                default; the configuration reader skips it, so older readers ignore it
//   X + 1        ten texts: a length byte 0..255, then that many ANSI characters
//   PayloadStart the archive, ArchiveSize bytes ("wox.dat")
//   ...          the data file, DataSize bytes ("zdata1.dsk")
//   L - 4        trailer: Q low, Q high, remainder, TrailerMarker; X = Q * 10 + remainder
//
// A Windows program signed after packing carries one more part: the signing tool pads the file
// with up to 7 zero bytes to a multiple of 8 and appends the PE certificate table. L is then
// where that padding begins, found through the PE headers (FindPayloadEnd).
//
// The reader is shared by the program and by the packer's --info and --carve.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "platform/stream.h"

namespace bootleaf {

inline constexpr uint8_t TrailerMarker = 0xDE;
inline constexpr int kTrailerSize = 4;
// Q is 16 bits and the remainder one decimal digit, so X = 65535 * 10 + 9 at most.
inline constexpr int32_t kMaxBlockPosition = 655359;
inline constexpr int kMaxTextLength = 255;

// Indices into ConfigText. Entry 0 is the temporary directory; 1 to 10 come from the block.
enum TConfigIndex : int {
  kTempDir = 0,
  kCancelCaption = 1,
  kIntroText = 2,
  kNeedWin32Text = 3,
  kSpareText = 4,
  kExpandErrorText = 5,
  kBusyText = 6,
  kLaunchErrorText = 7,
  kWindowCaption = 8,
  kArchiveSizeText = 9,
  kDataSizeText = 10,
};
inline constexpr int kConfigTextCount = 11;
using TConfigTexts = std::array<std::string, kConfigTextCount>;

// The names of entries 1 to 10, in block order, as the packer's texts file spells them.
extern const std::array<const char*, kConfigTextCount> kConfigTextNames;

struct TTrailer {
  uint8_t b0 = 0, b1 = 0, b2 = 0, marker = 0;

  bool Valid() const { return marker == TrailerMarker; }
  // Q * 10 + remainder in 32 bits; the remainder is added as stored, whatever its value.
  int32_t BlockPosition() const {
    const int32_t q = b0 + 256 * b1;
    return q * 10 + b2;
  }
  static TTrailer ForBlockPosition(int32_t block_position);  // requires 0..kMaxBlockPosition
};

// Where the payload ends. In a PE file whose security directory names a certificate table that
// ends the file, the payload ends in front of it, less the zero bytes (at most 7) that aligned
// the table; in every other file it ends with the file. The headers are untrusted input: any
// field that points outside the file or does not fit the format leaves the file unsigned.
struct TPayloadEnd {
  int64_t position = 0;          // the trailer's last byte is at position - 1
  int64_t certificate_at = 0;    // where the certificate table begins (signed files only)
  int64_t certificate_size = 0;  // 0: no certificate table at the end of the file
  bool Signed() const { return certificate_size > 0; }
};
TPayloadEnd FindPayloadEnd(TStream& file);

// The four bytes in front of end.position (by default, of FindPayloadEnd(file)); bytes that
// cannot be read stay 0 (so the marker is wrong).
TTrailer ReadTrailer(TStream& file, const TPayloadEnd& end);
TTrailer ReadTrailer(TStream& file);

// Bits of the spare byte. Set: the installer never reopens itself in a terminal emulator when
// started without one (for unattended runs). Older stubs never read the byte, and the Windows
// stub has nothing to reopen, so the bit changes nothing there.
inline constexpr uint8_t kSpareNoTerminal = 0x01;
// The spare byte at block_position; 0 when it cannot be read.
uint8_t ReadSpareByte(TStream& file, int32_t block_position);

// Reads the ten texts at block_position + 1, one byte at a time, appending to entries 1 to 10
// of texts; a read past the end of the file ends the block there. Returns PayloadStart, the
// position behind the last character of the tenth text.
int32_t ReadConfigTexts(TStream& file, int32_t block_position, TConfigTexts& texts);

// The conversion of a size text: leading blanks, an optional sign, decimal digits, or "$" and
// hexadecimal digits. Anything else, no digit, or a value outside the signed 32-bit range
// raises EConvertError.
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};
int32_t StrToInt(const std::string& text);

// A configuration text longer than its one length byte can say.
class EConfigTextTooLong : public Exception {
 public:
  EConfigTextTooLong(const std::string& text_name, std::size_t length)
      : Exception(text_name + " holds " + std::to_string(length) +
                  " bytes; a text holds at most 255") {}
};
// The writer's side: spare byte, the ten texts (entries 1 to 10 of texts) in block order.
// Each text must hold at most 255 characters.
std::vector<uint8_t> BuildConfigBlock(const TConfigTexts& texts, uint8_t spare = 0);

}  // namespace bootleaf
