// TParcel, the archive component: expands multi-file archives into a target directory, runs
// single streams through the method coders in either direction, and writes archives.
//
// Ownership: the component holds no file, buffer or list between calls. Every operation opens
// and closes its own streams and frees its working storage on every way out. Streams passed in
// are borrowed. Handlers run synchronously inside the operations.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "archive/exceptions.h"
#include "archive/format.h"
#include "platform/stream.h"

namespace bootleaf {

// Direction of processing, as the events see it.
enum class TParcelProcessMode : uint8_t { Compress = 0, Expand = 1 };

using TCompressEvent = std::function<void(TStream& dest, TStream& source, std::string& compress_id,
                                          int32_t& output_size, int32_t& checksum)>;
using TExpandEvent =
    std::function<void(TStream& dest, TStream& source, int32_t source_size, int32_t dest_size,
                       const std::string& compress_id, int32_t& checksum)>;
using TFilenameCheckEvent = std::function<void(std::string& filepath, TParcelProcessMode mode)>;
using TRecognizeEvent = std::function<void(const std::string& compress_id, bool& recognized)>;
using TShowProgressEvent = std::function<void(int32_t& percentage_done)>;

// One file to put into an archive: where to read it and the name to store.
struct TArchiveItem {
  std::string source_path;  // engine path (ANSI, "\" or host separators)
  std::string stored_name;  // relative, "\" separated, at most 255 characters
};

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
  int32_t CompressionMargin = 0;
  // A stored name beginning with "\" names a path from the root of the current drive. Off by
  // default: such a name, a drive "X:" or a ".." component is refused with EUnsafeEntryName.
  bool AllowRootedNames = false;
  // Refuse to write into an existing output file that belongs to another user (the bootstrapper
  // expands into a temporary directory others may be able to write).
  bool RefuseForeignFiles = false;
  // Threads that find matches ahead of the LZH and LZH5 encoders. The streams are the same for
  // every count; 1 finds them on the calling thread, in the working memory of one coder. Takes
  // effect in programs that link the threaded compressor (archive/threaded_compress.h).
  int CompressionThreads = 1;
  int32_t ElapsedTime = 0;  // milliseconds of the last entry expansion

  const std::string& TargetPath() const { return target_path_; }
  // Stores the path, followed by "\" unless empty or already so ended; cut to 255.
  void SetTargetPath(const std::string& path);

  // The stored name of the entry being (or last) processed; empty before the first.
  const std::string& CurrentEntryName() const { return current_entry_name_; }

  // Expands an archive file into TargetPath. With a list, only entries whose stored names are in
  // it (case-insensitively) are expanded, and on success the list is replaced by the paths
  // written.
  void ExpandArchiveFile(const std::string& path, TStringList* names = nullptr);
  void ExpandArchiveStream(TStream& source, TStringList* names = nullptr);

  // Writes an archive of the given files, every entry with method (stored when it does not
  // shrink). The archive appears under path only when it is complete.
  void CompressArchiveFile(const std::string& path, const std::vector<TArchiveItem>& items,
                           uint8_t method);

  // One entry's data from source (positioned at its stored data) into dest.
  void ExpandEntry(TStream& dest, TStream& source, int32_t stored_size, int32_t expanded_size,
                   int32_t expected_checksum, uint8_t method, const std::string& method_id,
                   int32_t lock_flag);

  // Runs one method coder (1, 2 or 4) over source_size bytes of source into dest. Returns the
  // number of bytes written; checksum receives the sum of the uncompressed bytes.
  int32_t ProcessStream(TStream& dest, TStream& source, int32_t source_size, int32_t expanded_size,
                        uint8_t method, int32_t& checksum, TParcelProcessMode direction,
                        bool keyed);

  // Header helpers.
  ArchiveHeader ReadArchiveHeader(TStream& source, std::string& method_id);
  uint8_t RecognizeMethod(const std::string& method_id);
  ArchiveHeader InitArchiveHeader(const std::string& method_id, uint8_t archive_type,
                                  int32_t total_expanded_size) const;
  // False when the archive has no further entry. Raises EInvalidEntryHeader for a name longer
  // than 255 characters (after the caller has decided the entry is wanted; see the driver).
  static bool ReadEntryHeader(TStream& source, EntryHeader& header);
  static bool ReadEntryName(TStream& source, const EntryHeader& header, std::string& name);

  static bool NameInList(const TStringList& list, const std::string& name);
  int32_t SpaceAvailable(const std::string& path) const;
  static void CreateDirectoryPath(const std::string& dir);
  static bool PathIsDirectory(const std::string& path);

 private:
  // Throws EUnsafeEntryName unless the stored name stays below the target directory.
  void CheckStoredName(const std::string& name) const;
  int32_t CompressEntry(TStream& dest, TStream& source, int32_t size, uint8_t method,
                        EntryHeader& header);

  std::string target_path_;
  std::string current_entry_name_;
};

}  // namespace bootleaf
