// The process environment on Windows: the environment block and the running file's name, both
// in the ANSI code page the rest of the program speaks.
#include <vector>

#include "platform/filesys.h"
#include "platform/win32/host.h"

namespace bootleaf {
namespace {

// text in the ANSI code page; false when a character has no exact form there (a best-fit
// stand-in would name another variable or file).
bool ToAnsi(const wchar_t* text, int length, std::string& ansi) {
  ansi.clear();
  if (length == 0) return true;
  BOOL used_default = FALSE;
  const int n = ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, length, nullptr, 0,
                                      nullptr, &used_default);
  if (n <= 0 || used_default) return false;
  ansi.resize(static_cast<std::size_t>(n));
  ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, text, length, ansi.data(), n, nullptr,
                        &used_default);
  return !used_default;
}

}  // namespace

std::vector<std::string> TWin32Environment::EnvironmentBlock() {
  std::vector<std::string> block;
  wchar_t* strings = ::GetEnvironmentStringsW();
  if (strings == nullptr) return block;
  for (const wchar_t* entry = strings; *entry != L'\0';) {
    const int length = static_cast<int>(wcslen(entry));
    std::string ansi;
    if (ToAnsi(entry, length, ansi)) block.push_back(ansi);
    entry += length + 1;
  }
  ::FreeEnvironmentStringsW(strings);
  return block;
}

std::string TWin32Environment::ModuleFileName() {
  std::vector<wchar_t> name(MAX_PATH);
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) break;
    if (n < name.size()) {
      std::string ansi;
      if (ToAnsi(name.data(), static_cast<int>(n), ansi)) return ansi;
      // The 8.3 name is plain ASCII and opens the same file.
      std::vector<wchar_t> short_name(n + 1);
      const DWORD m = ::GetShortPathNameW(name.data(), short_name.data(), n + 1);
      if (m > 0 && m <= n && ToAnsi(short_name.data(), static_cast<int>(m), ansi)) return ansi;
      break;
    }
    if (name.size() >= 32768) break;
    name.resize(name.size() * 2);
  }
  char ansi[MAX_PATH];
  const DWORD n = ::GetModuleFileNameA(nullptr, ansi, MAX_PATH);
  return std::string(ansi, n < MAX_PATH ? n : 0);
}

std::unique_ptr<TStream> TWin32Environment::OpenModuleFile() {
  // Held open by the form until its payload is carved. Without write or delete sharing nobody
  // can change, rename or replace the file meanwhile; the loader's own mapping of it allows a
  // rename, and a file put at the name then would be read in its place.
  TOpenOptions options;
  options.share_read = true;  // a signature check may still read it
  return TFileStream::OpenRead(ModuleFileName(), options);
}

}  // namespace bootleaf
