// The LHA reader on any bytes: headers of every level, the stub scan and the members' data, in
// memory. Whatever the input, only the reader's own exceptions may come out.
#include <cstddef>
#include <cstdint>

#include "archive/lha/lha_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace bootleaf;
  TBorrowedStream source(data, size);
  try {
    const std::optional<int64_t> start = FindLhaStart(source);
    if (!start) return 0;
    TLhaReader reader(source, *start);
    TLhaHeader header;
    TParcel parcel;
    for (int members = 0; members < 64 && reader.Next(header); ++members) {
      TSumSink sink;
      try {
        ExpandLhaMember(parcel, source, header, sink);
      } catch (const Exception&) {
      }
    }
  } catch (const Exception&) {
  }
  return 0;
}
