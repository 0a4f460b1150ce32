// Win32 backend of the file-system services. Engine paths are the system's own ANSI paths, so
// they go unchanged to the ...A functions, which read them in the system's ANSI code page as
// the DOS services read OEM names.
#include "platform/filesys.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <vector>

#include "platform/codepage.h"
#include "platform/exceptions.h"
#include "platform/win32/system.h"

namespace bootleaf {
namespace {

// The handle is kept in the int the interface offers. Kernel handles fit in 32 bits on 64-bit
// Windows too (so that 32- and 64-bit programs can share them) and come back sign-extended.
int HandleToInt(HANDLE h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }
HANDLE IntToHandle(int i) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(i)); }

std::string Quoted(const std::string& path) { return "'" + path + "'"; }

std::string Failure(const char* what, const std::string& path, DWORD error) {
  return std::string(what) + " " + Quoted(path) + ": " + Win32ErrorText(error);
}

// FILETIME counts 100 ns steps from 1601; Unix seconds start in 1970.
constexpr int64_t kUnixEpochInFileTime = 116444736000000000;
constexpr int64_t kFileTimePerSecond = 10000000;

int64_t FileTimeValue(const FILETIME& ft) {
  return static_cast<int64_t>(static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime);
}
FILETIME FileTimeOf(int64_t value) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(value));
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(value) >> 32);
  return ft;
}

constexpr uint32_t kFirstDosDateTime = (1u << 5 | 1u) << 16;  // 1 January 1980, 00:00:00
// 31 December 2107, 23:59:58: the last moment the 7-bit year can hold.
constexpr uint32_t kLastDosDateTime =
    (127u << 9 | 12u << 5 | 31u) << 16 | (23u << 11 | 59u << 5 | 29u);

// The DOS date-time of a UTC file time, in local time like the FAT file system keeps it;
// moments outside 1980 to 2107 are held at the ends of that range.
uint32_t DosFromFileTime(const FILETIME& utc) {
  FILETIME local;
  WORD date = 0, time = 0;
  if (::FileTimeToLocalFileTime(&utc, &local) && ::FileTimeToDosDateTime(&local, &date, &time))
    return static_cast<uint32_t>(date) << 16 | time;
  SYSTEMTIME st{};
  if (::FileTimeToSystemTime(&utc, &st) && st.wYear >= 2107) return kLastDosDateTime;
  return kFirstDosDateTime;
}

uint16_t DosAttributes(DWORD attributes) {
  return static_cast<uint16_t>(
      attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrDirectory | kAttrArchive));
}

bool IsDirectory(const std::string& path) {
  const DWORD a = ::GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Why CreateFile refused to open path for writing with access denied, in the words of the
// other backends where they apply.
std::string CreateRefusal(const std::string& path, DWORD error) {
  if (error == ERROR_ACCESS_DENIED) {
    const DWORD a = ::GetFileAttributesA(path.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0)
      return "not a regular file";
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) != 0)
      return "the file is read-only";
  }
  return Win32ErrorText(error);
}

// Whether the owner SID is our user, or a group of our token that is enabled.
bool IsOurOwner(PSID owner) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  bool ours = false;
  for (TOKEN_INFORMATION_CLASS what : {TokenUser, TokenGroups}) {
    DWORD size = 0;
    ::GetTokenInformation(token, what, nullptr, 0, &size);
    if (size == 0) continue;
    std::vector<uint8_t> buffer(size);
    if (!::GetTokenInformation(token, what, buffer.data(), size, &size)) continue;
    if (what == TokenUser) {
      ours = ::EqualSid(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, owner) != 0;
    } else {
      const auto* groups = reinterpret_cast<TOKEN_GROUPS*>(buffer.data());
      for (DWORD i = 0; i < groups->GroupCount && !ours; ++i) {
        ours = (groups->Groups[i].Attributes & SE_GROUP_ENABLED) != 0 &&
               ::EqualSid(groups->Groups[i].Sid, owner) != 0;
      }
    }
    if (ours) break;
  }
  ::CloseHandle(token);
  return ours;
}

}  // namespace

std::string Win32ErrorText(DWORD error) {
  char* text = nullptr;
  const DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&text), 0,
      nullptr);
  std::string s = n > 0 && text != nullptr ? std::string(text, n) : std::string();
  if (text != nullptr) ::LocalFree(text);
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '.'))
    s.pop_back();
  if (s.empty()) s = "system error " + std::to_string(error);
  return s;
}

