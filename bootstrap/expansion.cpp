// The expansion stage: the carved archive into the temporary directory, retried once, with the
// gauge following the component's progress events; then the gauge at 100 and a pause.
#include <memory>

#include "bootstrap/cleanup.h"
#include "bootstrap/form1.h"
#include "bootstrap/window_layout.h"
#include "platform/filesys.h"

namespace bootleaf {
namespace {

// Any failure, whatever its kind, counts the same; its own message is never shown. Both
// attempts read the one file that was opened and checked: a name looked up again could lead
// elsewhere by then.
bool TryExpand(TParcel& c, TFileStream* archive) {
  if (archive == nullptr) return false;  // it could not be opened: no attempt can succeed
  try {
    archive->SetPosition(0);
    c.ExpandArchiveStream(*archive);
    return true;
  } catch (...) {
    return false;
  }
}

// The carved archive, opened without following a link and checked on what was opened. Null
// when there is none to open.
std::unique_ptr<TFileStream> OpenOwnArchive(const std::string& path) {
  CheckOwnFile(path);
  std::unique_ptr<TFileStream> file;
  try {
    TOpenOptions options;
    options.no_follow = true;
    file = TFileStream::OpenRead(path, options);
  } catch (const EStreamError&) {
    return nullptr;
  }
  const std::string reason = file->ForeignReason();
  if (!reason.empty()) throw EForeignFile(path, reason);
  return file;
}

}  // namespace

bool TForm1::ExpandArchive() {
  ArchiveCount = 0;  // once: the second attempt counts on
  std::unique_ptr<TFileStream> archive = OpenOwnArchive(Temp(kArchiveFileName));
  if (!TryExpand(c, archive.get()) && !TryExpand(c, archive.get())) {
    archive.reset();
    ui_.ShowMessageBox(ConfigText[kExpandErrorText], kSetupCaption, kMbIconExclamation);
    DeleteTempFiles(TempDir());
    ui_.CloseMainWindow();
    return false;
  }
  ui_.SetGaugePosition(mygauge, 100);
  ui_.ProcessMessages();
  WaitSeconds(2);
  ui_.SetBusyCursor(false);
  return true;
}

// The gauge follows the events while ArchiveCount / ArchiveSize is at most 1: the first
// ArchiveSize / 24000 events of both attempts together, and then stays where it is.
void TForm1::CShowProgress(int32_t& PercentageDone) {
  ArchiveCount = WrappingAdd(ArchiveCount, ProgressStep);
  // With ArchiveSize 0 the ratio has no value: the gauge keeps its position.
  if (ArchiveSize != 0 &&
      static_cast<double>(ArchiveCount) / static_cast<double>(ArchiveSize) <= 1.0)
    ui_.SetGaugePosition(mygauge, PercentageDone);
  ui_.ProcessMessages();
}

// Lasts more than n and at most n + 1 seconds on a clock that never goes back.
void TForm1::WaitSeconds(int64_t n) {
  const int64_t s0 = platform_.clock.WholeSeconds();
  for (;;) {
    ui_.ProcessMessages();
    if (platform_.clock.WholeSeconds() > s0 + n) return;
    ui_.WaitForMessage(kIdleMilliseconds);
  }
}

}  // namespace bootleaf
