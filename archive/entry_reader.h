// The one walk over an archive's entries, as the expansion makes it, for every reader of
// archives: the driver, the writer's update, the archiver's listing and test, the packer.
#pragma once

#include <cstdint>
#include <string>

#include "archive/format.h"
#include "platform/stream.h"

namespace bootleaf {

class TParcel;

class TEntryReader {
 public:
  // Reads and checks the archive header at source's position (ReadArchiveHeader, format.h: a
  // source shorter than a header reads as an empty archive; on_recognize may accept an
  // identifier outside the table, key marks that empty archive's header). Both are borrowed.
  explicit TEntryReader(TStream& source, const TRecognizeEvent& on_recognize = {}, int32_t key = 0);
  // The same with the component's OnRecognize and Key.
  TEntryReader(TParcel& parcel, TStream& source);

  const ArchiveHeader& Header() const { return header_; }
  const std::string& MethodId() const { return method_id_; }

  // Moves past the current entry's stored data (whatever the caller read of them) and reads
  // the next entry header and name. False at the end: once the expanded sizes of the entries
  // so far reach the header's total (an archive followed by other data, even another archive,
  // ends there quietly), or when the source ends inside a header, a name or an entry's stored
  // data. Raises EInvalidEntryHeader for a name longer than 255 characters or a negative size,
  // but only after the total has had its say.
  bool Next();

  const EntryHeader& Entry() const { return entry_; }
  const std::string& Name() const { return name_; }
  int64_t DataStart() const { return data_start_; }  // where the entry's stored data begin

  // After Next returned false: true when the total was reached, false when the source was cut
  // short of it, or inside the last entry's data. Readers of whole archives (expanding, testing,
  // listing, updating) take false as damage: EArchiveCutShort.
  bool ReachedTotal() const { return reached_total_; }
  // Where the archive ends: behind the stored data of the last entry read, or behind the archive
  // header when there was none. Other data may follow up to the end of the source.
  int64_t End() const { return end_; }

 private:
  TStream& source_;
  std::string method_id_;
  ArchiveHeader header_;
  EntryHeader entry_;
  std::string name_;
  int64_t data_start_ = -1;  // -1 before the first entry
  int64_t end_ = 0;
  int32_t running_total_ = 0;
  bool reached_total_ = false;
};

}  // namespace bootleaf
