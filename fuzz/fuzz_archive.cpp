// A whole archive from memory through the multi-file driver. Every entry is written to one
// scratch file, so the run touches the file system but never grows it.
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "archive/parcel.h"

namespace {
std::string ScratchDirectory() {
  static std::string dir = [] {
    char pattern[] = "/tmp/fuzz-archive-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bootleaf;
  TParcel parcel;
  parcel.SetTargetPath(ScratchDirectory());
  parcel.Key = size > 0 && (data[0] & 1) ? 0x11223344 : 0;
  parcel.OnCheckFile = [](std::string& path, TParcelProcessMode) {
    if (path.size() % 7 == 0) path = "";  // exercise skipping too
    else path = ScratchDirectory() + "/entry";
  };
  int32_t calls = 0;
  parcel.OnShowProgress = [&](int32_t& p) {
    if (++calls == 40) p = -1;
  };
  TBorrowedStream source(data, size);
  try {
    parcel.ExpandArchiveStream(source);
  } catch (const Exception&) {
    // Every failure must be one of ours, with a message.
  }
  return 0;
}
