// POSIX backend of the file-system services.
#include "platform/filesys.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>
#include <iterator>
#include <random>
#include <vector>

#include "platform/codepage.h"
#include "platform/exceptions.h"

namespace bootleaf {
namespace {

// Messages are engine text, in the archive's code page like every path: whoever shows one
// converts it (the tools, the window), so a path converted here would be converted twice.
std::string Quoted(const std::string& path) { return "'" + path + "'"; }

std::string Failure(const char* what, const std::string& path, int error_number) {
  return std::string(what) + " " + Quoted(path) + ": " + SystemErrorText(error_number);
}

uint16_t DosAttributes(const struct stat& st) {
  uint16_t attributes = 0;
  if (S_ISDIR(st.st_mode))
    attributes |= kAttrDirectory;
  else
    attributes |= kAttrArchive;
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attributes |= kAttrReadOnly;
  return attributes;
}

// The directory part of a host path, "." when there is none.
std::string HostParent(const std::string& host) {
  const auto slash = host.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return host.substr(0, slash);
}

// Clears O_NONBLOCK again once an open that must not wait has shown what it opened.
void MakeBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Closes a descriptor on every way out unless released.
class TDescriptor {
 public:
  explicit TDescriptor(int fd) : fd_(fd) {}
  ~TDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  int Get() const { return fd_; }
  void Reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// A fresh name for a file being written beside its final name. Hidden, and short whatever the
// final name is, so that it always fits the directory's name length.
std::string TemporaryName() {
  // One per thread: components on several threads create files at once. O_EXCL makes a name
  // unique; the generator only makes a clash unlikely.
  thread_local std::mt19937_64 generator{std::random_device{}() ^
                                         (static_cast<uint64_t>(::getpid()) << 32)};
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string name = ".bootleaf-";
  uint64_t bits = generator();
  for (int i = 0; i < 12; ++i, bits /= 36) name += kDigits[bits % 36];
  return name + ".part";
}

// The new files of CreateNew not yet committed, for a signal handler to remove: each slot holds
// a directory descriptor and a temporary name there, which unlinkat takes async-signal-safely.
// Enough for the entries parcel x writes ahead on threads (48) and a few more; a file that finds
// none is only not removed by a signal.
struct TInterruptSlot {
  std::atomic<int> state{0};  // 0 free, 1 being filled, 2 listed
  int directory = 0;          // read only while state is 2
  char name[32] = {};
};
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");
TInterruptSlot g_interrupt_slots[64];
constexpr int kInterruptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

int ListForInterrupt(int directory, const std::string& name) {
  if (name.size() >= sizeof g_interrupt_slots[0].name) return -1;
  for (int i = 0; i < static_cast<int>(std::size(g_interrupt_slots)); ++i) {
    TInterruptSlot& slot = g_interrupt_slots[i];
    int free = 0;
    if (!slot.state.compare_exchange_strong(free, 1, std::memory_order_acquire)) continue;
    slot.directory = directory;
    std::memcpy(slot.name, name.c_str(), name.size() + 1);
    slot.state.store(2, std::memory_order_release);
    return i;
  }
  return -1;
}

void UnlistForInterrupt(int slot) {
  if (slot >= 0) g_interrupt_slots[slot].state.store(0, std::memory_order_release);
}

// Threads between making a new file and listing it, and whether a signal is ending the process:
// the handler waits for those (each holds the signals off, so it is never the handler's own
// thread), and a thread that would start one after the handler has begun waits for the end, so
// that no file is made that the handler cannot see. Sequentially consistent: a thread either sees
// the end begun, or the handler sees the thread counted.
std::atomic<int> g_files_being_listed{0};
std::atomic<bool> g_ending{false};
static_assert(std::atomic<bool>::is_always_lock_free, "read from a signal handler");

extern "C" void RemoveNewFilesAndDie(int sig) {
  g_ending.store(true);
  while (g_files_being_listed.load() > 0) {
  }
  for (TInterruptSlot& slot : g_interrupt_slots)
    if (slot.state.load(std::memory_order_acquire) == 2)
      (void)::unlinkat(slot.directory, slot.name, 0);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Holds the interrupt signals off in this thread while a new file is made and listed, so that no
// moment exists in which it is there and its removal is not arranged; a handler running on
// another thread meanwhile waits until it is listed.
class TInterruptsHeld {
 public:
  TInterruptsHeld() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : kInterruptSignals) sigaddset(&held, sig);
    ::pthread_sigmask(SIG_BLOCK, &held, &before_);
    g_files_being_listed.fetch_add(1);
    if (g_ending.load()) {
      g_files_being_listed.fetch_sub(1);
      for (;;) ::pause();  // the handler ends the process
    }
  }
  ~TInterruptsHeld() {
    g_files_being_listed.fetch_sub(1);
    ::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  TInterruptsHeld(const TInterruptsHeld&) = delete;
  TInterruptsHeld& operator=(const TInterruptsHeld&) = delete;

 private:
  sigset_t before_;
};

// The components of a relative host path, without empty ones and ".".
std::vector<std::string> Components(const std::string& host) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t end = host.find('/', start);
    if (end == std::string::npos) end = host.size();
    const std::string part = host.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

}  // namespace

std::string HostPath(const std::string& path) {
  std::string p = path;
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    p.erase(0, 2);
  }
  std::replace(p.begin(), p.end(), '\\', '/');
  return AnsiToUtf8(p);
}

std::unique_ptr<TFileStream> TFileStream::OpenRead(const std::string& path, TOpenOptions options) {
  const std::string host = HostPath(path);
  // O_NONBLOCK: a FIFO planted at the name would otherwise hold the open until a writer comes.
  const int fd = ::open(host.c_str(),
                        O_RDONLY | O_CLOEXEC | O_NONBLOCK | (options.no_follow ? O_NOFOLLOW : 0));
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP && options.no_follow)
      throw EFOpenError("cannot open " + Quoted(path) + ": it is a symbolic link");
    throw EFOpenError(Failure("cannot open", path, e));
  }
  MakeBlocking(fd);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    throw EFOpenError(Failure("cannot open", path, EISDIR));
  }
  // Advisory counterpart of the exclusive share mode: writers that ask are kept out.
  (void)::flock(fd, LOCK_SH | LOCK_NB);
  return std::unique_ptr<TFileStream>(new TFileStream(fd, path));
}

