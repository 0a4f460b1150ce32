/* The demo's setup program for Windows, packed as "wox_s32.exe": a message box that names the
 * program and lists the files beside it, which is what the installer has just expanded into
 * its temporary folder. OK ends it, and with it the installer's wait.
 *
 * The Windows build makes it as demo/wox_s32.exe (C, no C runtime beyond the system's own). */
#include <windows.h>

/* The text grows by at most one file name and a line break a step; past this, the list ends
 * with "..." (a message box shows little more anyway). */
#define TEXT_SIZE 4096

static void Append(char* text, const char* more) {
  const size_t used = lstrlenA(text), length = lstrlenA(more);
  if (used + length < TEXT_SIZE) lstrcpyA(text + used, more);
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE previous, LPSTR command_line, int show) {
  static char self[MAX_PATH], pattern[MAX_PATH + 2], text[TEXT_SIZE];
  WIN32_FIND_DATAA entry;
  HANDLE find;
  DWORD length = GetModuleFileNameA(NULL, self, MAX_PATH);
  char* slash;
  int files = 0;
  (void)instance;
  (void)previous;
  (void)command_line;
  (void)show;
  if (length == 0 || length >= MAX_PATH) lstrcpyA(self, "wox_s32.exe");
  lstrcpyA(pattern, self);
  slash = pattern + lstrlenA(pattern);
  while (slash > pattern && slash[-1] != '\\') --slash;
  lstrcpyA(slash, "*");

  Append(text, "This is the sample setup program\n");
  Append(text, self);
  Append(text, "\n\nThe files beside it:\n");
  find = FindFirstFileA(pattern, &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
      if (lstrlenA(text) + MAX_PATH + 8 >= TEXT_SIZE) {
        Append(text, "...\n");
        break;
      }
      Append(text, "    ");
      Append(text, entry.cFileName);
      Append(text, "\n");
      ++files;
    } while (FindNextFileA(find, &entry));
    FindClose(find);
  }
  if (files == 0) Append(text, "    (none)\n");
  Append(text, "\nA real setup program would install the product now.");
  MessageBoxA(NULL, text, "Sample setup program", MB_OK | MB_ICONINFORMATION);
  return 0;
}
