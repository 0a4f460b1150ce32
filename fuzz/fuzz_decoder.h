// Shared body of the raw-decoder targets: the first two bytes give the expected size (so a run
// stays fast), the rest is the stored stream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/parcel.h"

namespace bootleaf {

inline int FuzzDecoder(uint8_t method, const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Up to 128 KiB of output: past the first model rebuild (about 32,000 symbols) and many
  // block ends, while one run stays in milliseconds.
  const int32_t expected = (int32_t{data[0]} << 9) | (int32_t{data[1]} << 1);
  TBorrowedStream source(data + 2, size - 2);
  TMemoryStream dest;
  TParcel parcel;
  int32_t checksum = 0;
  try {
    parcel.ProcessStream(dest, source, static_cast<int32_t>(size - 2), expected, method, checksum,
                         TParcelProcessMode::Expand, false);
  } catch (const ELZHBadDecodeTable&) {
  } catch (const EStoredDataEnded&) {    // a stream that needs more than its data
  } catch (const EEntrySizeMismatch&) {  // or has more than the size needs
  }
  return 0;
}

}  // namespace bootleaf