std::string ForeignHandleReason(HANDLE handle, bool check_owner) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) {
    // Other reparse points (deduplicated or cloud files) are still the file itself.
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        IsReparseTagNameSurrogate(tag.ReparseTag))
      return "it is a symbolic link";
  } else {
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileInformationByHandle(handle, &info) &&
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      return "it is a symbolic link";
  }
  if (!check_owner) return "";
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                        nullptr, nullptr, &descriptor) != ERROR_SUCCESS)
    return "";  // a file system without owners
  const bool ours = owner == nullptr || IsOurOwner(owner);
  ::LocalFree(descriptor);
  return ours ? "" : "it belongs to another user";
}

HANDLE OpenEntryForCheck(const std::string& path) {
  return ::CreateFileA(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                       nullptr);
}

namespace {

// A fresh name for a file being written beside its final name; short whatever that name is.
// The bits need not be secret, only unlikely to repeat: CREATE_NEW refuses any name that
// exists. (splitmix64 over a seed from the clock and the process; <random> would pull parts of
// the C++ runtime into the stub that it replaces with smaller ones.)
std::string TemporaryName() {
  // Atomic: components on several threads create files at once.
  static std::atomic<uint64_t> state{[] {
    LARGE_INTEGER counter{};
    ::QueryPerformanceCounter(&counter);
    return static_cast<uint64_t>(counter.QuadPart) ^
           (static_cast<uint64_t>(::GetCurrentProcessId()) << 32) ^ ::GetTickCount64();
  }()};
  constexpr uint64_t kGoldenGamma = 0x9E3779B97F4A7C15u;
  uint64_t bits = state.fetch_add(kGoldenGamma, std::memory_order_relaxed) + kGoldenGamma;
  bits = (bits ^ (bits >> 30)) * 0xBF58476D1CE4E5B9u;
  bits = (bits ^ (bits >> 27)) * 0x94D049BB133111EBu;
  bits ^= bits >> 31;
  static const char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string name = ".bootleaf-";
  for (int i = 0; i < 12; ++i, bits /= 36) name += kDigits[bits % 36];
  return name + ".part";
}

bool SameFileInformation(HANDLE a, HANDLE b) {
  BY_HANDLE_FILE_INFORMATION x{}, y{};
  return ::GetFileInformationByHandle(a, &x) && ::GetFileInformationByHandle(b, &y) &&
         x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
         x.nFileIndexLow == y.nFileIndexLow;
}

}  // namespace

std::string HostPath(const std::string& path) { return path; }

std::unique_ptr<TFileStream> TFileStream::OpenRead(const std::string& path, TOpenOptions options) {
  // Share mode 0: nobody else may read or write the file while we hold it, as the DOS
  // exclusive share mode asked. Never FILE_SHARE_DELETE: the file cannot be renamed meanwhile.
  const HANDLE h = ::CreateFileA(path.c_str(), GENERIC_READ,
                                 options.share_read ? FILE_SHARE_READ : 0, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN |
                                     (options.no_follow ? FILE_FLAG_OPEN_REPARSE_POINT : 0),
                                 nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_ACCESS_DENIED && IsDirectory(path))
      throw EFOpenError("cannot open " + Quoted(path) + ": it is a directory");
    throw EFOpenError(Failure("cannot open", path, e));
  }
  if (options.no_follow) {
    const std::string refusal = ForeignHandleReason(h, false);
    if (!refusal.empty()) {
      ::CloseHandle(h);
      throw EFOpenError("cannot open " + Quoted(path) + ": " + refusal);
    }
  }
  return std::unique_ptr<TFileStream>(new TFileStream(HandleToInt(h), path));
}

namespace {

// relative as an engine path: UTF-8 text is taken when Windows-1252 can hold it.
std::string EngineRelative(const std::string& relative, const TCreateOptions& options) {
  if (!options.utf8_relative) return relative;
  std::string ansi;
  if (!Utf8ToAnsi(relative, ansi))
    throw EFCreateError("cannot create '" + relative +
                        "': the name has characters Windows-1252 cannot hold");
  return ansi;
}

}  // namespace

