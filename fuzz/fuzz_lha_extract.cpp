// Whole LHA archives extracted into a scratch directory, as `parcel x --links` does: whatever
// the input, nothing may appear beside the target directory, and only the tool's own
// exceptions may come out.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "tools/lha_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace bootleaf;
  namespace fs = std::filesystem;
  static const fs::path jail = [] {
    char pattern[] = "/tmp/fuzz-lha-XXXXXX";
    return fs::path(::mkdtemp(pattern));
  }();
  const fs::path archive = jail / "in.lzh";
  const fs::path target = jail / "out";
  if (FILE* f = std::fopen(archive.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  TLhaCommand command;
  command.archive = archive.string();
  command.directory = target.string();
  command.links = true;
  command.overwrite = true;
  TConsole console(true);
  try {
    (void)LhaExtract(command, console);
  } catch (const Exception&) {
  }
  for (const auto& entry : fs::directory_iterator(jail))
    if (entry.path() != archive && entry.path() != target) std::abort();  // written outside
  std::error_code ignored;
  fs::remove_all(target, ignored);
  return 0;
}
