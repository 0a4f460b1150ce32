// TForm1, the bootstrapper's window and its flow: FormCreate reads where the temporary files go
// and the texts behind the program image; two seconds later Timer1Timer runs Button1Click, which
// carves the payload into the temporary directory, expands the archive and starts the setup
// program; the temporary files are deleted and the program ends. Cancel (Button2Click) works
// until the flow disables it.
//
// Ownership: the form borrows the platform for its lifetime and owns the archive component c.
// It creates the main window when constructed and destroys it (running FormDestroy) when
// destroyed, so FormDestroy runs on every way out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "archive/parcel.h"
#include "bootstrap/config_block.h"
#include "platform/clock_source.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "platform/ui.h"

namespace bootleaf {

// The services the flow uses, borrowed for the run; it calls the host through nothing else.
struct TPlatform {
  TUserInterface& ui;
  TEnvironment& environment;
  TProcessLauncher& processes;
  TClockSource& clock;
};

inline constexpr int32_t CopyBlockSize = 2049;  // bytes per read while carving, not 2048
inline constexpr int32_t ProgressStep = 24000;  // added to ArchiveCount per progress event
// How long a polling loop (WaitSeconds, ExecAndWait) lets the processor go between passes.
inline constexpr int kIdleMilliseconds = 10;

inline constexpr const char* kSetupCaption = "Setup";
inline constexpr const char* kCarveErrorText = "File corrupted! Try download again!";
inline constexpr const char* kCarveErrorCaption = "Invalid file";

// A temporary file of ours that turned out to be a symbolic link or somebody else's file: it is
// neither written into nor started.
class EForeignFile : public Exception {
 public:
  EForeignFile(const std::string& path, const std::string& reason);
};

class TForm1 final : public TWindowEvents {
 public:
  // Creates the main window from Form1Description (its timer starts counting) and sets up c
  // with its stored settings. FormCreate is not run yet.
  explicit TForm1(TPlatform& platform);
  ~TForm1();
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // Runs FormCreate as the window system would: a failure goes to the general error report.
  void Create();

  // The window's handlers.
  void FormCreate();
  void Timer1Timer();
  void Button1Click();
  void Button2Click();
  void CShowProgress(int32_t& PercentageDone);
  void FormDestroy();

  // The steps and stages, in the order the flow runs them.
  // Opens the program's own file (kept as image_), reads the trailer, the ten texts, the sizes,
  // sets the three captions.
  void ReadConfiguration();
  // "wox.dat" and "zdata1.dsk" out of image_, which is let go at the end; a failure is shown,
  // the flow goes on.
  void CarvePayload();
  bool ExpandArchive();  // false when both attempts failed and the program is ending
  void LaunchSetup();    // choose, start and wait; always ends the program
  void WaitSeconds(int64_t n);
  uint32_t ExecAndWait(const std::string& command_line, uint16_t show_command);

  // TWindowEvents.
  void TimerFired() override;
  void ButtonClicked(int control_id) override;

  // The values the stages share for the run.
  TConfigTexts ConfigText;
  int32_t PayloadStart = 0;
  int32_t ArchiveSize = 0;
  int32_t DataSize = 0;
  int32_t ArchiveCount = 0;
  int32_t DataCount = 0;
  TParcel c;

  const std::string& TempDir() const { return ConfigText[kTempDir]; }

 private:
  template <class Handler>
  void Guarded(Handler&& handler);
  std::string Temp(const char* name) const;
  // One part; the gauge shows copied_before + count of ArchiveSize + DataSize.
  void CopyPart(TStream& source, const std::string& target_path, int32_t size, int32_t& count,
                double copied_before, uint8_t* buffer);
  void ShowCarvingProgress(double done);

  TPlatform& platform_;
  TUserInterface& ui_;
  // The program's own file, opened once by ReadConfiguration and read until carving ends: the
  // payload carved is the one behind the texts read, whatever happens to the file's name.
  std::unique_ptr<TStream> image_;
};

// Raises EForeignFile when path is a symbolic link or belongs to another user.
void CheckOwnFile(const std::string& path);

// The program's entry: sets the title, creates Form1, runs the message loop, destroys the
// window. Returns the exit code, 0 on every way out.
int _kestra(TPlatform& platform);

}  // namespace bootleaf