std::unique_ptr<TFileStream> TFileStream::Create(const std::string& path, TCreateOptions options) {
  const std::string host = HostPath(path);
  // O_NOFOLLOW: a link planted at the last component cannot redirect the write. No O_TRUNC
  // yet: the checks below must run before anything of an existing file is lost. O_NONBLOCK: a
  // FIFO without a reader fails at once (ENXIO) instead of holding the open for ever.
  const int fd =
      ::open(host.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP)
      throw EFCreateError("cannot create " + Quoted(path) + ": it is a symbolic link");
    if (e == ENXIO) throw EFCreateError("cannot create " + Quoted(path) + ": not a regular file");
    throw EFCreateError(Failure("cannot create", path, e));
  }
  MakeBlocking(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    throw EFCreateError(Failure("cannot create", path, e));
  }
  const char* refusal = nullptr;
  if (!S_ISREG(st.st_mode))
    refusal = "not a regular file";
  else if ((st.st_mode & S_IWUSR) == 0)
    refusal = "the file is read-only";  // root included
  else if (options.refuse_foreign_owner && st.st_uid != ::geteuid())
    refusal = "the file belongs to another user";
  if (refusal != nullptr) {
    ::close(fd);
    throw EFCreateError("cannot create " + Quoted(path) + ": " + refusal);
  }
  if (::ftruncate(fd, 0) != 0) {
    const int e = errno;
    ::close(fd);
    throw EFCreateError(Failure("cannot create", path, e));
  }
  return std::unique_ptr<TFileStream>(new TFileStream(fd, path));
}

