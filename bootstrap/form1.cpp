// Start-up, the configuration reader, the window's handlers and the entry.
#include "bootstrap/form1.h"

#include "bootstrap/cleanup.h"
#include "bootstrap/temp_dir.h"
#include "bootstrap/window_layout.h"
#include "platform/codepage.h"
#include "platform/file_owner.h"
#include "platform/filesys.h"

namespace bootleaf {
namespace {

// A path as the host shows it ("/tmp/x/wox.dat" rather than "/tmp/x\wox.dat"), still ANSI.
std::string DisplayPath(const std::string& path) {
  std::string ansi;
  return Utf8ToAnsi(HostPath(path), ansi) ? ansi : path;
}

}  // namespace

// The refusal is the safe side, but a shared TMP such as /tmp stays blocked for as long as the
// other user's file lies there, so the message names the way out.
EForeignFile::EForeignFile(const std::string& path, const std::string& reason)
    : Exception("Refusing to use '" + DisplayPath(path) + "': " + reason +
                ". Set TMP to a directory of your own and start setup again.") {}

void CheckOwnFile(const std::string& path) {
  const std::string reason = ForeignEntryReason(path);
  if (!reason.empty()) throw EForeignFile(path, reason);
}

TForm1::TForm1(TPlatform& platform) : platform_(platform), ui_(platform.ui) {
  // The component's settings as stored with the window.
  c.OnShowProgress = [this](int32_t& PercentageDone) { CShowProgress(PercentageDone); };
  c.SetTargetPath("c:\\temp\\");
  c.MakeDirectories = false;
  c.ExceptionOnFileError = false;
  c.Key = 0;
  c.CheckSpaceBeforeExpand = false;
  // The temporary directory may be shared: never write into a file another user planted there.
  c.RefuseForeignFiles = true;
  ui_.CreateMainWindow(Form1Description(), *this);
}

TForm1::~TForm1() {
  try {
    FormDestroy();
  } catch (...) {
    // Nothing is reported on the way out.
  }
  ui_.DestroyMainWindow();
}

template <class Handler>
void TForm1::Guarded(Handler&& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    ui_.ShowException(e.what());
  }
}

std::string TForm1::Temp(const char* name) const {
  // Without a directory the name would land in the root.
  if (TempDir().empty()) throw ENoTempDir();
  return TempPath(TempDir(), name);
}

void TForm1::Create() {
  Guarded([this] { FormCreate(); });
}

void TForm1::FormCreate() {
  try {
    ConfigText[kTempDir] = GetTempDir(platform_.environment);
  } catch (const Exception& e) {
    // Only the private default directory can fail to appear; without it nothing can be put
    // anywhere safely, so the run ends here.
    ui_.ShowException(e.Message());
    ui_.CloseMainWindow();
    return;
  }
  c.SetTargetPath(TempDir() + "\\");
  ui_.ProcessMessages();
  ReadConfiguration();
}

void TForm1::ReadConfiguration() {
  image_ = platform_.environment.OpenModuleFile();
  const TTrailer trailer = ReadTrailer(*image_);
  if (!trailer.Valid()) {
    image_.reset();
    ui_.CloseMainWindow();
    return;
  }
  PayloadStart = ReadConfigTexts(*image_, trailer.BlockPosition(), ConfigText);
  // A size that does not convert raises here: the captions keep their stored values.
  ArchiveSize = StrToInt(ConfigText[kArchiveSizeText]);
  DataSize = StrToInt(ConfigText[kDataSizeText]);
  ui_.SetWindowCaption(ConfigText[kWindowCaption]);
  ui_.SetLabelText(Label1, ConfigText[kIntroText]);
  ui_.SetButtonCaption(Button2, ConfigText[kCancelCaption]);
}

void TForm1::Timer1Timer() {
  ui_.SetTimerEnabled(false);  // first, so the flow starts only once
  Button1Click();
}

void TForm1::Button1Click() {
  try {
    CarvePayload();
    if (!ExpandArchive()) return;
    LaunchSetup();
  } catch (const EForeignFile& e) {
    ui_.ShowMessageBox(e.Message(), kSetupCaption, kMbIconExclamation);
    DeleteTempFiles(TempDir());
    ui_.CloseMainWindow();
  }
}

void TForm1::Button2Click() {
  (void)DeleteFile(Temp(kCancelledFileName));
  ui_.Terminate();
}

void TForm1::FormDestroy() { (void)DeleteFile(Temp(kArchiveFileName)); }

void TForm1::TimerFired() {
  Guarded([this] { Timer1Timer(); });
}

void TForm1::ButtonClicked(int control_id) {
  if (control_id == Button2) Guarded([this] { Button2Click(); });
}

int _kestra(TPlatform& platform) {
  try {
    platform.ui.SetApplicationTitle("Bootleaf");
    TForm1 form(platform);
    form.Create();
    platform.ui.Run();
  } catch (const std::exception&) {
    // The exit code is 0 on every way out.
  }
  platform.environment.ReleaseDefaultTempDir();
  return 0;
}

}  // namespace bootleaf
