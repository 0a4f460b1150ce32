// Runs a program on a pseudo-terminal of its own, as a user at a terminal would: for the tests
// of what the tools and the installer draw and ask there; and through the shell, for command
// lines with pipes and redirections. POSIX only.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bootleaf::test {

struct TTerminalRun {
  int exit_code = -1;  // 128 + the signal when one ended it
  std::string screen;  // everything it wrote, until it ended
};

struct TTerminalOptions {
  std::string cwd;                                // empty: the test's own
  const std::vector<std::string>* env = nullptr;  // the whole environment; null: the test's
  std::string typed;                              // keys pressed at once (the terminal keeps them)
  // Asked after each piece of output with the screen so far; keys it returns are pressed.
  std::function<std::string(const std::string& screen)> respond;
};

// Runs command through /bin/sh and collects what it writes to standard output. Returns its exit
// status; -1 when it did not exit by itself (a signal) or could not be started.
int RunShell(const std::string& command, std::string& output);

// argv[0] is the program's path. The terminal is 80 x 24 and TERM is "xterm" unless env says
// otherwise. A failsafe ends the wait after two minutes without output; nothing waits for a
// time to pass.
TTerminalRun RunOnTerminal(const std::vector<std::string>& argv, const TTerminalOptions& options);

}  // namespace bootleaf::test
