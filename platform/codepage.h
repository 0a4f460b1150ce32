// Windows-1252 ("ANSI") text and UTF-8. Archive names and engine paths are ANSI bytes; hosts
// whose file system speaks UTF-8 convert at the edge.
#pragma once

#include <string>

namespace bootleaf {

std::string AnsiToUtf8(const std::string& ansi);

// False when text is not valid UTF-8 or holds a character that 1252 cannot represent.
bool Utf8ToAnsi(const std::string& utf8, std::string& ansi);

}  // namespace bootleaf