std::unique_ptr<TFileStream> TFileStream::CreateNew(const std::string& base,
                                                    const std::string& utf8_or_engine,
                                                    TCreateOptions options) {
  const std::string relative = EngineRelative(utf8_or_engine, options);
  const bool joined = base.empty() || IsSeparator(base.back()) || base.back() == ':';
  const std::string path = joined ? base + relative : base + "\\" + relative;
  const auto refuse = [&](const std::string& why) {
    return EFCreateError("cannot create " + Quoted(path) + ": " + why);
  };
  if (path.find('\0') != std::string::npos) throw refuse("the name holds a NUL character");
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= relative.size();) {
    std::size_t end = start;
    while (end < relative.size() && !IsSeparator(relative[end])) ++end;
    const std::string part = relative.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty()) throw refuse("no file name");

  // No handle-relative opens here: each directory is looked at by its path, and one that is a
  // reparse point (a symbolic link or junction) is refused rather than entered.
  std::string directory = joined ? base : base + "\\";
  std::string walked;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    walked += (walked.empty() ? "" : "\\") + parts[i];
    if (parts[i] == "..") throw refuse("'" + walked + "' leaves the target directory");
    const std::string next = directory + parts[i];
    DWORD a = ::GetFileAttributesA(next.c_str());
    if (a == INVALID_FILE_ATTRIBUTES && options.make_directories) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
        if (!::CreateDirectoryA(next.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
          throw EInOutError("cannot create directory '" + walked + "' for " + Quoted(path) + ": " +
                            Win32ErrorText(::GetLastError()));
        a = ::GetFileAttributesA(next.c_str());
      }
    }
    if (a == INVALID_FILE_ATTRIBUTES)
      throw refuse("'" + walked + "': " + Win32ErrorText(::GetLastError()));
    if ((a & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
      throw refuse("'" + walked + "' is a symbolic link");
    if ((a & FILE_ATTRIBUTE_DIRECTORY) == 0) throw refuse("'" + walked + "' is not a directory");
    directory = next + "\\";
  }
  const std::string& name = parts.back();
  if (name == "..") throw refuse("it leaves the target directory");
  const std::string final_path = directory + name;

  const HANDLE existing = OpenEntryForCheck(final_path);
  if (existing != INVALID_HANDLE_VALUE) {
    std::string refusal = ForeignHandleReason(existing, options.refuse_foreign_owner);
    BY_HANDLE_FILE_INFORMATION info{};
    if (refusal.empty() && (::GetFileType(existing) != FILE_TYPE_DISK ||
                            (::GetFileInformationByHandle(existing, &info) &&
                             (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)))
      refusal = "not a regular file";
    if (refusal.empty() && (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
      refusal = "the file is read-only";
    if (refusal.empty() && options.not_this_file != nullptr &&
        SameFileInformation(existing, IntToHandle(options.not_this_file->handle_)))
      refusal = "it is the archive being read";
    ::CloseHandle(existing);
    if (!refusal.empty()) throw refuse(refusal);
  }

  for (int attempt = 0;; ++attempt) {
    const std::string temporary = directory + TemporaryName();
    // CREATE_NEW: a name somebody else made is never opened; a fresh one is drawn instead.
    const HANDLE h =
        ::CreateFileA(temporary.c_str(), GENERIC_WRITE | READ_CONTROL | FILE_READ_ATTRIBUTES, 0,
                      nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD e = ::GetLastError();
      if ((e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) && attempt < 100) continue;
      throw EFCreateError(Failure("cannot create", path, e));
    }
    std::unique_ptr<TFileStream> stream(new TFileStream(HandleToInt(h), path));
    stream->temporary_name_ = temporary;
    stream->final_name_ = final_path;
    return stream;
  }
}

void TFileStream::Commit() {
  if (temporary_name_.empty()) return;
  // The file is closed first: MoveFileEx cannot move a file this process holds without
  // sharing it for deletion.
  if (handle_ != HandleToInt(INVALID_HANDLE_VALUE)) {
    ::CloseHandle(IntToHandle(handle_));
    handle_ = HandleToInt(INVALID_HANDLE_VALUE);
  }
  if (!::MoveFileExA(temporary_name_.c_str(), final_name_.c_str(), MOVEFILE_REPLACE_EXISTING))
    throw EFCreateError(Failure("cannot create", path_, ::GetLastError()));
  temporary_name_.clear();
}

bool TFileStream::SameFile(const TFileStream& other) const {
  return SameFileInformation(IntToHandle(handle_), IntToHandle(other.handle_));
}

std::string TFileStream::ForeignReason() const {
  const HANDLE h = IntToHandle(handle_);
  const std::string reason = ForeignHandleReason(h, true);
  if (!reason.empty()) return reason;
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileType(h) != FILE_TYPE_DISK ||
      (::GetFileInformationByHandle(h, &info) &&
       (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0))
    return "not a regular file";
  return "";
}

bool TFileStream::SetAttributes(uint16_t attributes) {
  FILE_BASIC_INFO basic{};  // times of 0 stay as they are
  const DWORD a = attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive);
  basic.FileAttributes = a == 0 ? FILE_ATTRIBUTE_NORMAL : a;
  return ::SetFileInformationByHandle(IntToHandle(handle_), FileBasicInfo, &basic, sizeof basic) !=
         0;
}

std::unique_ptr<TFileStream> TFileStream::Create(const std::string& path, TCreateOptions options) {
  // OPEN_ALWAYS without truncating, and the link itself rather than its target at the last
  // component: the checks below run before anything of an existing file is lost. A read-only
  // file refuses the write access, so it is never replaced.
  const HANDLE h =
      ::CreateFileA(path.c_str(), GENERIC_WRITE | READ_CONTROL | FILE_READ_ATTRIBUTES, 0, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    throw EFCreateError("cannot create " + Quoted(path) + ": " + CreateRefusal(path, e));
  }
  std::string refusal = ForeignHandleReason(h, options.refuse_foreign_owner);
  // The attribute is checked on the open file as well: an administrator's open (and Wine's
  // for root) may get write access to a read-only file.
  BY_HANDLE_FILE_INFORMATION info{};
  if (refusal.empty() && ::GetFileInformationByHandle(h, &info) &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0)
    refusal = "the file is read-only";
  if (!refusal.empty()) {
    ::CloseHandle(h);
    throw EFCreateError("cannot create " + Quoted(path) + ": " + refusal);
  }
  if (!::SetEndOfFile(h)) {  // the position is 0: this truncates
    const DWORD e = ::GetLastError();
    ::CloseHandle(h);
    throw EFCreateError(Failure("cannot create", path, e));
  }
  return std::unique_ptr<TFileStream>(new TFileStream(HandleToInt(h), path));
}

TFileStream::~TFileStream() {
  if (handle_ != HandleToInt(INVALID_HANDLE_VALUE)) ::CloseHandle(IntToHandle(handle_));
  if (!temporary_name_.empty()) {
    (void)::SetFileAttributesA(temporary_name_.c_str(), FILE_ATTRIBUTE_NORMAL);  // read-only too
    (void)::DeleteFileA(temporary_name_.c_str());
  }
}

// ReadFile and WriteFile take 32-bit counts.
constexpr std::size_t kMaxTransfer = 0x40000000;

std::size_t TFileStream::Read(void* buffer, std::size_t count) {
  auto* p = static_cast<uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    DWORD n = 0;
    const DWORD ask = static_cast<DWORD>(std::min(count - done, kMaxTransfer));
    if (!::ReadFile(IntToHandle(handle_), p + done, ask, &n, nullptr)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_HANDLE_EOF || e == ERROR_BROKEN_PIPE) break;
      throw EReadError(Failure("cannot read", path_, e));
    }
    done += n;
    if (n < ask) break;
  }
  return done;
}

