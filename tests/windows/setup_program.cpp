// The setup program of the Windows end-to-end tests, packed as "wox_s32.exe": records that it
// ran, from where, and which files lay beside it at that moment, in "setup-ran.txt" beside
// itself (a name the bootstrapper does not delete), then ends after a moment with exit code 0.
#include <windows.h>

#include <string>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int show_command) {
  char self[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string dir(self, n);
  dir.erase(dir.find_last_of('\\') + 1);
  char cwd[MAX_PATH];
  GetCurrentDirectoryA(MAX_PATH, cwd);

  std::string report = "program=" + std::string(self, n) + "\r\n";
  report += "command_line=" + std::string(GetCommandLineA()) + "\r\n";
  report += "show_command=" + std::to_string(show_command) + "\r\n";
  report += "directory=" + std::string(cwd) + "\r\n";
  WIN32_FIND_DATAA entry;
  HANDLE find = FindFirstFileA((dir + "*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        report += "file=" + std::string(entry.cFileName) + "\r\n";
    } while (FindNextFileA(find, &entry));
    FindClose(find);
  }
  // Long enough that the bootstrapper's wait is seen to wait.
  Sleep(1500);
  HANDLE out = CreateFileA((dir + "setup-ran.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  WriteFile(out, report.data(), static_cast<DWORD>(report.size()), &written, nullptr);
  CloseHandle(out);
  return 0;
}
