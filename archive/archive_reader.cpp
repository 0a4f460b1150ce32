#include "archive/archive_reader.h"

namespace bootleaf {

TArchiveReader::TArchiveReader(TParcel& parcel, TStream& source)
    : parcel_(parcel), source_(source), entries_(source, parcel.OnRecognize, parcel.Key) {
  parcel_.current_entry_name_.clear();
}

bool TArchiveReader::Next() {
  read_ = false;
  if (!entries_.Next()) {
    parcel_.current_entry_name_.clear();
    // A program reading into memory has no listing to notice missing entries by.
    if (!entries_.ReachedTotal()) throw EArchiveCutShort();
    return false;
  }
  const EntryHeader& header = entries_.Entry();
  entry_.name = entries_.Name();
  entry_.expanded_size = header.expanded_size;
  entry_.stored_size = header.stored_size;
  entry_.method = header.method;
  entry_.dos_date_time = header.DosDateTime();
  entry_.attributes = header.attributes;
  entry_.locked = header.Locked();
  entry_.checksum = header.checksum;
  parcel_.current_entry_name_ = entry_.name;
  return true;
}

int64_t TArchiveReader::ReadTo(TStream& dest) {
  if (read_) source_.SetPosition(entries_.DataStart());
  read_ = true;
  const EntryHeader& header = entries_.Entry();
  const std::string& method_id = entries_.MethodId();
  if (header.method != kMethodStored) {
    parcel_.ExpandEntry(dest, source_, header.stored_size, header.expanded_size, header.checksum,
                        header.method, method_id, header.lock_flag);
    return header.expanded_size;  // ExpandEntry tested that it wrote so many
  }
  // The stored method carries the sum its data must have, but nothing tests it on the way into
  // a file: here it is, the key added for a locked entry.
  TSumSink sink(&dest);
  parcel_.ExpandEntry(sink, source_, header.stored_size, header.expanded_size, header.checksum,
                      header.method, method_id, header.lock_flag);
  const auto sum = static_cast<int32_t>(sink.Sum());
  if (sum != header.checksum &&
      !(header.Locked() && KeyedChecksum(sum, parcel_.Key) == header.checksum)) {
    if (header.Locked()) throw EInvalidKey();
    throw EBadChecksum();
  }
  return header.expanded_size;
}

std::vector<uint8_t> TArchiveReader::ReadAll() {
  TMemoryStream out;
  ReadTo(out);
  return std::move(out.Bytes());
}

}  // namespace bootleaf
