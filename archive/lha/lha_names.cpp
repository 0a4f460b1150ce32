#include "archive/lha/lha_names.h"

#include <iconv.h>

#include <array>
#include <cerrno>

#include "platform/ascii.h"
#include "platform/codepage.h"

namespace bootleaf {
namespace {

// The level-0/1 name and 0x01 separate directories with "\"; some Unix archivers used "/";
// 0x02 uses 0xFF (split before decoding, as no supported code page gives it a lead-byte role).
constexpr char kDirectorySeparator = '\xFF';

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

std::string Utf16ToUtf8(const std::u16string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

// bytes through the host's converter (iconv), which holds the code page tables; ok false where
// it has no table for from.
std::string ConvertWithHost(const char* from, const std::string& bytes, bool& ok) {
  ok = false;
  iconv_t cd = ::iconv_open("UTF-8", from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::string out;
  std::array<char, 1024> buffer;
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* o = buffer.data();
    std::size_t o_left = buffer.size();
    const std::size_t r = ::iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buffer.data(), buffer.size() - o_left);
    if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
      // An undecodable byte: one replacement character, then on from the next byte.
      AppendUtf8(out, kReplacement);
      ++in;
      --in_left;
      (void)::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  ::iconv_close(cd);
  ok = true;
  return out;
}

std::string Latin1ToUtf8(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) AppendUtf8(out, static_cast<uint8_t>(c));
  return out;
}

bool HasLowerCase(const std::string& text) {
  for (const char c : text)
    if (c >= 'a' && c <= 'z') return true;
  return false;
}

// OS ids of systems with upper-case file names: a name written all in capitals there is shown
// in lower case, as other LHA tools do (0: a level-0 header without an OS id).
bool UpperCaseSystem(uint8_t os_id) {
  return os_id == 0 || os_id == 'M' || os_id == '2' || os_id == 'a';
}

TLhaCharset Guess(const TLhaHeader& header, const std::string& sample) {
  if (header.codepage) {
    switch (*header.codepage) {
      case 932:
        return TLhaCharset::ShiftJis;
      case 65001:
        return TLhaCharset::Utf8;
      case 1252:
        return TLhaCharset::Cp1252;
      case 437:
        return TLhaCharset::Cp437;
      case 850:
        return TLhaCharset::Cp850;
      default:
        break;
    }
  }
  switch (header.os_id) {
    case 'A':  // AmigaOS and MorphOS
      return TLhaCharset::Latin1;
    case 'U':
      if (IsValidUtf8(sample)) return TLhaCharset::Utf8;
      return IsValidShiftJis(sample) ? TLhaCharset::ShiftJis : TLhaCharset::Latin1;
    case 'm':
      return IsValidUtf8(sample) ? TLhaCharset::Utf8 : TLhaCharset::MacRoman;
    default:
      return IsValidShiftJis(sample) ? TLhaCharset::ShiftJis : TLhaCharset::Cp437;
  }
}

// Adds the components of decoded text (separated by "\" or "/") to name.
void AddComponents(const std::string& text, TLhaName& name, bool first) {
  std::size_t start = 0;
  if (first && !text.empty() && (text[0] == '\\' || text[0] == '/')) name.rooted = true;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("\\/", start);
    if (end == std::string::npos) end = text.size();
    const std::string part = text.substr(start, end - start);
    if (part == "..") name.leaves_target = true;
    if (!part.empty() && part != ".") name.components.push_back(part);
    start = end + 1;
  }
}

}  // namespace

std::string TLhaName::Joined() const {
  std::string joined;
  for (const std::string& c : components) joined += (joined.empty() ? "" : "/") + c;
  return joined;
}

std::optional<TLhaCharset> LhaCharsetFromName(const std::string& text) {
  const std::string t = AsciiUpper(text);
  if (t == "UTF-8" || t == "UTF8") return TLhaCharset::Utf8;
  if (t == "SHIFT_JIS" || t == "SJIS" || t == "CP932") return TLhaCharset::ShiftJis;
  if (t == "LATIN-1" || t == "LATIN1" || t == "ISO-8859-1") return TLhaCharset::Latin1;
  if (t == "CP437") return TLhaCharset::Cp437;
  if (t == "CP850") return TLhaCharset::Cp850;
  if (t == "CP1252") return TLhaCharset::Cp1252;
  if (t == "MACROMAN") return TLhaCharset::MacRoman;
  return std::nullopt;
}

bool IsValidUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n;) {
    const uint8_t c = p[i];
    std::size_t more;
    char32_t value;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      more = 1, value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2, value = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3, value = c & 0x07;
    } else {
      return false;
    }
    if (n - i <= more) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      value = value << 6 | (p[i + k] & 0x3F);
    }
    if ((more == 2 && value < 0x800) || (more == 3 && (value < 0x10000 || value > 0x10FFFF)) ||
        (value >= 0xD800 && value <= 0xDFFF))
      return false;
    i += more + 1;
  }
  return true;
}

