// TParcel, the archive component: expands multi-file archives into a target directory, runs
// single streams through the method coders in either direction, and writes archives.
//
// Ownership: the component holds no file, buffer or list between calls. Every operation opens
// and closes its own streams and frees its working storage on every way out. Streams passed in
// are borrowed. Handlers run synchronously inside the operations.
//
// Threads: one TParcel serves one thread at a time. Separate TParcel objects may run on separate
// threads at once: they share no working state, and the heap's byte counters are atomic. Their
// handlers run on the thread that called the operation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/events.h"
#include "archive/exceptions.h"
#include "archive/format.h"
#include "platform/stream.h"

namespace bootleaf {

// One entry to put into an archive: the name to store, and the file to read it from or the
// bytes it holds.
struct TArchiveItem {
  TArchiveItem() = default;
  TArchiveItem(std::string path, std::string name)
      : source_path(std::move(path)), stored_name(std::move(name)) {}
  // An entry of bytes in memory, which the item (and its copies) share. It gets the archive
  // attribute and the writer's FixedDosDateTime, or else the moment it is written.
  static TArchiveItem FromBytes(std::string stored_name, std::vector<uint8_t> bytes) {
    TArchiveItem item;
    item.stored_name = std::move(stored_name);
    item.bytes = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
    return item;
  }

  std::string source_path;  // engine path (ANSI, "\" or host separators); unused with bytes
  std::string stored_name;  // relative, "\" separated, at most 255 characters
  std::shared_ptr<const std::vector<uint8_t>> bytes;  // set: the entry's content, not a file's
};

// What an update does to an archive: files to add (each replacing the member of the same name,
// in any letter case) and the names of members to delete.
struct TArchiveChanges {
  std::vector<TArchiveItem> items;
  TStringList deletions;
};

// A CompressionMargin that lets a coder's output grow by up to 2^30 bytes: no fallback, for
// running and measuring the coders themselves.
inline constexpr int32_t kUnlimitedCompressionMargin = -(1 << 30);

class TFileStream;

class TParcel {
 public:
  // Events. Assigned when non-empty.
  TCompressEvent OnCompress;
  TExpandEvent OnExpand;
  TFilenameCheckEvent OnCheckFile;
  TRecognizeEvent OnRecognize;
  TShowProgressEvent OnShowProgress;

  // Properties, read when used, so handlers may change them during a call.
  bool MakeDirectories = false;
  bool ExceptionOnFileError = false;  // kept with the component; the expansion never reads it
  int32_t Key = 0;
  bool CheckSpaceBeforeExpand = false;
  // Compressing, a coder may write source size less this many bytes before it gives up with
  // EUnableToCompress (and the writer keeps the entry whole).
  int32_t CompressionMargin = 0;
  // A stored name beginning with "\" names a path from the root of the current drive. Off by
  // default: such a name, a drive "X:" or a ".." component is refused with EUnsafeEntryName.
  bool AllowRootedNames = false;
  // Refuse to write into an existing output file that belongs to another user (the bootstrapper
  // expands into a temporary directory others may be able to write).
  bool RefuseForeignFiles = false;
  // Threads the LZH and LZH5 encoders work on: they find matches (and, for LZH, code symbols)
  // ahead of the calling thread. The streams are the same for every count; 1 does all on the
  // calling thread, in the working memory of one coder. Takes
  // effect in programs that link the threaded compressor (archive/threaded_compress.h).
  int CompressionThreads = 1;
  int32_t ElapsedTime = 0;  // milliseconds of the last entry expansion
  // Writing: when set, every entry gets this DOS date-time (date in the high half) instead of
  // its file's, so that the same files give the same archive on any day and in any time zone.
  std::optional<uint32_t> FixedDosDateTime;
  // Writing: when false, an entry that does not shrink is kept in run-length form with no size
  // limit instead of stored, so its checksum is verified at expansion (a stored one's is not).
  bool AllowStoredEntries = true;
  // Writing, with CompressionThreads above 1: entries under a megabyte are coded on that many
  // workers at once, each on one thread, and written in order; a larger one is coded alone on
  // all of them. The archive is the same; OnShowProgress sees each entry's percentages only
  // when its turn comes to be written, in order, on the calling thread.
  bool CodeEntriesAtOnce = false;

  const std::string& TargetPath() const { return target_path_; }
  // Stores the path, followed by "\" unless empty or already so ended; cut to 255.
  void SetTargetPath(const std::string& path);

  // The stored name of the entry being (or last) processed; empty before the first.
  const std::string& CurrentEntryName() const { return current_entry_name_; }

  // Expands an archive file into TargetPath. With a list, only entries whose stored names are in
  // it (case-insensitively) are expanded, and on success the list is replaced by the paths
  // written. Entries that end before the header's total raise EArchiveCutShort once those
  // before are expanded; an entry whose method cannot be expanded raises EMethodNotExpandable
  // before its file is created.
  void ExpandArchiveFile(const std::string& path, TStringList* names = nullptr);
  void ExpandArchiveStream(TStream& source, TStringList* names = nullptr);

