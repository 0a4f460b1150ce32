// The bootstrapper's entry on POSIX: the terminal user interface, the process environment, the
// process launcher and the monotonic clock, handed to _kestra.
#include <signal.h>

#include <cstdlib>

#include "bootstrap/config_block.h"
#include "bootstrap/form1.h"
#include "platform/clock_source.h"
#include "platform/posix/host.h"

namespace {

// Double-clicked on a desktop, the installer has no terminal for its window and would show
// nothing: it runs once more in a terminal emulator and waits for that run, unless it was
// packed with --no-terminal. Without an emulator, or a payload, it runs as it is.
bool RanInTerminal(bootleaf::TPosixEnvironment& environment) {
  if (!bootleaf::WantsTerminal()) return false;
  const char* search_path = std::getenv("PATH");
  const std::string emulator = bootleaf::FindTerminalEmulator(search_path ? search_path : "");
  if (emulator.empty() || environment.ModuleDescriptor() < 0) return false;
  try {
    const std::unique_ptr<bootleaf::TStream> image = environment.OpenModuleFile();
    const bootleaf::TTrailer trailer = bootleaf::ReadTrailer(*image);
    if (!trailer.Valid() ||
        (bootleaf::ReadSpareByte(*image, trailer.BlockPosition()) & bootleaf::kSpareNoTerminal))
      return false;
  } catch (const std::exception&) {
    return false;  // the run as it is reports it
  }
  return bootleaf::RunInTerminal(emulator, environment.ModuleDescriptor());
}

}  // namespace

int main() {
  // A closed standard error must not end the run halfway (the exit code is 0 on every way out).
  ::signal(SIGPIPE, SIG_IGN);
  try {
    bootleaf::TPosixEnvironment environment;
    if (RanInTerminal(environment)) return 0;
    bootleaf::TTerminalUserInterface ui;
    bootleaf::TPosixProcessLauncher processes;
    processes.before_start = [&ui] { ui.HandOverTerminal(); };
    bootleaf::TPlatform platform{ui, environment, processes, bootleaf::SystemClock()};
    return bootleaf::_kestra(platform);
  } catch (...) {
    return 0;
  }
}
