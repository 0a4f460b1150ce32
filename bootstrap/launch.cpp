// The launch stage: the 32-bit setup program when the system runs it and it was expanded, else
// the 16-bit one; started, waited for, a start failure reported; then the cleanup and the end.
#include <algorithm>

#include "bootstrap/cleanup.h"
#include "bootstrap/form1.h"
#include "bootstrap/temp_dir.h"
#include "platform/filesys.h"

namespace bootleaf {
namespace {

// A hidden or system file of that name counts as missing.
bool IsOrdinaryFile(const std::string& path) {
  uint16_t attributes = 0;
  return FindFirst(path, 0, attributes) &&
         (attributes & (kAttrHidden | kAttrSystem | kAttrDirectory)) == 0;
}

}  // namespace

void TForm1::LaunchSetup() {
  std::string command_line = Temp(kSetup16FileName);
  if (platform_.processes.Supports32BitPrograms()) {
    if (IsOrdinaryFile(Temp(kSetup32FileName))) command_line = Temp(kSetup32FileName);
  } else if (!IsOrdinaryFile(command_line)) {
    ui_.ShowMessageBox(ConfigText[kNeedWin32Text], kSetupCaption, kMbOk);
    command_line = Temp(kSetup32FileName);
  }
  CheckOwnFile(command_line);
  const uint32_t result = ExecAndWait(command_line, kShowNormal);
  if (result < kFirstProgramHandle) {
    std::string text = ConfigText[kLaunchErrorText] + std::to_string(result);
    text.resize(std::min<std::size_t>(text.size(), kMaxTextLength));  // joined strings hold 255
    ui_.ShowMessageBox(text, kSetupCaption, kMbIconExclamation);
  }
  DeleteTempFiles(TempDir());
  ui_.Terminate();
}

// Started and ended: 32. The wait polls, pumping messages, until the program has ended or the
// application has been asked to end (the program may then still be running).
uint32_t TForm1::ExecAndWait(const std::string& command_line, uint16_t show_command) {
  const TProgramHandle r = platform_.processes.StartProgram(command_line, show_command);
  if (r < kFirstProgramHandle) return r;
  for (;;) {
    ui_.ProcessMessages();
    if (ui_.Terminated() || platform_.processes.ProgramEnded(r)) break;
    ui_.WaitForMessage(kIdleMilliseconds);
  }
  return kFirstProgramHandle;
}

}  // namespace bootleaf
