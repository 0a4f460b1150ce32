// The bootstrapper's entry on POSIX: the terminal user interface, the process environment, the
// process launcher and the monotonic clock, handed to _kestra.
#include <signal.h>

#include "bootstrap/form1.h"
#include "platform/clock_source.h"
#include "platform/posix/host.h"

int main() {
  // A closed standard error must not end the run halfway (the exit code is 0 on every way out).
  ::signal(SIGPIPE, SIG_IGN);
  try {
    bootleaf::TTerminalUserInterface ui;
    bootleaf::TPosixEnvironment environment;
    bootleaf::TPosixProcessLauncher processes;
    processes.before_start = [&ui] { ui.HandOverTerminal(); };
    bootleaf::TPlatform platform{ui, environment, processes, bootleaf::SystemClock()};
    return bootleaf::_kestra(platform);
  } catch (...) {
    return 0;
  }
}
