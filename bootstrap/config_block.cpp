#include "bootstrap/config_block.h"

#include <limits>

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

TTrailer ReadTrailer(TStream& file) {
  uint8_t bytes[kTrailerSize] = {};
  const int64_t length = file.Size();
  if (length >= kTrailerSize) {
    file.SetPosition(length - kTrailerSize);
    std::size_t got = 0;
    while (got < sizeof bytes) {
      const std::size_t n = file.Read(bytes + got, sizeof bytes - got);
      if (n == 0) break;
      got += n;
    }
  }
  TTrailer t;
  t.b0 = bytes[0];
  t.b1 = bytes[1];
  t.b2 = bytes[2];
  t.marker = bytes[3];
  return t;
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

std::vector<uint8_t> BuildConfigBlock(const TConfigTexts& texts) {
  std::vector<uint8_t> block{0};  // the spare byte
  for (int k = kCancelCaption; k <= kDataSizeText; ++k) {
    const std::string& text = texts[k];
    if (text.size() > static_cast<std::size_t>(kMaxTextLength))
      throw Exception(std::string(kConfigTextNames[k]) + " holds " + std::to_string(text.size()) +
                      " bytes; a text holds at most 255");
    block.push_back(static_cast<uint8_t>(text.size()));
    block.insert(block.end(), text.begin(), text.end());
  }
  return block;
}

}  // namespace bootleaf
