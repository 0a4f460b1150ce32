// Reading an archive's entries one at a time into memory or into any stream, as libarchive's
// next_header and read_data do: for programs that want an archive's data rather than files
// under a directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/entry_reader.h"
#include "archive/parcel.h"

namespace bootleaf {

// What an entry's header says about it, and its stored name.
struct TEntryInfo {
  // As stored: "\" separated, at most 255 characters. It is not checked as a path: a program
  // that makes a file of it checks it first (CheckStoredName, format.h).
  std::string name;
  int32_t expanded_size = 0;
  int32_t stored_size = 0;
  uint8_t method = 0;          // kMethodStored, kMethodRunLength, ... (kMethodIds names them)
  uint32_t dos_date_time = 0;  // date in the high half (FormatDosDateTime, UnixFromDosDateTime)
  uint16_t attributes = 0;     // DOS attribute bits (kAttrReadOnly, kAttrHidden, ...)
  bool locked = false;         // its data are read with the component's Key
  int32_t checksum = 0;        // the byte sum of its data, plus the key when locked
};

class TArchiveReader {
 public:
  // Reads the archive header at source's position, raising as ExpandArchiveStream does for a
  // bad one. parcel lends its Key, OnShowProgress, OnExpand and OnRecognize, read when used, and
  // its CurrentEntryName follows the reader. Both are borrowed for the reader's life.
  TArchiveReader(TParcel& parcel, TStream& source);

  const std::string& MethodId() const { return entries_.MethodId(); }

  // Moves to the next entry, past whatever was read of the current one. False at the end of
  // the archive, once its entries add up to the header's total; raises EArchiveCutShort when the
  // source ends before that, and EInvalidEntryHeader for a header no writer makes.
  bool Next();
  const TEntryInfo& Entry() const { return entry_; }

  // The current entry's data, expanded and checked: its sum (for a stored entry too, which the
  // expansion into files leaves unchecked), its size, its key. Raises as ExpandEntry does, and
  // EBadChecksum or EInvalidKey for a stored entry whose sum does not match. Either may be
  // called again for the same entry, which reads it once more.
  std::vector<uint8_t> ReadAll();
  // The same, written to dest at its position; returns the number of bytes written, the
  // entry's expanded size.
  int64_t ReadTo(TStream& dest);

 private:
  TParcel& parcel_;
  TStream& source_;
  TEntryReader entries_;
  TEntryInfo entry_;
  bool read_ = false;  // the current entry's data were read: a second read starts over
};

}  // namespace bootleaf
