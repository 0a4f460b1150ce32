// The archive engine's exception classes, each with its one fixed message.
#pragma once

#include <cstdint>
#include <string>

#include "archive/format.h"
#include "platform/exceptions.h"

namespace bootleaf {

// Damage of the archive: what was read cannot be what was written. Every other failure is one
// of this machine (a write, memory, a thread, a signal), of the caller's setting or a stop the
// caller asked for; the expansion keeps output only for damage (driver.cpp).
class EDamagedData : public Exception {
 protected:
  using Exception::Exception;
};
// Damage met inside one entry's data, while its output file is written: that file is kept as
// far as it was written, under the entry's name, so that what can be saved of it is there.
class EDamagedEntry : public EDamagedData {
 protected:
  using EDamagedData::EDamagedData;
};
// The caller asked to stop (OnShowProgress set -1): the run ends with no output committed under
// a final name, and an archive being replaced stays as it was.
class ECancelled : public Exception {
 public:
  ECancelled() : Exception("Stopped at the caller's request") {}
};

class EInsufficientDiskSpace : public Exception {
 public:
  explicit EInsufficientDiskSpace(const std::string& path)
      : Exception("Not enough disk space to expand " + path) {}
};
class EUnrecognizedCompressionMethod : public Exception {
 public:
  explicit EUnrecognizedCompressionMethod(const std::string& id)
      : Exception("Unrecognized compression method: \"" + id + "\" in header") {}
};
class EInvalidHeaderArchiveType : public Exception {
 public:
  EInvalidHeaderArchiveType() : Exception("Archive type must be caMulti") {}
};
class EInvalidHeader : public Exception {
 public:
  EInvalidHeader() : Exception("Can't recognize compressed file header") {}
};
class EBadChecksum : public EDamagedEntry {
 public:
  EBadChecksum() : EDamagedEntry("Bad checksum during expansion -- data may be invalid") {}
};
class EInvalidKey : public Exception {
 public:
  EInvalidKey() : Exception("File locked -- valid key required") {}
};
class ELZHBadDecodeTable : public EDamagedEntry {
 public:
  ELZHBadDecodeTable() : EDamagedEntry("Bad decode table in archive!") {}
};
class EUnableToCompress : public Exception {
 public:
  EUnableToCompress() : Exception("Could not compress data") {}
};

// Stored names decide where files land: these refuse the ones that would leave the target.
class EUnsafeEntryName : public Exception {
 public:
  explicit EUnsafeEntryName(const std::string& name)
      : Exception("Entry name '" + name + "' is absolute or leaves the target directory") {}

 protected:
  struct TMessage {
    std::string text;
  };
  explicit EUnsafeEntryName(TMessage message) : Exception(message.text) {}
};
// A NUL would cut the name where the host reads it (evil.txt\0.bmp becomes evil.txt); the name
// is shown with the NUL as "<NUL>".
class ENulInEntryName : public EUnsafeEntryName {
 public:
  explicit ENulInEntryName(const std::string& name)
      : EUnsafeEntryName(TMessage{"Entry name '" + Shown(name) + "' holds a NUL character"}) {}

