// Reopening the installer in a terminal emulator when it was started from a desktop without one
// (a double-click): its window is drawn only in a terminal, so it would show nothing.
#include <errno.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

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
  const char* before_program[3];  // up to the first null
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

std::string FindTerminalEmulator(const std::string& search_path) {
  for (const auto& emulator : kEmulators) {
    for (std::size_t start = 0; start <= search_path.size();) {
      std::size_t end = search_path.find(':', start);
      if (end == std::string::npos) end = search_path.size();
      // An empty entry means the current directory: never a place to take a program from here.
      const std::string directory = search_path.substr(start, end - start);
      if (!directory.empty() && directory[0] == '/') {
        const std::string path = directory + "/" + emulator.name;
        if (ExecutableFile(path)) return path;
      }
      start = end + 1;
    }
  }
  return "";
}

std::vector<std::string> TerminalCommand(const std::string& emulator, const std::string& program) {
  const std::string name = emulator.substr(emulator.find_last_of('/') + 1);
  std::vector<std::string> command = {emulator};
  for (const auto& known : kEmulators)
    if (name == known.name)
      for (const char* argument : known.before_program)
        if (argument != nullptr) command.push_back(argument);
  command.push_back(program);
  return command;
}

bool RunInTerminal(const std::string& emulator, int module_descriptor) {
  // The running image, through the descriptor this process holds open while it waits: the file
  // at the program's path may have been replaced since it started, and an emulator that hands
  // the program to a server process passes on no descriptor, so the path names this process.
  const std::string program =
      "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(module_descriptor);
  std::vector<std::string> command = TerminalCommand(emulator, program);
  std::vector<char*> argv;
  for (std::string& argument : command) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::string marker = std::string(kInTerminalVariable) + "=1";
  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(marker.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, emulator.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0)
    return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace bootleaf
