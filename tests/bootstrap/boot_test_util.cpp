/*
 * Builds complete installer images in memory and prepares the fake platform the bootstrapper's
 * flow runs on. Build joins the parts in a fixed order, so that the trailer at the very end leads
 * back to the config block. A TFlowRun gets its directory and environment first, then its files,
 * and is then started as a whole or stage by stage.
 */
#include "tests/bootstrap/boot_test_util.h"

#include <sys/stat.h>

namespace bootleaf::test {

TConfigTexts SampleTexts() {
  TConfigTexts t;
  t[kCancelCaption] = "Cancel";
  t[kIntroText] = "This prepares the installation.";
  t[kNeedWin32Text] = "This setup needs 32-bit support.";
  t[kSpareText] = "spare";
  t[kExpandErrorText] = "The files could not be unpacked.";
  t[kBusyText] = "Unpacking...";
  t[kLaunchErrorText] = "Setup could not start: ";
  t[kWindowCaption] = "Demo Setup";
  return t;
}

Bytes TInstallerLayout::Build() const {
  TConfigTexts t = texts;
  if (fill_sizes) {
    t[kArchiveSizeText] = std::to_string(archive.size());
    t[kDataSizeText] = std::to_string(data.size());
  }
  std::vector<uint8_t> block = BuildConfigBlock(t);
  block[0] = spare;
  // The block follows the stub directly, so the stub's length is its position.
  const TTrailer trailer = TTrailer::ForBlockPosition(static_cast<int32_t>(stub.size()));
  Bytes out = stub;
  out.insert(out.end(), block.begin(), block.end());
  out.insert(out.end(), archive.begin(), archive.end());
  out.insert(out.end(), data.begin(), data.end());
  // The marker comes from the layout, so a test can spoil it alone.
  out.insert(out.end(), {trailer.b0, trailer.b1, trailer.b2, marker});
  return out;
}

TFlowRun::TFlowRun() {
  ::mkdir(TempDir().c_str(), 0700);
  fake.environment_block = {"PATH=/bin", "TMP=" + TempDir()};
  fake.module_file_name = Exe();
}

int TFlowRun::Run() { return _kestra(platform); }

std::unique_ptr<TForm1> TFlowRun::MakeForm() {
  fake.SetApplicationTitle("Bootleaf");
  auto form = std::make_unique<TForm1>(platform);
  fake.SetTimerEnabled(false);
  return form;
}

Bytes ArchiveOf(const std::vector<std::string>& names) {
  TArchiveBuilder builder("NON");
  for (const std::string& name : names) builder.Stored(name, ToBytes(name));
  return builder.Build();
}

}  // namespace bootleaf::test
