// Member names of LHA archives, decoded to UTF-8 and split into path components. Archivers wrote
// names in their system's code page and said which only sometimes (a UTF-16 header, a code page
// header); otherwise the OS id and the bytes themselves decide.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "archive/lha/lha_header.h"

namespace bootleaf {

enum class TLhaCharset { Auto, Utf8, ShiftJis, Latin1, Cp437, Cp850, Cp1252, MacRoman };

// "utf-8", "shift_jis" (or "cp932", "sjis"), "latin-1", "cp437", "cp850", "cp1252", "macroman", in
// any letter case; empty when text names none of them.
std::optional<TLhaCharset> LhaCharsetFromName(const std::string& text);

// A member's path as it is to be written below a target directory.
struct TLhaName {
  std::vector<std::string> components;  // UTF-8, no empty ones, no "."
  bool rooted = false;                  // it began with a separator (stripped from components)
  bool leaves_target = false;           // a ".." component
  bool ends_with_separator = false;     // "dir\" or no file name: the form of a directory
  std::string link_target;              // a symbolic link's "name|target": the target, UTF-8
  std::string Joined() const;           // "/" separated
};

// The name of header in UTF-8. forced overrides the guess unless the header says UTF-16.
TLhaName DecodeLhaName(const TLhaHeader& header, TLhaCharset forced = TLhaCharset::Auto);

// bytes in charset as UTF-8; bytes that do not decode become U+FFFD.
std::string LhaTextToUtf8(const std::string& bytes, TLhaCharset charset);

bool IsValidUtf8(const std::string& text);
bool IsValidShiftJis(const std::string& text);

// True for a Unix mode that is a symbolic link (S_IFLNK).
constexpr bool IsLhaSymlinkMode(uint16_t mode) { return (mode & 0170000) == 0120000; }

}  // namespace bootleaf