namespace {

// The components of relative below base as CreateNew and MakeDirectoryBelow take it: an engine
// path, or UTF-8 already with options.utf8_relative.
std::vector<std::string> RelativeParts(const std::string& relative, const TCreateOptions& options) {
  return Components(options.utf8_relative ? relative : HostPath(relative));
}

// The path of base + relative as messages show it: base "\" relative, in UTF-8.
[[gnu::cold]] std::string ShownBelow(const std::string& base, const std::string& relative,
                                     const TCreateOptions& options) {
  const bool joined = base.empty() || base.back() == '\\' || base.back() == '/';
  const std::string front = joined ? base : base + "\\";
  return options.utf8_relative ? AnsiToUtf8(front) + relative : AnsiToUtf8(front + relative);
}

[[gnu::cold]] EFCreateError RefusalBelow(const std::string& base, const std::string& relative,
                                         const TCreateOptions& options, const std::string& why) {
  return EFCreateError("cannot create '" + ShownBelow(base, relative, options) + "': " + why);
}

// Opens base, then enters the first count of parts (of relative) below it without following a
// link, making the missing ones with options.make_directories. Returns the last one's descriptor.
int EnterBelow(const std::string& base, const std::string& relative,
               const std::vector<std::string>& parts, std::size_t count,
               const TCreateOptions& options) {
  const auto refuse = [&](const std::string& why) {
    return RefusalBelow(base, relative, options, why);
  };
  const std::string host_base = base.empty() ? std::string(".") : HostPath(base);
  TDescriptor directory(::open(host_base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.Get() < 0) throw refuse(SystemErrorText(errno));
  std::string walked;  // the part of relative entered so far, for messages
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& part = parts[i];
    walked += (walked.empty() ? "" : "/") + part;
    if (part == "..") throw refuse("'" + walked + "' leaves the target directory");
    // O_NOFOLLOW with O_DIRECTORY: a link fails with ELOOP, so nothing is reached through one.
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(directory.Get(), part.c_str(), flags);
    if (next < 0 && errno == ENOENT && options.make_directories) {
      if (::mkdirat(directory.Get(), part.c_str(), 0777) != 0 && errno != EEXIST)
        throw EInOutError("cannot create directory '" + walked + "' for '" +
                          ShownBelow(base, relative, options) + "': " + SystemErrorText(errno));
      next = ::openat(directory.Get(), part.c_str(), flags);
    }
    if (next < 0) {
      const int e = errno;
      struct stat st {};
      const bool link = ::fstatat(directory.Get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISLNK(st.st_mode);
      if (link || e == ELOOP) throw refuse("'" + walked + "' is a symbolic link");
      if (e == ENOTDIR) throw refuse("'" + walked + "' is not a directory");
      throw refuse("'" + walked + "': " + SystemErrorText(e));
    }
    directory.Reset(next);
  }
  return directory.Release();
}

}  // namespace

std::unique_ptr<TFileStream> TFileStream::CreateNew(const std::string& base,
                                                    const std::string& relative,
                                                    TCreateOptions options) {
  const bool joined = base.empty() || base.back() == '\\' || base.back() == '/';
  const std::string path = joined ? base + relative : base + "\\" + relative;
  const auto refuse = [&](const std::string& why) {
    return RefusalBelow(base, relative, options, why);
  };
  if (path.find('\0') != std::string::npos) throw refuse("the name holds a NUL character");
  const std::vector<std::string> parts = RelativeParts(relative, options);
  if (parts.empty()) throw refuse("no file name");
  TDescriptor directory(EnterBelow(base, relative, parts, parts.size() - 1, options));

  const std::string& name = parts.back();
  if (name == "..") throw refuse("it leaves the target directory");
  struct stat existing {};
  bool replaces = false;
  if (::fstatat(directory.Get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(existing.st_mode)) throw refuse("it is a symbolic link");
    if (!S_ISREG(existing.st_mode)) throw refuse("not a regular file");
    if ((existing.st_mode & S_IWUSR) == 0) throw refuse("the file is read-only");  // root too
    if (options.refuse_foreign_owner && existing.st_uid != ::geteuid())
      throw refuse("the file belongs to another user");
    struct stat guarded {};
    if (options.not_this_file != nullptr &&
        ::fstat(options.not_this_file->handle_, &guarded) == 0 &&
        guarded.st_dev == existing.st_dev && guarded.st_ino == existing.st_ino)
      throw refuse("it is the archive being read");
    replaces = true;
  } else if (errno != ENOENT) {
    throw refuse(SystemErrorText(errno));
  }

  // O_EXCL: a name somebody else made (a link, a FIFO, a hard link to their file) is never
  // opened; a fresh one is drawn instead.
  for (int attempt = 0;; ++attempt) {
    const std::string temporary = TemporaryName();
    // A replacement is made 0600, so nobody may open it meanwhile, and then given the
    // permissions of the file it replaces; a new file gets what the umask leaves of 0666 (0777 for
    // a program) from the kernel itself (changing the umask to read it would race with other
    // threads).
    const mode_t fresh = options.executable ? 0777 : 0666;
    TInterruptsHeld held;
    const int fd =
        ::openat(directory.Get(), temporary.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, replaces ? 0600 : fresh);
    if (fd < 0) {
      const int e = errno;
      if (e == EEXIST && attempt < 100) continue;
      throw refuse(SystemErrorText(e));
    }
    if (replaces) {
      mode_t mode = existing.st_mode & 0777;
      if (options.executable) mode |= (mode & 0444) >> 2;
      (void)::fchmod(fd, mode);
    }
    std::unique_ptr<TFileStream> stream(new TFileStream(fd, path));
    stream->directory_handle_ = directory.Release();
    stream->temporary_name_ = temporary;
    stream->final_name_ = name;
    stream->interrupt_slot_ = ListForInterrupt(stream->directory_handle_, temporary);
    return stream;
  }
}

void TFileStream::Commit() {
  if (directory_handle_ < 0 || temporary_name_.empty()) return;
  if (::renameat(directory_handle_, temporary_name_.c_str(), directory_handle_,
                 final_name_.c_str()) != 0) {
    const int e = errno;
    if (e == EISDIR) throw EFCreateError("cannot create " + Quoted(path_) + ": not a regular file");
    throw EFCreateError(Failure("cannot create", path_, e));
  }
  temporary_name_.clear();
  UnlistForInterrupt(interrupt_slot_);
  interrupt_slot_ = -1;
}

bool TFileStream::SameFile(const TFileStream& other) const {
  struct stat a {
  }, b{};
  return ::fstat(handle_, &a) == 0 && ::fstat(other.handle_, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

std::string TFileStream::ForeignReason() const {
  struct stat st {};
  if (::fstat(handle_, &st) != 0) return SystemErrorText(errno);
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != ::geteuid()) return "it belongs to another user";
  return "";
}

TFileStream::~TFileStream() {
  if (handle_ >= 0) ::close(handle_);
  if (directory_handle_ >= 0) {
    if (!temporary_name_.empty()) (void)::unlinkat(directory_handle_, temporary_name_.c_str(), 0);
    UnlistForInterrupt(interrupt_slot_);  // before the descriptor it names may be reused
    ::close(directory_handle_);
  }
}

std::size_t TFileStream::Read(void* buffer, std::size_t count) {
  for (;;) {
    const ssize_t n = ::read(handle_, buffer, count);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    throw EReadError(Failure("cannot read", path_, errno));
  }
}

std::size_t TFileStream::Write(const void* buffer, std::size_t count) {
  for (;;) {
    const ssize_t n = ::write(handle_, buffer, count);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    throw EWriteError(Failure("cannot write", path_, errno));
  }
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  const int whence = origin == TSeekOrigin::Beginning ? SEEK_SET
                     : origin == TSeekOrigin::Current ? SEEK_CUR
                                                      : SEEK_END;
  const off_t r = ::lseek(handle_, static_cast<off_t>(offset), whence);
  if (r < 0) throw EInOutError(Failure("cannot seek in", path_, errno));
  return static_cast<int64_t>(r);
}

int64_t TFileStream::Size() {
  struct stat st {};
  if (::fstat(handle_, &st) != 0) throw EInOutError(Failure("cannot query", path_, errno));
  return static_cast<int64_t>(st.st_size);
}

void TFileStream::SetSize(int64_t size) {
  if (::ftruncate(handle_, static_cast<off_t>(size)) != 0)
    throw EWriteError(Failure("cannot resize", path_, errno));
}

bool TFileStream::SetDosDateTime(uint32_t dos_date_time) {
  const int64_t t = UnixFromDosDateTime(dos_date_time);
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(t);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  return ::futimens(handle_, times) == 0;
}

bool TFileStream::SetAttributes(uint16_t attributes) {
  struct stat st {};
  if (::fstat(handle_, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  mode_t mode = st.st_mode & 07777;
  if (attributes & kAttrReadOnly) mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  return ::fchmod(handle_, mode) == 0;
}

bool TFileStream::SetUnixTime(int64_t seconds) {
  timespec times[2];
  times[0].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = 0;
  times[1] = times[0];
  return ::futimens(handle_, times) == 0;
}

namespace {

// The permissions of a file that has now, narrowed to unix_mode's: execute only where reading
// is allowed too, nothing above 0777.
mode_t Narrowed(mode_t now, uint16_t unix_mode) {
  const mode_t allowed = (now & 0666) | ((now & 0444) >> 2);
  return allowed & static_cast<mode_t>(unix_mode) & 0777;
}

}  // namespace

bool TFileStream::NarrowPermissions(uint16_t unix_mode) {
  struct stat st {};
  if (::fstat(handle_, &st) != 0) return false;
  return ::fchmod(handle_, Narrowed(st.st_mode, unix_mode)) == 0;
}

void TFileStream::Flush() {
  if (::fsync(handle_) != 0 && errno != EINVAL && errno != EROFS)
    throw EWriteError(Failure("cannot flush", path_, errno));
}

void MakeDirectoryBelow(const std::string& base, const std::string& relative,
                        const TCreateOptions& options) {
  const std::vector<std::string> parts = RelativeParts(relative, options);
  TCreateOptions making = options;
  making.make_directories = true;
  const TDescriptor made(EnterBelow(base, relative, parts, parts.size(), making));
}

void MakeSymlinkBelow(const std::string& base, const std::string& relative,
                      const std::string& target, const TCreateOptions& options) {
  const std::vector<std::string> parts = RelativeParts(relative, options);
  if (parts.empty()) throw RefusalBelow(base, relative, options, "no file name");
  const TDescriptor directory(EnterBelow(base, relative, parts, parts.size() - 1, options));
  if (parts.back() == "..")
    throw RefusalBelow(base, relative, options, "it leaves the target directory");
  if (::symlinkat(target.c_str(), directory.Get(), parts.back().c_str()) != 0)
    throw RefusalBelow(base, relative, options, SystemErrorText(errno));
}

bool SetDirectoryBelow(const std::string& base, const std::string& relative,
                       const TCreateOptions& options, const uint16_t* unix_mode,
                       const int64_t* unix_time) {
  const std::vector<std::string> parts = RelativeParts(relative, options);
  TCreateOptions entering = options;
  entering.make_directories = false;
  try {
    TDescriptor directory(EnterBelow(base, relative, parts, parts.size(), entering));
    bool ok = true;
    struct stat st {};
    if (unix_mode != nullptr)
      ok = ::fstat(directory.Get(), &st) == 0 &&
           ::fchmod(directory.Get(), Narrowed(st.st_mode, *unix_mode)) == 0;
    if (unix_time != nullptr) {
      timespec times[2];
      times[0].tv_sec = static_cast<time_t>(*unix_time);
      times[0].tv_nsec = 0;
      times[1] = times[0];
      ok = ::futimens(directory.Get(), times) == 0 && ok;
    }
    return ok;
  } catch (const Exception&) {
    return false;
  }
}

bool GetFileInfo(const std::string& path, TFileInfo& info) {
  struct stat st {};
  if (::stat(HostPath(path).c_str(), &st) != 0) return false;
  info.size = static_cast<int64_t>(st.st_size);
  info.dos_date_time = DosDateTimeFromUnix(static_cast<int64_t>(st.st_mtime));
  info.attributes = DosAttributes(st);
  info.is_directory = S_ISDIR(st.st_mode);
  info.is_regular = S_ISREG(st.st_mode);
  return true;
}

bool FindFirst(const std::string& path, uint16_t attribute_mask, uint16_t& attributes) {
  std::string host = HostPath(path);
  // "dir/*.*" asks whether dir has any entry at all.
  if (host.size() >= 3 && host.compare(host.size() - 3, 3, "*.*") == 0) {
    const std::string dir = host.size() == 3 ? "." : host.substr(0, host.size() - 4);
    DIR* d = ::opendir(dir.empty() ? "/" : dir.c_str());
    if (d == nullptr) return false;
    bool found = false;
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0) continue;
      if (S_ISDIR(st.st_mode) && (attribute_mask & kAttrDirectory) == 0) continue;
      attributes = DosAttributes(st);
      found = true;
      break;
    }
    ::closedir(d);
    return found;
  }
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode) && (attribute_mask & kAttrDirectory) == 0) return false;
  attributes = DosAttributes(st);
  return true;
}

