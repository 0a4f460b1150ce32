// POSIX backend of the file-system services.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>

#include "platform/codepage.h"
#include "platform/exceptions.h"
#include "platform/filesys.h"

namespace bootleaf {
namespace {

std::string Quoted(const std::string& path) { return "'" + AnsiToUtf8(path) + "'"; }

std::string Failure(const char* what, const std::string& path, int error_number) {
  return std::string(what) + " " + Quoted(path) + ": " + SystemErrorText(error_number);
}

uint16_t DosAttributes(const struct stat& st) {
  uint16_t attributes = 0;
  if (S_ISDIR(st.st_mode)) attributes |= kAttrDirectory;
  else attributes |= kAttrArchive;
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

std::unique_ptr<TFileStream> TFileStream::OpenRead(const std::string& path) {
  const std::string host = HostPath(path);
  const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw EFOpenError(Failure("cannot open", path, errno));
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
  // yet: the checks below must run before anything of an existing file is lost.
  const int fd = ::open(host.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP) throw EFCreateError("cannot create " + Quoted(path) + ": it is a symbolic link");
    throw EFCreateError(Failure("cannot create", path, e));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    throw EFCreateError(Failure("cannot create", path, e));
  }
  const char* refusal = nullptr;
  if (!S_ISREG(st.st_mode)) refusal = "not a regular file";
  else if ((st.st_mode & S_IWUSR) == 0) refusal = "the file is read-only";  // root included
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

TFileStream::~TFileStream() {
  if (handle_ >= 0) ::close(handle_);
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

void TFileStream::Flush() {
  if (::fsync(handle_) != 0 && errno != EINVAL && errno != EROFS)
    throw EWriteError(Failure("cannot flush", path_, errno));
}

bool GetFileInfo(const std::string& path, TFileInfo& info) {
  struct stat st {};
  if (::stat(HostPath(path).c_str(), &st) != 0) return false;
  info.size = static_cast<int64_t>(st.st_size);
  info.dos_date_time = DosDateTimeFromUnix(static_cast<int64_t>(st.st_mtime));
  info.attributes = DosAttributes(st);
  info.is_directory = S_ISDIR(st.st_mode);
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

uint32_t DosDateTimeFromUnix(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm local {};
  ::localtime_r(&t, &local);
  int year = local.tm_year + 1900;
  if (year < 1980) return (1u << 5 | 1u) << 16;  // 1 January 1980, the format's first day
  if (year > 2107) year = 2107;
  const uint32_t date = static_cast<uint32_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) |
                                              local.tm_mday);
  const uint32_t time = static_cast<uint32_t>((local.tm_hour << 11) | (local.tm_min << 5) |
                                              (local.tm_sec / 2));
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