 private:
  static std::string Shown(const std::string& name) {
    std::string out;
    for (const char c : name) out += c == '\0' ? std::string("<NUL>") : std::string(1, c);
    return out;
  }
};
class EPathTooLong : public Exception {
 public:
  explicit EPathTooLong(const std::string& path)
      : Exception("Output path too long (more than 255 characters): " + path) {}
};
class EInvalidEntryHeader : public EDamagedData {
 public:
  explicit EInvalidEntryHeader(unsigned name_length)
      : EDamagedData("Invalid entry header: name length " + std::to_string(name_length) +
                     " exceeds 255") {}
  // A negative size would lower the running total (which then bounds nothing) and has no file.
  enum class TSize { Expanded, Stored };
  EInvalidEntryHeader(TSize which, int32_t size)
      : EDamagedData(std::string("Invalid entry header: negative ") +
                     (which == TSize::Expanded ? "expanded" : "stored") + " size " +
                     std::to_string(size)) {}
};
// The data decoded to another length than the entry header states: cut, or otherwise damaged.
class EEntrySizeMismatch : public EDamagedEntry {
 public:
  EEntrySizeMismatch()
      : EDamagedEntry("Expanded size differs from the entry header -- data may be invalid") {}
};
// A coder kept asking for input long after the entry's stored data ended: a well-formed stream
// never needs more than its coder's few bytes of look-ahead.
class EStoredDataEnded : public EDamagedEntry {
 public:
  EStoredDataEnded()
      : EDamagedEntry("Stored data ended before the entry was complete -- data may be invalid") {}
};

// Writing archives.
// An archive holding only empty files would declare a total of 0, and a reader stops at a total
// of 0 before its first entry: the files would be lost.
class EOnlyEmptyFiles : public Exception {
 public:
  EOnlyEmptyFiles()
      : Exception(
            "An archive of only empty files cannot be written: it would read as an empty "
            "archive (its header's total is 0)") {}
};
// A file read for an entry gave fewer bytes than the size recorded for it when it was opened
// (it was cut meanwhile, or it is one of the files, like those of /sys, whose size is a guess).
class EFileShrank : public Exception {
 public:
  EFileShrank(const std::string& path, int64_t size, int64_t read)
      : Exception("'" + path + "' shrank by " + std::to_string(size - read) +
                  " bytes while it was read (" + std::to_string(size) + " bytes when opened)") {}
};
// The custom method was asked for, but no OnCompress handler codes it.
class ENoCompressHandler : public Exception {
 public:
  ENoCompressHandler() : Exception("No compressing handler for the custom method") {}
};
// A stored name is 1 to 255 characters long.
class EInvalidEntryName : public Exception {
 public:
  explicit EInvalidEntryName(const std::string& name)
      : Exception("Entry name must have 1 to 255 characters: '" + name + "'") {}
};
// A file to add that is a directory, a FIFO or a device: it has no size to record before its
// data. An open error, as the file cannot be used as one.
class ENotARegularFile : public EFOpenError {
 public:
  explicit ENotARegularFile(const std::string& path)
      : EFOpenError("cannot open '" + path + "': not a regular file") {}
};
// Keys are added to sums and removed from bytes; a negative one the reader would not remove.
class ENegativeKey : public Exception {
 public:
  ENegativeKey() : Exception("The key must be a positive number") {}
};
// The format's one size field is signed 32-bit.
class EArchiveTooLarge : public Exception {
 public:
  EArchiveTooLarge()
      : Exception("Archive too large: the format holds at most 2147483647 bytes in all") {}
};
// The entries end (in a header, a name or stored data) before their expanded sizes reach the
// header's total: the archive was cut. Damage of the archive, not a failure to read it: what came
// before is expanded, and an update refuses, since rewriting it would drop members.
class EArchiveCutShort : public EDamagedData {
 public:
  EArchiveCutShort() : EDamagedData("Archive ends before the last entry its header counts") {}
};
// An entry of a method number the engine has no decoder for, or of the custom method with no
// OnExpand handler: its data would come out as nothing, and an empty file pass as expanded.
class EMethodNotExpandable : public Exception {
 public:
  // The entry named (the driver), or unnamed where the caller names it (ExpandEntry).
  explicit EMethodNotExpandable(uint8_t method, const std::string& entry = std::string())
      : Exception((entry.empty() ? std::string("The entry") : "Entry '" + entry + "'") +
                  (method == kMethodCustom
                       ? std::string(" uses the custom method (3), and no OnExpand "
                                     "handler expands it")
                       : " uses method " + std::to_string(method) +
                             ", which this program does not know")) {}
};

}  // namespace bootleaf
