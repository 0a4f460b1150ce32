// A whole archive from memory through the multi-file driver. The last byte chooses the run (the
// first must be the mark's, and the archive usually ends before the last): bit 0 a key; bit 1 a
// real extraction into a fresh scratch directory (bit 2: with MakeDirectories), after which nothing
// may exist outside the target and nothing in it may be a link; otherwise every output goes through
// OnCheckFile to one scratch file (or is skipped), so the run touches the file system but never
// grows it.
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "archive/parcel.h"
#include "platform/filesys.h"

namespace {

std::string ScratchDirectory() {
  static std::string dir = [] {
    char pattern[] = "/tmp/fuzz-archive-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) std::abort();
    return std::string(made);
  }();
  return dir;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  (void)::remove(path);
  return 0;
}
void RemoveTree(const std::string& path) {
  (void)::nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

int RefuseLinks(const char* path, const struct stat* st, int type, struct FTW*) {
  if (type == FTW_SL || S_ISLNK(st->st_mode)) {
    std::fprintf(stderr, "a link appeared in the target: %s\n", path);
    std::abort();
  }
  return 0;
}

// The run's directories: run/up/target, so that a way out one or two levels up shows.
void ExpandForReal(bootleaf::TParcel& parcel, bootleaf::TStream& source, bool make_directories) {
  using namespace bootleaf;
  const std::string run = ScratchDirectory() + "/run";
  RemoveTree(run);
  if (::mkdir(run.c_str(), 0700) != 0 || ::mkdir((run + "/up").c_str(), 0700) != 0 ||
      ::mkdir((run + "/up/target").c_str(), 0700) != 0)
    std::abort();
  parcel.SetTargetPath(run + "/up/target");
  parcel.MakeDirectories = make_directories;
  try {
    parcel.ExpandArchiveStream(source);
  } catch (const Exception&) {
    // Every failure must be one of ours, with a message.
  }
  if (ListDirectory(run) != std::vector<std::string>{"up"} ||
      ListDirectory(run + "/up") != std::vector<std::string>{"target"}) {
    std::fprintf(stderr, "something was written outside the target\n");
    std::abort();
  }
  (void)::nftw((run + "/up/target").c_str(), RefuseLinks, 16, FTW_PHYS);
  RemoveTree(run);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bootleaf;
  const uint8_t choice = size > 0 ? data[size - 1] : 0;
  TParcel parcel;
  parcel.Key = (choice & 1) ? 0x11223344 : 0;
  int32_t calls = 0;
  parcel.OnShowProgress = [&](int32_t& p) {
    if (++calls == 40) p = -1;
  };
  TBorrowedStream source(data, size);
  if (choice & 2) {
    ExpandForReal(parcel, source, (choice & 4) != 0);
    return 0;
  }
  parcel.SetTargetPath(ScratchDirectory());
  parcel.OnCheckFile = [](std::string& path, TParcelProcessMode) {
    if (path.size() % 7 == 0)
      path = "";  // exercise skipping too
    else
      path = ScratchDirectory() + "/entry";
  };
  try {
    parcel.ExpandArchiveStream(source);
  } catch (const Exception&) {
  }
  return 0;
}
