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

class TFileStream;

struct TCreateOptions {
  // Refuse an existing file that belongs to another user (temporary files of the bootstrapper).
  bool refuse_foreign_owner = false;
  // CreateNew: make the missing directories of the relative part.
  bool make_directories = false;
  // CreateNew: the stream being read (the archive); an output that is this very file is refused.
  const TFileStream* not_this_file = nullptr;
  // CreateNew: a program (an installer the packer writes). A new file gets the execute bits the
  // umask allows; a replacement keeps the replaced file's permissions and may also be run by
  // whoever may read it. Nothing on Windows, where a name's extension makes a program.
  bool executable = false;
  // CreateNew, MakeDirectoryBelow: relative is UTF-8 text with "/" separators, not an engine
  // path (names of archives in other code pages). Windows takes what Windows-1252 can hold.
  bool utf8_relative = false;
};

struct TOpenOptions {
  // Refuse a symbolic link at the last component instead of following it.
  bool no_follow = false;
  // Windows: others may read the file meanwhile (but, as always, neither write, rename nor delete
  // it). POSIX has no share modes; there an open file stays the file it is, whatever becomes of
  // its name.
  bool share_read = false;
};

class TFileStream : public TStream {
 public:
  // Opens an existing file for reading, others may not write it meanwhile. EFOpenError.
  // Never waits: a FIFO or device opens at once (and reads as it can).
  static std::unique_ptr<TFileStream> OpenRead(const std::string& path, TOpenOptions options = {});
  // Creates or truncates a file for writing. Never follows a symbolic link at the last
  // component, never waits on a FIFO, and refuses to replace a read-only file. EFCreateError.
  static std::unique_ptr<TFileStream> Create(const std::string& path, TCreateOptions options = {});
  // The careful way to put a new file at base + relative, for names that come from outside
  // (archive entries): base is trusted and reached as the host resolves it; below it every
  // directory of relative is entered without following a link (a link, or a reparse point on
  // Windows, anywhere below base is refused). An existing entry of the final name must be a
  // regular file that is not read-only (and ours, with refuse_foreign_owner); it is checked
  // before anything is written and never written through: the data go to a new file of a unique
  // name in the same directory, created exclusively, which Commit renames over the final name.
  // Until then the final name is untouched, and the destructor removes the new file.
  // EFCreateError; EInOutError when a directory cannot be made.
  static std::unique_ptr<TFileStream> CreateNew(const std::string& base,
                                                const std::string& relative,
                                                TCreateOptions options = {});

  ~TFileStream() override;
  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override;
  void SetSize(int64_t size) override;
  std::string Name() const override { return path_; }

  // Sets the last-write time from a DOS date-time (date in the high half). False on failure.
  bool SetDosDateTime(uint32_t dos_date_time);
  // SetFileAttributes through the open file, so no name is looked up again. False on failure.
  bool SetAttributes(uint16_t attributes);
  // Sets the last-write time to seconds since 1970-01-01 00:00:00 UTC. False on failure.
  bool SetUnixTime(int64_t seconds);
  // Takes away the permissions unix_mode lacks, so that the file has no more than it (and never
  // set-user-id, set-group-id or sticky); execute bits come where unix_mode and the read bits
  // allow them. Windows: read-only without the owner's write bit. False on failure.
  bool NarrowPermissions(uint16_t unix_mode);
  // Makes sure what was written is on disk; EWriteError.
  void Flush();
  // A stream of CreateNew: the file takes its final name, replacing what had it. Nothing for
  // other streams, or when done before. EFCreateError.
  void Commit();
  // True when both streams are open on one and the same file.
  bool SameFile(const TFileStream& other) const;
  // Why this open file is not to be trusted as one of ours: "not a regular file" or "it belongs
  // to another user". Empty when it is ours.
  std::string ForeignReason() const;

 private:
  TFileStream(int handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  int handle_;
  std::string path_;
  // CreateNew's file until Commit: its directory and its temporary and final names there, and
  // where it is listed for removal by a signal (RemoveNewFilesOnInterrupt), -1 when it is not.
  int directory_handle_ = -1;
  std::string temporary_name_, final_name_;
  int interrupt_slot_ = -1;
};

// Makes the directory base + relative and the missing ones on its way, reached as CreateNew
// reaches a file's directory: no link followed below base. An existing directory is fine.
// EFCreateError, EInOutError.
void MakeDirectoryBelow(const std::string& base, const std::string& relative,
                        const TCreateOptions& options);
// The directory base + relative (reached so) gets at most unix_mode's permissions (as
// NarrowPermissions) and, when given, its last-write time. False on failure.
bool SetDirectoryBelow(const std::string& base, const std::string& relative,
                       const TCreateOptions& options, const uint16_t* unix_mode,
                       const int64_t* unix_time);

// Makes a symbolic link at base + relative (its directories reached as CreateNew reaches them)
// that holds target. Refused where the name exists. EFCreateError.
void MakeSymlinkBelow(const std::string& base, const std::string& relative,
                      const std::string& target, const TCreateOptions& options);

struct TFileInfo {
  int64_t size = 0;
  uint32_t dos_date_time = 0;  // date in the high half, time in the low half
  uint16_t attributes = 0;     // DOS bits
  bool is_directory = false;
  bool is_regular = false;  // an ordinary file (not a directory, FIFO or device)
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

// For command-line programs: from now on SIGINT, SIGTERM, SIGHUP or SIGQUIT first removes the
// files of CreateNew not yet committed, then ends the process as the signal would, so an
// interrupted run leaves no temporary file behind. A signal ignored from the start (nohup, a
// background job) stays ignored. SIGXFSZ is ignored, so that a write beyond the file size limit
// fails (EWriteError) instead of ending the process. Nothing on Windows.
void RemoveNewFilesOnInterrupt();

// True when no other user can remove, rename or replace the entries of the directory at path,
// nor change which directory path names: every directory the path is looked up through (its
// ancestors, and those of every link on the way, as the links lead) belongs to this user or to
// the administrator (root) and is not writable by group or others unless it has the sticky bit,
// and every link on the way belongs to this user or root. False when it does not exist.
bool OnlyOursCanReplaceEntries(const std::string& path);
// True when text, taken as a path, names on this host what it says: on POSIX a "\" inside
// would read as a separator ("a\b" is "a/b"); one at the very end only ends the name.
bool MeansTheSameOnHost(const std::string& path);
// path made absolute against the current directory (unchanged when it is so already). False when
// the current directory cannot be told or is no engine path.
bool MakeAbsolutePath(const std::string& path, std::string& absolute);

// DOS date-time of a local calendar time, and back (for listings).
uint32_t DosDateTimeFromUnix(int64_t unix_seconds);
int64_t UnixFromDosDateTime(uint32_t dos_date_time);

}  // namespace bootleaf
