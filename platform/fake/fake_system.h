// The test double of the platform layer: one object that is the user interface, the environment,
// the process launcher and the clock, all on a virtual clock in milliseconds. It plays a script
// (environment, user actions at given moments, how started programs behave) and records every
// change of the window, every message box and every started program with the moment it happened.
//
// Time passes only where the program waits: in Run between events and in WaitForMessage. Events
// due at the same moment are delivered timer first, then user actions in the order scripted.
// Files are real: the flow tests run in a fresh directory.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/clock_source.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/ui.h"

namespace bootleaf::fake {

// Thrown (deliberately not a std::exception, so no handler of the program swallows it) when the
// program waits for something that will never happen or runs past time_limit_ms.
struct TFakeStuck {
  std::string why;
};

struct TRecord {
  int64_t at_ms = 0;
  std::string what;  // e.g. "Label1.text Please wait", "mygauge.position 72", "start /t/x.exe"
};

struct TMessageBoxRecord {
  int64_t at_ms = 0;
  std::string text, caption;
  uint16_t flags = 0;
  bool busy_cursor = false;  // the cursor while the box was up
};

struct TStartRecord {
  int64_t at_ms = 0;
  std::string path;
  uint16_t show_command = 0;
  TProgramHandle result = 0;
};

// How a started program behaves. Unscripted programs start when their file exists (else the
// start fails with 2, file not found) and end at once.
struct TProgramScript {
  std::optional<uint32_t> start_error;  // below 32: the start fails with this code
  int64_t runs_for_ms = 0;
  std::function<void(const std::string& path)> on_start;  // e.g. to look at the files then
};

class TFakeSystem final : public TUserInterface,
                          public TEnvironment,
                          public TProcessLauncher,
                          public TClockSource {
 public:
  // --- The script.
  std::vector<std::string> environment_block;
  std::string module_file_name;  // the program's own file, a real one
  std::string default_temp_dir = "c:\\temp";
  bool supports_32bit = true;
  int64_t clock_start_ms = 0;  // the whole-seconds clock reads (clock_start_ms + Now()) / 1000
  int64_t time_limit_ms = 3'600'000;
  std::map<std::string, TProgramScript> programs;  // by file name, e.g. "wox_s32.exe"

  void ClickAt(int64_t at_ms, int control_id);
  void CloseAt(int64_t at_ms);  // from the window's system menu

  // --- What happened.
  int64_t Now() const { return now_ms_; }
  const std::vector<TRecord>& Records() const { return records_; }
  std::vector<std::string> Log() const;                           // the records without their times
  std::vector<std::string> Log(const std::string& prefix) const;  // only those beginning so
  std::vector<int> GaugePositions() const;
  const std::vector<TMessageBoxRecord>& MessageBoxes() const { return boxes_; }
  const std::vector<TStartRecord>& Started() const { return started_; }
  const TWindowDescription& Description() const { return description_; }

  // The window as it stands.
  std::string caption, label_text, button_caption;
  bool button_enabled = true, busy_cursor = false, timer_enabled = false;
  int gauge_position = 0;
  bool created = false, shown = false, destroyed = false;
  bool default_temp_dir_made = false, default_temp_dir_released = false;

  // TUserInterface.
  void SetApplicationTitle(const std::string& title) override;
  const std::string& ApplicationTitle() const override { return title_; }
  void CreateMainWindow(const TWindowDescription& description, TWindowEvents& events) override;
  void Run() override;
  void DestroyMainWindow() override;
  void SetWindowCaption(const std::string& text) override;
  void SetLabelText(int control_id, const std::string& text) override;
  void SetButtonCaption(int control_id, const std::string& text) override;
  void SetButtonEnabled(int control_id, bool enabled) override;
  void SetBusyCursor(bool busy) override;
  void SetTimerEnabled(bool enabled) override;
  void ProcessMessages() override;
  void WaitForMessage(int max_milliseconds) override;
  int ShowMessageBox(const std::string& text, const std::string& box_caption,
                     uint16_t flags) override;
  void CloseMainWindow() override;
  void Terminate() override;
  bool Terminated() const override { return terminated_; }

  // TEnvironment.
  std::vector<std::string> EnvironmentBlock() override { return environment_block; }
  // Opens module_file_name and records "open module_file_name": the flow opens its file once.
  std::unique_ptr<TStream> OpenModuleFile() override;
  std::string DefaultTempDir() override;
  void ReleaseDefaultTempDir() override;

  // TProcessLauncher.
  TProgramHandle StartProgram(const std::string& path, uint16_t show_command) override;
  bool ProgramEnded(TProgramHandle handle) override;
  bool Supports32BitPrograms() override { return supports_32bit; }

  // TClockSource.
  int64_t WholeSeconds() override { return (clock_start_ms + now_ms_) / 1000; }

 protected:
  void ApplyGaugePosition(int control_id, int position) override;

 private:
  struct TAction {
    int64_t at_ms;
    bool close;  // else a click
    int control_id;
  };
  void Record(std::string what);
  std::string ControlName(int control_id) const;
  // The earliest event due by now, delivered; false when none is.
  bool DeliverOne();
  std::optional<int64_t> NextEventTime() const;
  void AdvanceTo(int64_t at_ms);

  std::string title_;
  TWindowDescription description_;
  TWindowEvents* events_ = nullptr;
  int64_t now_ms_ = 0;
  int64_t timer_due_ms_ = 0;
  bool terminated_ = false;
  std::vector<TAction> actions_;
  std::size_t next_action_ = 0;
  std::vector<TRecord> records_;
  std::vector<TMessageBoxRecord> boxes_;
  std::vector<TStartRecord> started_;
  std::vector<int64_t> ends_at_ms_;  // per started program
};

}  // namespace bootleaf::fake
