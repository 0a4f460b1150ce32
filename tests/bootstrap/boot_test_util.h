// Shared pieces of the bootstrapper's tests: installers laid out byte by byte, and a run of the
// flow on the fake platform in a fresh directory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bootstrap/config_block.h"
#include "bootstrap/form1.h"
#include "platform/fake/fake_system.h"
#include "tests/test_util.h"

namespace bootleaf::test {

// Texts a test installer carries (entries 1 to 8; the sizes are filled in by Layout unless set).
TConfigTexts SampleTexts();

// stub, spare byte, texts, archive, data, trailer: the packer's layout.
struct TInstallerLayout {
  Bytes stub = Bytes(1000, 0x4D);
  TConfigTexts texts = SampleTexts();
  Bytes archive;
  Bytes data;
  bool fill_sizes = true;  // ArchiveSizeText and DataSizeText from the parts
  uint8_t spare = 0;
  uint8_t marker = TrailerMarker;

  Bytes Build() const;
};

// One run of the flow on the fake platform. The temporary directory is "tmp" in a fresh
// directory, the program's own file "setup.exe" beside it.
class TFlowRun {
 public:
  TFlowRun();
  std::string TempDir() const { return root.File("tmp"); }
  std::string Temp(const std::string& name) const { return TempDir() + "/" + name; }
  std::string Exe() const { return root.File("setup.exe"); }
  void WriteExe(const Bytes& bytes) const { WriteFileBytes(Exe(), bytes); }
  void WriteTemp(const std::string& name, const Bytes& bytes = ToBytes("x")) const {
    WriteFileBytes(Temp(name), bytes);
  }
  bool TempExists(const std::string& name) const { return FileExists(Temp(name)); }
  std::vector<std::string> TempNames() const { return ListDirectoryNames(TempDir()); }

  // The whole program: _kestra on the fake. Returns its exit code.
  int Run();
  // A form for calling the stages one at a time, as _kestra would make it but with its timer
  // stopped, so that waits inside a stage do not start the flow.
  std::unique_ptr<TForm1> MakeForm();

  TTempDir root;
  fake::TFakeSystem fake;
  TPlatform platform{fake, fake, fake, fake};
};

// An archive of stored entries, one per name, each holding its own name as content.
Bytes ArchiveOf(const std::vector<std::string>& names);

}  // namespace bootleaf::test
