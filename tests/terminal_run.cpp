/*
 * Captures what a child program writes, through a shell pipe or on a pseudo-terminal. For the
 * terminal, the argument arrays are built before the fork. The child then becomes the program,
 * while the parent alternates reading with sending keys, and finally reaps it.
 */
#include "tests/terminal_run.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace bootleaf::test {

int RunShell(const std::string& command, std::string& output) {
  output.clear();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  const int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TTerminalRun RunOnTerminal(const std::vector<std::string>& argv, const TTerminalOptions& options) {
  std::vector<std::string> words = argv;
  std::vector<char*> args;
  // These pointers reach into words, which must stay unchanged until exec.
  for (std::string& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  std::vector<std::string> env_copy;
  std::vector<char*> envp;
  if (options.env != nullptr) {
    env_copy = *options.env;
    for (std::string& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  TTerminalRun run;
  winsize size{};
  size.ws_row = 24;
  size.ws_col = 80;
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
  // A failed fork leaves exit_code at -1 and the screen empty.
  if (pid < 0) return run;
  if (pid == 0) {
    // _exit keeps the forked copy from flushing stdio buffers inherited from the parent.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    if (options.env != nullptr) {
      ::execve(args[0], args.data(), envp.data());
    } else {
      ::setenv("TERM", "xterm", 1);
      ::execv(args[0], args.data());
    }
    ::_exit(127);
  }
  if (!options.typed.empty()) (void)!::write(master, options.typed.data(), options.typed.size());
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) break;  // a failsafe only
    char buffer[4096];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    // Linux reports the closed terminal as a read error, not as zero bytes.
    if (n <= 0) break;  // the child has ended and closed the terminal
    run.screen.append(buffer, static_cast<std::size_t>(n));
    if (options.respond) {
      // The screen accumulates, so an answered prompt is still in it at the next call.
      const std::string keys = options.respond(run.screen);
      if (!keys.empty()) (void)!::write(master, keys.data(), keys.size());
    }
  }
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ::close(master);
  // Exit status 3 gives 3; SIGKILL, signal 9, gives 137.
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace bootleaf::test
