// Reopening the installer in a terminal emulator when it was started from a desktop without one
// (a double-click): its window is drawn only in a terminal, so it would show nothing.
#include <errno.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix/host.h"

extern char** environ;

namespace bootleaf {
namespace {

// In the order tried: the system's choice first (Debian's alternative, then the freedesktop
// launcher), then the desktops' own, xterm last. Each one's way to run a program and wait for it:
// gnome-terminal returns at once unless told to wait, xfce4-terminal hands the program to a
// running instance unless told not to; the others wait by themselves.
const struct {
  const char* name;
  std::array<const char*, 2> before_program;  // unused ones null
} kEmulators[] = {
    {"x-terminal-emulator", {"-e"}},
    {"xdg-terminal-exec", {}},
    {"gnome-terminal", {"--wait", "--"}},
    {"konsole", {"-e"}},
    {"xfce4-terminal", {"--disable-server", "-x"}},
    {"xterm", {"-e"}},
};

bool Named(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

bool ExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool WantsTerminal() {
  return !::isatty(0) && !::isatty(1) && (Named("DISPLAY") || Named("WAYLAND_DISPLAY")) &&
         std::getenv(kInTerminalVariable) == nullptr;
}

// C strings and snprintf throughout: this runs in the stub, which counts its bytes.
std::string FindTerminalEmulator(const std::string& search_path) {
  char path[PATH_MAX];
  for (const auto& emulator : kEmulators) {
    for (const char* start = search_path.c_str();;) {
      const char* end = std::strchr(start, ':');
      const int length = static_cast<int>(end != nullptr ? end - start : std::strlen(start));
      // An empty or relative entry names the current directory or one below it: never a place
      // to take a program from here.
      if (length > 0 && start[0] == '/' &&
          std::snprintf(path, sizeof path, "%.*s/%s", length, start, emulator.name) <
              static_cast<int>(sizeof path) &&
          ExecutableFile(path))
        return path;
      if (end == nullptr) break;
      start = end + 1;
    }
  }
  return "";
}

std::array<const char*, 2> TerminalArguments(const std::string& emulator) {
  const char* slash = std::strrchr(emulator.c_str(), '/');
  const char* name = slash != nullptr ? slash + 1 : emulator.c_str();
  for (const auto& known : kEmulators)
    if (std::strcmp(name, known.name) == 0) return known.before_program;
  return {nullptr, nullptr};
}

bool RunInTerminal(const std::string& emulator, int module_descriptor) {
  // The running image, through the descriptor this process holds open while it waits: the file
  // at the program's path may have been replaced since it started, and an emulator that hands
  // the program to a server process passes on no descriptor, so the path names this process.
  char program[64];
  std::snprintf(program, sizeof program, "/proc/%d/fd/%d", static_cast<int>(::getpid()),
                module_descriptor);
  // posix_spawn takes the vectors as char* but changes none of their strings.
  char* argv[5];  // the emulator, up to two of its arguments, the program, the end
  int argc = 0;
  argv[argc++] = const_cast<char*>(emulator.c_str());
  for (const char* argument : TerminalArguments(emulator))
    if (argument != nullptr) argv[argc++] = const_cast<char*>(argument);
  argv[argc++] = program;
  argv[argc] = nullptr;
  // The marker goes into this process's own environment, which the emulator inherits: this
  // process only waits from here on.
  if (::setenv(kInTerminalVariable, "1", 1) != 0) return false;
  pid_t pid = 0;
  if (::posix_spawn(&pid, emulator.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace bootleaf
