// The POSIX backends of the user interface, the environment and the process launcher, for the
// program's entry to put together.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/process.h"
#include "platform/ui.h"

namespace bootleaf {

// Draws the window in the terminal when standard output is one (and wide enough, and TERM is
// not "dumb"): caption, picture, text, a gauge bar without percentage text and the button, which
// any key press triggers while it is enabled; message boxes appear in place and Enter dismisses
// them. Otherwise nothing is drawn and each message box becomes one line "CAPTION: TEXT" on
// standard error, answered with OK. In both modes SIGINT, SIGTERM and SIGHUP close the window,
// as its system menu would.
class TTerminalUserInterface final : public TUserInterface {
 public:
  // Decides the mode once, from the standard streams and the environment.
  TTerminalUserInterface();
  ~TTerminalUserInterface() override;

  bool Drawing() const { return drawing_; }
  // Before another program shares the terminal: leaves it as it was found, and the next drawing
  // starts below whatever that program writes.
  void HandOverTerminal();

  void SetApplicationTitle(const std::string& title) override { title_ = title; }
  const std::string& ApplicationTitle() const override { return title_; }
  void CreateMainWindow(const TWindowDescription& description, TWindowEvents& events) override;
  void Run() override;
  void DestroyMainWindow() override;
  void SetWindowCaption(const std::string& caption) override;
  void SetLabelText(int control_id, const std::string& text) override;
  void SetButtonCaption(int control_id, const std::string& caption) override;
  void SetButtonEnabled(int control_id, bool enabled) override;
  void SetBusyCursor(bool busy) override;
  void SetTimerEnabled(bool enabled) override;
  void ProcessMessages() override;
  void WaitForMessage(int max_milliseconds) override;
  int ShowMessageBox(const std::string& text, const std::string& caption, uint16_t flags) override;
  void CloseMainWindow() override { terminated_ = true; }
  void Terminate() override { terminated_ = true; }
  bool Terminated() const override { return terminated_; }

 protected:
  void ApplyGaugePosition(int control_id, int position) override;

 private:
  struct TControlState {
    TControlDescription description;
    std::string text;
    bool enabled = true;
    int position = 0;
  };
  TControlState* Control(int control_id);
  bool ReadKeys();  // true when a key was pressed
  void SetRawKeys(bool raw);
  void Draw();
  std::vector<std::string> WindowLines() const;
  std::vector<std::string> BoxLines(const std::string& text, const std::string& caption,
                                    uint16_t flags) const;
  void Show(const std::vector<std::string>& lines);
  int64_t MillisecondsToTimer() const;

  bool drawing_ = false;
  bool colour_ = false;
  bool unicode_ = false;
  bool keys_ = false;  // standard input is a terminal we may read keys from
  std::string title_;
  TWindowDescription description_;
  TWindowEvents* events_ = nullptr;
  std::vector<TControlState> controls_;
  std::string caption_;
  bool busy_ = false;
  bool timer_enabled_ = false;
  int64_t timer_due_ms_ = 0;
  bool terminated_ = false;
  bool shown_ = false;
  bool dirty_ = false;
  int lines_on_screen_ = 0;  // of the last drawing, to move back over it
  bool raw_ = false;
  bool have_saved_termios_ = false;
  termios saved_termios_{};
  bool signals_installed_ = false;
};

class TPosixEnvironment final : public TEnvironment {
 public:
  ~TPosixEnvironment() override;
  std::vector<std::string> EnvironmentBlock() override;
  // A new stream on the running file each time, reached through ModuleDescriptor.
  std::unique_ptr<TStream> OpenModuleFile() override;
  // The running file, opened once through /proc/self/exe (close-on-exec); -1 when it cannot be.
  int ModuleDescriptor();
  // mkdtemp "bootleaf-XXXXXX" under $TMPDIR, else "/tmp"; made once per run.
  std::string DefaultTempDir() override;
  void ReleaseDefaultTempDir() override;

 private:
  std::string made_;  // host path of the directory DefaultTempDir made
  int module_ = -1;
};

// posix_spawn with the argument vector [path] and no shell. The file is the one the expansion
// just wrote: it must be a regular file of ours, reached without a symbolic link, and it gets its
// owner's execute bit if it lacks it. Start failures map to the small codes of process.h.
class TPosixProcessLauncher final : public TProcessLauncher {
 public:
  std::function<void()> before_start;  // e.g. TTerminalUserInterface::HandOverTerminal

  TProgramHandle StartProgram(const std::string& path, uint16_t show_command) override;
  bool ProgramEnded(TProgramHandle handle) override;  // waitpid without blocking
  bool Supports32BitPrograms() override { return true; }

 private:
  std::vector<pid_t> children_;  // handle - 32; 0 once reaped
};

// The code below 32 for a start that failed with errno e.
uint32_t StartErrorCode(int e);

// Started from a desktop the installer has no terminal to draw its window in. It then runs once
// more in a terminal emulator; the re-run carries this variable, so it never loops.
inline constexpr const char* kInTerminalVariable = "BOOTLEAF_IN_TERMINAL";
// Neither standard input nor standard output is a terminal, DISPLAY or WAYLAND_DISPLAY names a
// display, and this is not the re-run.
bool WantsTerminal();
// The path of the first known emulator found in the absolute directories of search_path (PATH's
// value), in the order x-terminal-emulator, xdg-terminal-exec, gnome-terminal, konsole,
// xfce4-terminal, xterm; empty when there is none.
std::string FindTerminalEmulator(const std::string& search_path);
// The arguments emulator (a path; its last component names it) takes in front of the program,
// to run it and wait until it has ended; those not needed are null.
std::array<const char*, 2> TerminalArguments(const std::string& emulator);
// Runs the running image, reached through module_descriptor of this process, in emulator with
// kInTerminalVariable set, and waits for the emulator. False when it could not be started.
bool RunInTerminal(const std::string& emulator, int module_descriptor);

}  // namespace bootleaf