  // Writes an archive of the given files, every entry with method (stored when it does not
  // shrink). The archive appears under path only when it is complete.
  void CompressArchiveFile(const std::string& path, const std::vector<TArchiveItem>& items,
                           uint8_t method);
  // Writes at dest's position (with nothing behind it) the archive read from existing (null:
  // there is none) with changes applied. Members that stay are copied as stored, byte for byte, so
  // their data, checksums and keys are never recoded; a replaced member keeps its place, new
  // members follow in the order given. The header keeps existing's method identifier. deleted (when
  // given) receives the stored names of the members deleted.
  void UpdateArchive(TStream& dest, TStream* existing, const TArchiveChanges& changes,
                     uint8_t method, TStringList* deleted = nullptr);

  // ExpandArchiveFile's work on one entry, for a caller that walks the entries itself (the
  // archiver, expanding several at once and putting them in place in archive order):
  // The output path of a stored name before OnCheckFile: TargetPath's, or a rooted name as it is
  // where allowed. EPathTooLong over 255 characters.
  std::string OutputPathOf(const std::string& name) const;
  // Once OnCheckFile left output_path (joined: OutputPathOf the name): the checks of the name,
  // the method and the free space, before anything is made.
  void CheckEntryOutput(const EntryHeader& entry, const std::string& name,
                        const std::string& joined, const std::string& output_path) const;
  // Then the directories and the data from source (at the entry's stored data) in a new file
  // beside output_path, with the entry's date and attributes. output receives the file, not yet
  // in place: its Commit puts it there. Damage raises with output holding what was written (its
  // attributes set, not its date), which the expansion keeps by Commit; any other failure
  // leaves output empty and nothing made but the directories.
  void WriteEntryFile(const EntryHeader& entry, const std::string& output_path, TStream& source,
                      const std::string& method_id, std::unique_ptr<TFileStream>& output);

  // One entry's data from source (positioned at its stored data) into dest. An entry of a
  // method nothing here expands raises EMethodNotExpandable before anything is read or written.
  void ExpandEntry(TStream& dest, TStream& source, int32_t stored_size, int32_t expanded_size,
                   int32_t expected_checksum, uint8_t method, const std::string& method_id,
                   int32_t lock_flag);

  // Runs one method coder (1, 2 or 4) over source_size bytes of source into dest. Returns the
  // number of bytes written; checksum receives the sum of the uncompressed bytes.
  int32_t ProcessStream(TStream& dest, TStream& source, int32_t source_size, int32_t expanded_size,
                        uint8_t method, int32_t& checksum, TParcelProcessMode direction,
                        bool keyed);

  // The format's readers and header builder (format.h) with this component's OnRecognize and
  // Key.
  ArchiveHeader ReadArchiveHeader(TStream& source, std::string& method_id) {
    return bootleaf::ReadArchiveHeader(source, method_id, OnRecognize, Key);
  }
  uint8_t RecognizeMethod(const std::string& method_id) {
    return bootleaf::RecognizeMethod(method_id, OnRecognize);
  }
  ArchiveHeader InitArchiveHeader(const std::string& method_id, uint8_t archive_type,
                                  int32_t total_expanded_size) const {
    return bootleaf::InitArchiveHeader(method_id, archive_type, total_expanded_size, Key);
  }
  // False when the archive has no further entry. Raises EInvalidEntryHeader for a name longer
  // than 255 characters (after the caller has decided the entry is wanted; see the driver).
  static bool ReadEntryHeader(TStream& source, EntryHeader& header) {
    return bootleaf::ReadEntryHeader(source, header);
  }
  static bool ReadEntryName(TStream& source, const EntryHeader& header, std::string& name) {
    return bootleaf::ReadEntryName(source, header, name);
  }

  // The driver's helpers.
  static bool NameInList(const TStringList& list, const std::string& name);
  // INT32_MAX unless CheckSpaceBeforeExpand.
  int32_t SpaceAvailable(const std::string& path) const;
  static void CreateDirectoryPath(const std::string& dir);
  static bool PathIsDirectory(const std::string& path);

 private:
  friend class TArchiveReader;  // its entry is the current one (archive/archive_reader.h)

  std::string target_path_;
  std::string current_entry_name_;
};

// The DOS date-time of SOURCE_DATE_EPOCH's value (decimal seconds since 1970-01-01 00:00:00
// UTC), in UTC: a moment before 1980 gives 1980-01-01 00:00:00, one after 2107 the format's last
// second. Empty when the text is not a plain decimal number.
std::optional<uint32_t> DosDateTimeFromEpochText(const std::string& text);

}  // namespace bootleaf