std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  const std::string host = HostPath(path);
  DIR* d = ::opendir(host.empty() ? "." : host.c_str());
  if (d == nullptr) throw EInOutError(Failure("cannot read directory", path, errno));
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

int64_t DiskFree(const std::string& path) {
  // The deepest existing ancestor tells which file system the file lands on.
  const std::string mapped = HostPath(path);
  std::string host = mapped.empty() ? std::string(".") : mapped;
  struct statvfs vfs {};
  for (;;) {
    if (::statvfs(host.c_str(), &vfs) == 0) break;
    if (host == "." || host == "/") return -1;
    std::string parent = HostParent(host);
    host.swap(parent);
  }
  const unsigned long long bytes =
      static_cast<unsigned long long>(vfs.f_bavail) * static_cast<unsigned long long>(vfs.f_frsize);
  return bytes > static_cast<unsigned long long>(INT32_MAX) ? INT32_MAX
                                                            : static_cast<int64_t>(bytes);
}

void MakeDirectory(const std::string& path) {
  if (::mkdir(HostPath(path).c_str(), 0777) != 0)
    throw EInOutError(Failure("cannot create directory", path, errno));
}

bool DeleteFile(const std::string& path) { return ::unlink(HostPath(path).c_str()) == 0; }

bool RemoveDirectory(const std::string& path) { return ::rmdir(HostPath(path).c_str()) == 0; }

