// The bootstrapper's entry on Windows: a GUI program (no console) with the Win32 user
// interface, environment and process launcher, handed to _kestra.
#include "bootstrap/form1.h"
#include "platform/clock_source.h"
#include "platform/win32/host.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show_command) {
  // A drive without a disk (TMP=A:) fails quietly instead of asking the user.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  try {
    bootleaf::TWin32UserInterface ui(instance, show_command);
    bootleaf::TWin32Environment environment;
    bootleaf::TWin32ProcessLauncher processes;
    bootleaf::TPlatform platform{ui, environment, processes, bootleaf::SystemClock()};
    return bootleaf::_kestra(platform);
  } catch (...) {
    return 0;  // the exit code is 0 on every way out
  }
}
