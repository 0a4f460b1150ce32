#include "bootstrap/config_block.h"

#include <cstring>
#include <limits>
#include <utility>

#include "platform/byte_order.h"

namespace bootleaf {

const std::array<const char*, kConfigTextCount> kConfigTextNames = {
    "TempDir",       "CancelCaption",   "IntroText",   "NeedWin32Text",
    "SpareText",     "ExpandErrorText", "BusyText",    "LaunchErrorText",
    "WindowCaption", "ArchiveSizeText", "DataSizeText"};

TTrailer TTrailer::ForBlockPosition(int32_t block_position) {
  TTrailer t;
  const int32_t q = block_position / 10;
  t.b0 = static_cast<uint8_t>(q & 0xFF);
  t.b1 = static_cast<uint8_t>(q >> 8);
  t.b2 = static_cast<uint8_t>(block_position % 10);
  t.marker = TrailerMarker;
  return t;
}

namespace {

// Exactly count bytes at position, or false; position and count lie inside the file.
bool ReadAt(TStream& file, int64_t position, void* buffer, std::size_t count) {
  file.SetPosition(position);
  std::size_t got = 0;
  while (got < count) {
    const std::size_t n = file.Read(static_cast<uint8_t*>(buffer) + got, count - got);
    if (n == 0) return false;
    got += n;
  }
  return true;
}

// The PE layout: the DOS header's pointer to the NT headers at 0x3C; behind "PE\0\0" the
// 20-byte file header with the optional header's size at 16; in the optional header the
// directory count and the directories at 92/96 (PE32) or 108/112 (PE32+), each 8 bytes
// (position, size), the security directory fifth. Its position is a file offset, not an
// address in memory, and the table it names is 8-byte aligned.
constexpr int64_t kNtHeadersPointer = 0x3C;
constexpr int64_t kFileHeaderSize = 20;
constexpr int64_t kOptionalHeaderSizeField = 16;
constexpr uint32_t kPe32Magic = 0x10B;
constexpr uint32_t kPe32PlusMagic = 0x20B;
constexpr uint32_t kSecurityDirectory = 4;
constexpr int64_t kDirectorySize = 8;
constexpr int64_t kCertificateHeaderSize = 8;  // length, revision, type
constexpr int64_t kCertificateAlignment = 8;

// The certificate table that ends the file, as {position, size}, or {0, 0}.
std::pair<int64_t, int64_t> FindCertificateTable(TStream& file, int64_t length) {
  const std::pair<int64_t, int64_t> none{0, 0};
  uint8_t mz[2];
  uint8_t pointer[4];
  if (length < kNtHeadersPointer + 4 || !ReadAt(file, 0, mz, 2) || mz[0] != 'M' || mz[1] != 'Z' ||
      !ReadAt(file, kNtHeadersPointer, pointer, 4))
    return none;
  // All sums in 64 bits from 32-bit fields: none can wrap.
  const int64_t nt = LoadLE32(pointer);
  uint8_t headers[4 + kFileHeaderSize + 2];
  if (nt + static_cast<int64_t>(sizeof headers) > length ||
      !ReadAt(file, nt, headers, sizeof headers))
    return none;
  if (std::memcmp(headers, "PE\0\0", 4) != 0) return none;
  const int64_t optional_at = nt + 4 + kFileHeaderSize;
  const int64_t optional_size = LoadLE16(headers + 4 + kOptionalHeaderSizeField);
  if (optional_at + optional_size > length) return none;
  const uint32_t magic = LoadLE16(headers + 4 + kFileHeaderSize);
  int64_t count_at, directories_at;
  if (magic == kPe32Magic) {
    count_at = 92;
    directories_at = 96;
  } else if (magic == kPe32PlusMagic) {
    count_at = 108;
    directories_at = 112;
  } else {
    return none;
  }
  const int64_t security_at = directories_at + kSecurityDirectory * kDirectorySize;
  if (security_at + kDirectorySize > optional_size) return none;
  uint8_t count[4];
  uint8_t security[kDirectorySize];
  if (!ReadAt(file, optional_at + count_at, count, 4) || LoadLE32(count) <= kSecurityDirectory ||
      !ReadAt(file, optional_at + security_at, security, sizeof security))
    return none;
  const int64_t at = LoadLE32(security);
  const int64_t size = LoadLE32(security + 4);
  // Only a table that ends the file moves the payload's end; one behind the headers, aligned,
  // and large enough for one certificate's header.
  if (size < kCertificateHeaderSize || at + size != length || at < optional_at + optional_size ||
      at % kCertificateAlignment != 0)
    return none;
  return {at, size};
}

}  // namespace

TPayloadEnd FindPayloadEnd(TStream& file) {
  TPayloadEnd end;
  const int64_t length = file.Size();
  end.position = length;
  const auto [at, size] = FindCertificateTable(file, length);
  if (size == 0) return end;
  end.certificate_at = at;
  end.certificate_size = size;
  // The signing tool aligned the table with zero bytes; the trailer's marker is never zero.
  int64_t position = at;
  uint8_t byte = 0;
  while (position > 0 && at - position < kCertificateAlignment - 1 &&
         ReadAt(file, position - 1, &byte, 1) && byte == 0)
    --position;
  end.position = position;
  return end;
}

TTrailer ReadTrailer(TStream& file, const TPayloadEnd& end) {
  uint8_t bytes[kTrailerSize] = {};
  if (end.position >= kTrailerSize) ReadAt(file, end.position - kTrailerSize, bytes, sizeof bytes);
  TTrailer t;
  t.b0 = bytes[0];
  t.b1 = bytes[1];
  t.b2 = bytes[2];
  t.marker = bytes[3];
  return t;
}

TTrailer ReadTrailer(TStream& file) { return ReadTrailer(file, FindPayloadEnd(file)); }

uint8_t ReadSpareByte(TStream& file, int32_t block_position) {
  uint8_t spare = 0;
  file.SetPosition(block_position);
  if (file.Read(&spare, 1) == 0) return 0;
  return spare;
}

int32_t ReadConfigTexts(TStream& file, int32_t block_position, TConfigTexts& texts) {
  file.SetPosition(static_cast<int64_t>(block_position) + 1);  // the spare byte is never read
  for (int k = kCancelCaption; k <= kDataSizeText; ++k) {
    uint8_t length = 0;
    if (file.Read(&length, 1) == 0) break;
    for (int i = 0; i < length; ++i) {
      char c = 0;
      if (file.Read(&c, 1) == 0) break;
      texts[k] += c;
    }
  }
  return static_cast<int32_t>(file.Position());
}

int32_t StrToInt(const std::string& text) {
  const EConvertError invalid("'" + text + "' is not a valid integer value");
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  }
  if (i == text.size()) throw invalid;
  // The magnitude may reach 2^31 for the most negative value.
  const int64_t limit = negative ? int64_t{1} << 31 : std::numeric_limits<int32_t>::max();
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      throw invalid;
    value = value * base + digit;
    if (value > limit) throw invalid;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

std::vector<uint8_t> BuildConfigBlock(const TConfigTexts& texts, uint8_t spare) {
  std::vector<uint8_t> block{spare};
  for (int k = kCancelCaption; k <= kDataSizeText; ++k) {
    const std::string& text = texts[k];
    if (text.size() > static_cast<std::size_t>(kMaxTextLength))
      throw EConfigTextTooLong(kConfigTextNames[k], text.size());
    block.push_back(static_cast<uint8_t>(text.size()));
    block.insert(block.end(), text.begin(), text.end());
  }
  return block;
}

}  // namespace bootleaf