std::size_t TFileStream::Write(const void* buffer, std::size_t count) {
  const auto* p = static_cast<const uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    DWORD n = 0;
    const DWORD ask = static_cast<DWORD>(std::min(count - done, kMaxTransfer));
    if (!::WriteFile(IntToHandle(handle_), p + done, ask, &n, nullptr))
      throw EWriteError(Failure("cannot write", path_, ::GetLastError()));
    done += n;
    if (n < ask) break;
  }
  return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  const DWORD method = origin == TSeekOrigin::Beginning ? FILE_BEGIN
                       : origin == TSeekOrigin::Current ? FILE_CURRENT
                                                        : FILE_END;
  LARGE_INTEGER distance, result;
  distance.QuadPart = offset;
  if (!::SetFilePointerEx(IntToHandle(handle_), distance, &result, method))
    throw EInOutError(Failure("cannot seek in", path_, ::GetLastError()));
  return result.QuadPart;
}

int64_t TFileStream::Size() {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(IntToHandle(handle_), &size))
    throw EInOutError(Failure("cannot query", path_, ::GetLastError()));
  return size.QuadPart;
}

void TFileStream::SetSize(int64_t size) {
  // The end of file moves with the position; the position itself stays where it was.
  const int64_t position = Position();
  LARGE_INTEGER at;
  at.QuadPart = size;
  if (!::SetFilePointerEx(IntToHandle(handle_), at, nullptr, FILE_BEGIN) ||
      !::SetEndOfFile(IntToHandle(handle_))) {
    const DWORD e = ::GetLastError();
    SetPosition(position);
    throw EWriteError(Failure("cannot resize", path_, e));
  }
  SetPosition(position);
}