bool SetFileAttributes(const std::string& path, uint16_t attributes) {
  const std::string host = HostPath(path);
  struct stat st {};
  if (::lstat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  mode_t mode = st.st_mode & 07777;
  if (attributes & kAttrReadOnly) mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
  return ::chmod(host.c_str(), mode) == 0;
}

bool ChangeDirectory(const std::string& path) { return ::chdir(HostPath(path).c_str()) == 0; }

void RenameFile(const std::string& from, const std::string& to) {
  if (::rename(HostPath(from).c_str(), HostPath(to).c_str()) != 0)
    throw EInOutError(Failure("cannot rename", from, errno) + " to " + Quoted(to));
}

void RemoveNewFilesOnInterrupt() {
  struct sigaction action {
  }, old{};
  action.sa_handler = RemoveNewFilesAndDie;
  sigemptyset(&action.sa_mask);
  for (int sig : kInterruptSignals)
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
      ::sigaction(sig, &action, nullptr);
  // A file grown to the limit of `ulimit -f` would otherwise end the process where it stands;
  // ignored, the write fails with EFBIG and is reported as any failed write.
  ::signal(SIGXFSZ, SIG_IGN);
}

namespace {

// No other user can remove, rename or replace what the directory holds, nor change its mode.
bool HoldsOnlyOurEntries(const struct stat& st, uid_t us) {
  return S_ISDIR(st.st_mode) && (st.st_uid == us || st.st_uid == 0) &&
         ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

}  // namespace

bool OnlyOursCanReplaceEntries(const std::string& path) {
  // The path as given is what the caller goes on using, so it is resolved here step by step as
  // the kernel resolves it, and every directory a name is looked up in is judged, and every link
  // met on the way: a link lying in a directory judged sound can only be replaced by its
  // directory's owner or root, and by its own owner, who must then be one of them too. Judging
  // only where the path leads would miss a link that lies in a directory of the path as given.
  const uid_t us = ::geteuid();
  std::string host = HostPath(path);
  if (host.empty() || host[0] != '/') {
    char here[PATH_MAX];  // getcwd has no links in it
    if (::getcwd(here, sizeof here) == nullptr) return false;
    host = std::string(here) + "/" + host;
  }
  std::string rest = host;  // still to look up
  std::string done = "/";   // reached so far: no link in it, each of its directories judged
  struct stat st {};
  if (::stat("/", &st) != 0 || !HoldsOnlyOurEntries(st, us)) return false;
  int links = 0;
  for (;;) {
    const auto start = rest.find_first_not_of('/');
    if (start == std::string::npos) return true;
    const auto end = std::min(rest.find('/', start), rest.size());
    const std::string name = rest.substr(start, end - start);
    rest.erase(0, end);
    if (name == ".") continue;
    if (name == "..") {  // into a directory judged before
      done = HostParent(done);
      continue;
    }
    const std::string next = (done == "/" ? "" : done) + "/" + name;
    if (::lstat(next.c_str(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) {
      if ((st.st_uid != us && st.st_uid != 0) || ++links > 40) return false;  // 40: Linux's limit
      char target[PATH_MAX];
      const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
      if (n <= 0 || n == static_cast<ssize_t>(sizeof target)) return false;  // none, or cut
      if (target[0] == '/') done.erase(1);                                   // back to the root
      rest.insert(0, target, static_cast<std::size_t>(n));
      continue;
    }
    if (!HoldsOnlyOurEntries(st, us)) return false;
    done = next;
  }
}

bool MeansTheSameOnHost(const std::string& path) {
  const auto backslash = path.find('\\');
  return backslash == std::string::npos || backslash + 1 == path.size();
}

bool MakeAbsolutePath(const std::string& path, std::string& absolute) {
  if (path.empty()) return false;
  const std::string host = HostPath(path);
  if (!host.empty() && host[0] == '/') {
    absolute = path;
    return true;
  }
  char here[PATH_MAX];
  std::string cwd;
  if (::getcwd(here, sizeof here) == nullptr || std::string(here).find('\\') != std::string::npos ||
      !Utf8ToAnsi(here, cwd))
    return false;
  // A drive prefix means nothing here (HostPath drops it).
  const bool drive = path.size() >= 2 && path[1] == ':';
  absolute = (cwd == "/" ? std::string() : cwd) + "/" + (drive ? path.substr(2) : path);
  return true;
}

uint32_t DosDateTimeFromUnix(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  ::localtime_r(&t, &local);
  int year = local.tm_year + 1900;
  if (year < 1980) return (1u << 5 | 1u) << 16;  // 1 January 1980, the format's first day
  if (year > 2107) year = 2107;
  const uint32_t date =
      static_cast<uint32_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday);
  const uint32_t time =
      static_cast<uint32_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2));
  return date << 16 | time;
}

int64_t UnixFromDosDateTime(uint32_t dos_date_time) {
  const uint32_t date = dos_date_time >> 16;
  const uint32_t time = dos_date_time & 0xFFFF;
  struct tm local {};
  local.tm_year = static_cast<int>((date >> 9) & 0x7F) + 80;
  local.tm_mon = static_cast<int>((date >> 5) & 0x0F) - 1;
  local.tm_mday = static_cast<int>(date & 0x1F);
  local.tm_hour = static_cast<int>((time >> 11) & 0x1F);
  local.tm_min = static_cast<int>((time >> 5) & 0x3F);
  local.tm_sec = static_cast<int>((time & 0x1F) * 2);
  local.tm_isdst = -1;
  return static_cast<int64_t>(::mktime(&local));
}

}  // namespace bootleaf
