#include "archive/entry_reader.h"

#include "archive/parcel.h"

namespace bootleaf {

TEntryReader::TEntryReader(TStream& source, const TRecognizeEvent& on_recognize, int32_t key)
    : source_(source),
      header_(ReadArchiveHeader(source, method_id_, on_recognize, key)),
      end_(source.Position()) {}

TEntryReader::TEntryReader(TParcel& parcel, TStream& source)
    : TEntryReader(source, parcel.OnRecognize, parcel.Key) {}

bool TEntryReader::Next() {
  if (data_start_ >= 0) {
    // Forward only: the sizes are checked not to be negative, so this never goes back over
    // entries already read (which could loop for ever on a hostile archive).
    const int64_t data_end = data_start_ + entry_.stored_size;
    if (data_end > source_.Size()) {  // the source ends inside this entry's data
      reached_total_ = false;
      return false;
    }
    source_.SetPosition(data_end);
    end_ = data_end;
    running_total_ = WrappingAdd(running_total_, entry_.expanded_size);
  }
  reached_total_ = running_total_ >= header_.TotalExpandedSize();
  // The header is read before the total decides, so that this walk leaves the source where
  // an expansion does: past the entry header that follows the last entry, read and ignored.
  if (!ReadEntryHeader(source_, entry_)) return false;
  if (reached_total_) return false;
  if (!ReadEntryName(source_, entry_, name_)) return false;
  data_start_ = source_.Position();
  return true;
}

}  // namespace bootleaf