bool IsValidShiftJis(const std::string& text) {
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const uint8_t c = p[i];
    if (c < 0x80 || (c >= 0xA1 && c <= 0xDF)) continue;  // ASCII, half-width katakana
    if (!((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC))) return false;
    if (i + 1 >= text.size()) return false;
    const uint8_t t = p[++i];
    if (t < 0x40 || t == 0x7F || t > 0xFC) return false;
  }
  return true;
}

std::string LhaTextToUtf8(const std::string& bytes, TLhaCharset charset) {
  bool ok = false;
  std::string out;
  switch (charset) {
    case TLhaCharset::Utf8:
      if (IsValidUtf8(bytes)) return bytes;
      return Latin1ToUtf8(bytes);
    case TLhaCharset::ShiftJis:
      out = ConvertWithHost("CP932", bytes, ok);
      break;
    case TLhaCharset::Cp437:
      out = ConvertWithHost("IBM437", bytes, ok);
      break;
    case TLhaCharset::Cp850:
      out = ConvertWithHost("IBM850", bytes, ok);
      break;
    case TLhaCharset::MacRoman:
      out = ConvertWithHost("MACINTOSH", bytes, ok);
      break;
    case TLhaCharset::Cp1252:
      return AnsiToUtf8(bytes);
    case TLhaCharset::Latin1:
    case TLhaCharset::Auto:
      break;
  }
  // Without the host's table, Latin-1 at least keeps every byte a character of its own.
  return ok ? out : Latin1ToUtf8(bytes);
}

TLhaName DecodeLhaName(const TLhaHeader& header, TLhaCharset forced) {
  TLhaName name;
  std::string raw_name = header.name;
  std::string directory_text, name_text;
  if (header.utf16_name || header.utf16_directory) {
    if (header.utf16_directory) {
      std::u16string d = *header.utf16_directory;
      for (char16_t& c : d)
        if (c == 0xFFFF) c = u'\\';
      directory_text = Utf16ToUtf8(d);
    }
    if (header.utf16_name) {
      name_text = Utf16ToUtf8(*header.utf16_name);
    } else {
      name_text = LhaTextToUtf8(raw_name, Guess(header, raw_name));
    }
    // The UTF-16 directory, but a byte name, or the other way round: both are decoded.
    if (!header.utf16_directory && !header.directory.empty()) {
      std::string d = header.directory;
      for (char& c : d)
        if (c == kDirectorySeparator) c = '\\';
      directory_text = LhaTextToUtf8(d, Guess(header, d));
    }
  } else {
    const TLhaCharset charset =
        forced != TLhaCharset::Auto ? forced : Guess(header, header.directory + raw_name);
    // 0xFF separates first; every component is then decoded on its own.
    std::size_t start = 0;
    const std::string& d = header.directory;
    while (start < d.size()) {
      std::size_t end = d.find(kDirectorySeparator, start);
      if (end == std::string::npos) end = d.size();
      directory_text += LhaTextToUtf8(d.substr(start, end - start), charset) + "\\";
      start = end + 1;
    }
    name_text = LhaTextToUtf8(raw_name, charset);
  }

  const bool symlink = header.unix_mode && IsLhaSymlinkMode(*header.unix_mode);
  if (symlink) {
    // "name|target" over the whole path: LHA for UNIX splits it at the target's last "/" too,
    // so that part of the link's name and its target may stand in the directory field.
    const std::string whole = directory_text + name_text;
    const auto bar = whole.find('|');
    if (bar != std::string::npos) {
      name.link_target = whole.substr(bar + 1);
      for (char& c : name.link_target)
        if (c == '\\') c = '/';
      directory_text.clear();
      name_text = whole.substr(0, bar);
    }
  }
  if (!header.utf16_name && UpperCaseSystem(header.os_id) &&
      !HasLowerCase(directory_text + name_text)) {
    directory_text = AsciiLower(directory_text);
    name_text = AsciiLower(name_text);
  }
  // "dir\", or a name left empty behind a directory field (Amiga LhA 1.22 stores directories
  // as -lh0- members so): a directory, when it holds no data.
  if (name_text.empty() || name_text.back() == '\\' || name_text.back() == '/')
    name.ends_with_separator = true;
  // Splitting after decoding: a Shift_JIS trail byte may be 0x5C, "\".
  AddComponents(directory_text, name, true);
  AddComponents(name_text, name, directory_text.empty());
  return name;
}

}  // namespace bootleaf
