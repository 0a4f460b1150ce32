// The POSIX environment: environ as ANSI text, the running file through /proc/self/exe, and a
// private temporary directory made with mkdtemp.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/codepage.h"
#include "platform/exceptions.h"
#include "platform/filesys.h"
#include "platform/posix/host.h"

extern char** environ;

namespace bootleaf {
namespace {

// A host path that reads back as the same host path through HostPath: ANSI-representable,
// with no "\" (which HostPath turns into "/") and no drive-like start.
bool AsEnginePath(const std::string& host, std::string& engine) {
  if (host.find('\\') != std::string::npos) return false;
  if (host.size() >= 2 && host[1] == ':') return false;
  return Utf8ToAnsi(host, engine);
}

// Room for the longest temporary name ("\woxsetup.bat") within 255 characters.
constexpr std::size_t kMaxTempDirLength = 255 - 13;

}  // namespace

TPosixEnvironment::~TPosixEnvironment() {
  ReleaseDefaultTempDir();
  if (module_ >= 0) ::close(module_);
}

std::vector<std::string> TPosixEnvironment::EnvironmentBlock() {
  std::vector<std::string> block;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string ansi;
    if (Utf8ToAnsi(*e, ansi)) block.push_back(ansi);
  }
  return block;
}

int TPosixEnvironment::ModuleDescriptor() {
  // The link itself, not the name it reads as: it opens the running file whatever has become of
  // its name since (renamed, or deleted and another file made at "NAME (deleted)").
  if (module_ < 0) module_ = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  return module_;
}

std::unique_ptr<TStream> TPosixEnvironment::OpenModuleFile() {
  // Each stream its own position, on the one file opened above; without it the stream's own
  // open says why.
  char path[32] = "/proc/self/exe";
  if (const int module = ModuleDescriptor(); module >= 0)
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", module);
  return TFileStream::OpenRead(path);
}

std::string TPosixEnvironment::DefaultTempDir() {
  std::string engine;
  if (!made_.empty() && AsEnginePath(made_, engine)) return engine;
  std::vector<std::string> bases;
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] == '/') bases.push_back(tmpdir);
  bases.push_back("/tmp");
  int error = 0;
  for (std::string base : bases) {
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // Our directory is only as private as its ancestors: where others may rename entries, it
    // could be swapped for theirs.
    if (!AsEnginePath(base, engine) || !OnlyOursCanReplaceEntries(engine)) {
      error = EACCES;
      continue;
    }
    std::string pattern = (base == "/" ? "" : base) + "/bootleaf-XXXXXX";
    if (pattern.size() > kMaxTempDirLength || !AsEnginePath(pattern, engine)) {
      error = ENAMETOOLONG;
      continue;
    }
    if (::mkdtemp(pattern.data()) == nullptr) {  // mode 0700, a fresh name
      error = errno;
      continue;
    }
    made_ = pattern;
    AsEnginePath(made_, engine);
    return engine;
  }
  throw EInOutError("cannot make a private temporary directory under '" + bases.back() +
                    "': " + SystemErrorText(error));
}

void TPosixEnvironment::ReleaseDefaultTempDir() {
  if (made_.empty()) return;
  (void)::rmdir(made_.c_str());  // only when empty: files the archive left stay
  made_.clear();
}

}  // namespace bootleaf
