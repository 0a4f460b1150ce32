// The Win32 backends of the user interface, the environment and the process launcher, for the
// program's entry (bootstrap/main_win32.cpp) to put together.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/process.h"
#include "platform/ui.h"
#include "platform/win32/system.h"

namespace bootleaf {

// The main window as real Windows controls, built from its description: a fixed dialog frame
// with only the system menu, the client area scaled from the description's pixels per inch to
// the screen's, centred; labels are STATIC controls, the picture a STATIC bitmap, the gauge a
// smooth progress bar, buttons push buttons; the timer is a window timer. Message boxes are
// MessageBox, owned by the main window so that it cannot be used meanwhile.
class TWin32UserInterface final : public TUserInterface {
 public:
  // instance: where the resources are (the picture named after its control, icon 1);
  // show_command: how the first showing shows the window (WinMain's).
  TWin32UserInterface(HINSTANCE instance, int show_command);
  ~TWin32UserInterface() override;
  TWin32UserInterface(const TWin32UserInterface&) = delete;
  TWin32UserInterface& operator=(const TWin32UserInterface&) = delete;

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
  void CloseMainWindow() override { Terminate(); }
  void Terminate() override;
  bool Terminated() const override { return terminated_; }

  // For tests: the windows, and the pixels per inch the window was laid out for.
  HWND MainWindow() const { return window_; }
  HWND ControlWindow(int control_id) const;
  int ScreenPixelsPerInch() const { return dpi_; }

 protected:
  void ApplyGaugePosition(int control_id, int position) override;

 private:
  struct TControl {
    TControlDescription description;
    HWND window = nullptr;
  };
  static LRESULT CALLBACK WindowProcedure(HWND window, UINT message, WPARAM w, LPARAM l);
  LRESULT Handle(UINT message, WPARAM w, LPARAM l);
  void Dispatch(MSG& message);
  int Scale(int design_pixels) const;
  const TControl* Control(int control_id) const;
  HWND CreateControl(const TControlDescription& control);
  HBITMAP LoadPicture(const TControlDescription& control);
  void LoadIcons();
  void StartTimer();

  HINSTANCE instance_;
  int show_command_;
  std::string title_;
  TWindowDescription description_;
  TWindowEvents* events_ = nullptr;
  HWND window_ = nullptr;
  std::vector<TControl> controls_;
  int dpi_ = 96;
  HFONT font_ = nullptr;
  HBRUSH background_ = nullptr;
  HBITMAP picture_ = nullptr;
  HICON icon_ = nullptr, small_icon_ = nullptr;
  HWND focus_ = nullptr;  // the control to give the focus back to on reactivation
  bool busy_ = false;
  bool timer_enabled_ = false;
  bool terminated_ = false;
  bool shown_ = false;
};

class TWin32Environment final : public TEnvironment {
 public:
  // GetEnvironmentStringsW in the ANSI code page; entries it cannot represent are left out.
  std::vector<std::string> EnvironmentBlock() override;
  // The running file, in the ANSI code page; through its short name when the long one has
  // characters that code page lacks.
  std::string ModuleFileName();
  // That file, others kept from writing, renaming or deleting it while it is open.
  std::unique_ptr<TStream> OpenModuleFile() override;
  std::string DefaultTempDir() override { return "c:\\temp"; }
  void ReleaseDefaultTempDir() override {}
};

// CreateProcess with the path as the program to run (lpApplicationName): no command-line
// parsing decides which file starts. The file is held open, without write or delete sharing,
// from the check that it is ours until the program has started, so it cannot be swapped.
class TWin32ProcessLauncher final : public TProcessLauncher {
 public:
  ~TWin32ProcessLauncher() override;
  TProgramHandle StartProgram(const std::string& path, uint16_t show_command) override;
  bool ProgramEnded(TProgramHandle handle) override;  // the process handle is signalled
  // The kernel exports "GetVersionExA" where 32-bit programs run (the probe of the 16-bit
  // kernel asked for "GetVersionEx", which 32-bit kernels export as ...A and ...W).
  bool Supports32BitPrograms() override;

 private:
  std::vector<HANDLE> processes_;  // handle - 32; null once ended
};

// The code below 32 for a start that failed with a Win32 error.
uint32_t StartErrorCode(DWORD error);

}  // namespace bootleaf