bool TFileStream::SetDosDateTime(uint32_t dos_date_time) {
  FILETIME local, utc;
  if (!::DosDateTimeToFileTime(static_cast<WORD>(dos_date_time >> 16),
                               static_cast<WORD>(dos_date_time & 0xFFFF), &local) ||
      !::LocalFileTimeToFileTime(&local, &utc))
    return false;
  return ::SetFileTime(IntToHandle(handle_), nullptr, nullptr, &utc) != 0;
}

bool TFileStream::SetUnixTime(int64_t seconds) {
  const FILETIME utc = FileTimeOf(seconds * kFileTimePerSecond + kUnixEpochInFileTime);
  return ::SetFileTime(IntToHandle(handle_), nullptr, nullptr, &utc) != 0;
}

bool TFileStream::NarrowPermissions(uint16_t unix_mode) {
  return (unix_mode & 0200) != 0 || SetAttributes(kAttrReadOnly);
}

void MakeDirectoryBelow(const std::string& base, const std::string& relative,
                        const TCreateOptions& options) {
  // CreateNew's walk makes and checks every directory on the way to a file of the name; the
  // file itself is never committed, so only the directories stay.
  TCreateOptions making = options;
  making.make_directories = true;
  making.utf8_relative = false;
  const std::string engine = EngineRelative(relative, options);
  (void)TFileStream::CreateNew(base, engine + "\\.bootleaf-dir", making);
}

void MakeSymlinkBelow(const std::string&, const std::string& relative, const std::string&,
                      const TCreateOptions&) {
  // Making one needs a privilege most accounts lack; the archiver runs on POSIX hosts.
  throw EFCreateError("cannot create '" + relative + "': symbolic links are not made here");
}

bool SetDirectoryBelow(const std::string&, const std::string&, const TCreateOptions&,
                       const uint16_t*, const int64_t*) {
  return false;  // the archiver that sets them runs on POSIX hosts
}

void TFileStream::Flush() {
  if (!::FlushFileBuffers(IntToHandle(handle_))) {
    const DWORD e = ::GetLastError();
    if (e != ERROR_INVALID_HANDLE && e != ERROR_INVALID_FUNCTION)  // not a disk file
      throw EWriteError(Failure("cannot flush", path_, e));
  }
}

bool GetFileInfo(const std::string& path, TFileInfo& info) {
  // Through a handle, so that a link is followed to what it names.
  const HANDLE h = ::CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION bh{};
    const bool ok = ::GetFileInformationByHandle(h, &bh) != 0;
    ::CloseHandle(h);
    if (ok) {
      info.size =
          static_cast<int64_t>(static_cast<uint64_t>(bh.nFileSizeHigh) << 32 | bh.nFileSizeLow);
      info.dos_date_time = DosFromFileTime(bh.ftLastWriteTime);
      info.attributes = DosAttributes(bh.dwFileAttributes);
      info.is_directory = (bh.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
      info.is_regular = !info.is_directory;
      return true;
    }
  }
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) return false;
  info.size =
      static_cast<int64_t>(static_cast<uint64_t>(data.nFileSizeHigh) << 32 | data.nFileSizeLow);
  info.dos_date_time = DosFromFileTime(data.ftLastWriteTime);
  info.attributes = DosAttributes(data.dwFileAttributes);
  info.is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.is_regular = !info.is_directory;
  return true;
}

bool FindFirst(const std::string& path, uint16_t attribute_mask, uint16_t& attributes) {
  WIN32_FIND_DATAA data;
  const HANDLE find = ::FindFirstFileA(path.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  // The mask adds special entries to the ordinary files, never takes those away: ordinary files
  // always match; hidden, system and directory entries only when the mask holds their bit.
  const uint16_t special = kAttrHidden | kAttrSystem | kAttrDirectory;
  bool found = false;
  do {
    const uint16_t a = DosAttributes(data.dwFileAttributes);
    if ((a & special & ~attribute_mask) == 0) {
      attributes = a;
      found = true;
      break;
    }
  } while (::FindNextFileA(find, &data));
  ::FindClose(find);
  return found;
}

std::vector<std::string> ListDirectory(const std::string& path) {
  std::string pattern = path.empty() ? std::string(".") : path;
  if (!IsSeparator(pattern.back()) && pattern.back() != ':') pattern += '\\';
  pattern += '*';
  std::vector<std::string> names;
  WIN32_FIND_DATAA data;
  const HANDLE find = ::FindFirstFileA(pattern.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_FILE_NOT_FOUND) return names;  // no entry at all, not even "."
    throw EInOutError(Failure("cannot read directory", path, e));
  }
  do {
    const std::string name = data.cFileName;
    if (name != "." && name != "..") names.push_back(name);
  } while (::FindNextFileA(find, &data));
  ::FindClose(find);
  std::sort(names.begin(), names.end());
  return names;
}

