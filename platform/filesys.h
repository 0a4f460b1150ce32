// File-system services. Paths are engine paths: ANSI (Windows-1252) text with "\" as the
// separator, optionally a drive "X:". Each backend maps them to its host (on POSIX: "\" becomes
// "/", a drive prefix is dropped, the bytes are converted to UTF-8).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/stream.h"

namespace bootleaf {

// DOS attribute bits.
constexpr uint16_t kAttrReadOnly = 0x01;
constexpr uint16_t kAttrHidden = 0x02;
constexpr uint16_t kAttrSystem = 0x04;
constexpr uint16_t kAttrDirectory = 0x10;
constexpr uint16_t kAttrArchive = 0x20;

// The host's form of an engine path.
std::string HostPath(const std::string& path);

struct TCreateOptions {
  // Refuse an existing file that belongs to another user (temporary files of the bootstrapper).
  bool refuse_foreign_owner = false;
};

class TFileStream : public TStream {
 public:
  // Opens an existing file for reading, others may not write it meanwhile. EFOpenError.
  static std::unique_ptr<TFileStream> OpenRead(const std::string& path);
  // Creates or truncates a file for writing. Never follows a symbolic link at the last
  // component, and refuses to replace a read-only file. EFCreateError.
  static std::unique_ptr<TFileStream> Create(const std::string& path, TCreateOptions options = {});

  ~TFileStream() override;
  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;
  void SetSize(int64_t size) override;
  std::string Name() const override { return path_; }

  // Sets the last-write time from a DOS date-time (date in the high half). False on failure.
  bool SetDosDateTime(uint32_t dos_date_time);
  // Makes sure what was written is on disk; EWriteError.
  void Flush();
  int Handle() const { return handle_; }

 private:
  TFileStream(int handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  int handle_;
  std::string path_;
};

struct TFileInfo {
  int64_t size = 0;
  uint32_t dos_date_time = 0;  // date in the high half, time in the low half
  uint16_t attributes = 0;     // DOS bits
  bool is_directory = false;
};

// Facts about an existing entry (links followed); false when there is none.
bool GetFileInfo(const std::string& path, TFileInfo& info);
// Finds the first entry that matches path (a name, or "dir\*.*"); attribute_mask 0x10 includes
// directories. On success attributes holds the DOS bits of the entry found.
bool FindFirst(const std::string& path, uint16_t attribute_mask, uint16_t& attributes);
// The names in a directory, without "." and "..", sorted.
std::vector<std::string> ListDirectory(const std::string& path);

// Free bytes for writing at path (the file system holding it), clamped to 2147483647; -1 when
// there is no such drive or file system.
int64_t DiskFree(const std::string& path);

void MakeDirectory(const std::string& path);  // EInOutError
bool DeleteFile(const std::string& path);
bool RemoveDirectory(const std::string& path);
bool SetFileAttributes(const std::string& path, uint16_t attributes);
bool ChangeDirectory(const std::string& path);
void RenameFile(const std::string& from, const std::string& to);  // EInOutError

// DOS date-time of a local calendar time, and back (for listings).
uint32_t DosDateTimeFromUnix(int64_t unix_seconds);
int64_t UnixFromDosDateTime(uint32_t dos_date_time);

}  // namespace bootleaf
