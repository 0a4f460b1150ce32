// Starting the setup program with posix_spawn and watching it with waitpid.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/filesys.h"
#include "platform/posix/host.h"

extern char** environ;

namespace bootleaf {

uint32_t StartErrorCode(int e) {
  switch (e) {
    case ENOENT:
      return kStartFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
      return kStartPathNotFound;
    case EACCES:
    case EPERM:
    case ELOOP:  // a symbolic link where the program should be
    case EISDIR:
    case ETXTBSY:
      return kStartAccessDenied;
    case ENOMEM:
    case EAGAIN:
    case EMFILE:
    case ENFILE:
    case E2BIG:
      return kStartNotEnoughMemory;
    case ENOEXEC:
      return kStartBadFormat;
    default:
      return kStartOutOfMemory;  // the system's code for "could not start it"
  }
}

TProgramHandle TPosixProcessLauncher::StartProgram(const std::string& path, uint16_t) {
  const std::string host = HostPath(path);
  // The file must be ours and reached without a link; it gets its owner's execute bit, since
  // the archive's attributes carry none.
  const int fd = ::open(host.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return StartErrorCode(errno);
  struct stat st {};
  uint32_t refused = 0;
  if (::fstat(fd, &st) != 0)
    refused = StartErrorCode(errno);
  else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    refused = kStartAccessDenied;
  else if ((st.st_mode & S_IXUSR) == 0 && ::fchmod(fd, (st.st_mode & 07777) | S_IXUSR) != 0)
    refused = StartErrorCode(errno);
  ::close(fd);
  if (refused != 0) return refused;

  if (before_start) before_start();
  // The child starts with default signal handling and nothing blocked, whatever we changed.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::string argv0 = host;
  char* argv[] = {argv0.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, host.c_str(), nullptr, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return StartErrorCode(rc);
  children_.push_back(pid);
  return kFirstProgramHandle + static_cast<TProgramHandle>(children_.size() - 1);
}

bool TPosixProcessLauncher::ProgramEnded(TProgramHandle handle) {
  const std::size_t index = handle - kFirstProgramHandle;
  if (handle < kFirstProgramHandle || index >= children_.size()) return true;
  pid_t& pid = children_[index];
  if (pid == 0) return true;
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == 0) return false;
  if (r < 0 && errno == EINTR) return false;
  pid = 0;  // reaped (or no longer ours to wait for)
  return true;
}

}  // namespace bootleaf