int64_t DiskFree(const std::string& path) {
  // The deepest existing directory on the way to path tells which volume the file lands on.
  char full[MAX_PATH * 2];
  const DWORD n = ::GetFullPathNameA(path.empty() ? "." : path.c_str(), sizeof full, full, nullptr);
  if (n == 0 || n >= sizeof full) return -1;
  std::string dir(full, n);
  while (!IsDirectory(dir)) {
    const auto cut = dir.find_last_of("\\/");
    if (cut == std::string::npos) return -1;
    std::string parent = dir.substr(0, cut);
    if (!parent.empty() && parent.back() == ':')
      parent += '\\';                                // a drive's root keeps its separator
    if (parent.empty() || parent == dir) return -1;  // no such drive
    dir.swap(parent);
  }
  if (!IsSeparator(dir.back())) dir += '\\';
  ULARGE_INTEGER available;
  if (!::GetDiskFreeSpaceExA(dir.c_str(), &available, nullptr, nullptr)) return -1;
  return available.QuadPart > static_cast<ULONGLONG>(INT32_MAX)
             ? INT32_MAX
             : static_cast<int64_t>(available.QuadPart);
}

void MakeDirectory(const std::string& path) {
  if (!::CreateDirectoryA(path.c_str(), nullptr))
    throw EInOutError(Failure("cannot create directory", path, ::GetLastError()));
}

bool DeleteFile(const std::string& path) { return ::DeleteFileA(path.c_str()) != 0; }

bool RemoveDirectory(const std::string& path) { return ::RemoveDirectoryA(path.c_str()) != 0; }

bool SetFileAttributes(const std::string& path, uint16_t attributes) {
  // The directory bit is the entry's kind, not something to set.
  const DWORD a = attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive);
  return ::SetFileAttributesA(path.c_str(), a == 0 ? FILE_ATTRIBUTE_NORMAL : a) != 0;
}

bool ChangeDirectory(const std::string& path) { return ::SetCurrentDirectoryA(path.c_str()) != 0; }

void RenameFile(const std::string& from, const std::string& to) {
  if (!::MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING))
    throw EInOutError(Failure("cannot rename", from, ::GetLastError()) + " to " + Quoted(to));
}

// Who may rename entries is a matter of the directory's access list on Windows; the default
// %TEMP% is the user's own, so the check that POSIX makes of modes and owners is not made here.
// The console tools are built for POSIX hosts; the bootstrapper handles its own console events.
void RemoveNewFilesOnInterrupt() {}

bool OnlyOursCanReplaceEntries(const std::string& path) { return IsDirectory(path); }

bool MeansTheSameOnHost(const std::string&) { return true; }

bool MakeAbsolutePath(const std::string& path, std::string& absolute) {
  if (path.empty()) return false;
  char buffer[MAX_PATH];
  const DWORD n = ::GetFullPathNameA(path.c_str(), sizeof buffer, buffer, nullptr);
  if (n == 0 || n >= sizeof buffer) return false;
  absolute.assign(buffer, n);
  return true;
}

uint32_t DosDateTimeFromUnix(int64_t unix_seconds) {
  return DosFromFileTime(FileTimeOf(unix_seconds * kFileTimePerSecond + kUnixEpochInFileTime));
}

int64_t UnixFromDosDateTime(uint32_t dos_date_time) {
  FILETIME local, utc;
  if (!::DosDateTimeToFileTime(static_cast<WORD>(dos_date_time >> 16),
                               static_cast<WORD>(dos_date_time & 0xFFFF), &local) ||
      !::LocalFileTimeToFileTime(&local, &utc))
    return dos_date_time == kFirstDosDateTime ? 0 : UnixFromDosDateTime(kFirstDosDateTime);
  return (FileTimeValue(utc) - kUnixEpochInFileTime) / kFileTimePerSecond;
}

}  // namespace bootleaf
