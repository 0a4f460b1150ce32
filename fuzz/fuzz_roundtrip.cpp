// Compress then expand with the method and key chosen by the first bytes; the result must be the
// input, and the checksums must agree.
#include <cstdlib>
#include <cstring>

#include "archive/parcel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bootleaf;
  if (size < 2) return 0;
  static constexpr uint8_t kMethods[] = {kMethodRunLength, kMethodLZH, kMethodLZH5};
  const uint8_t method = kMethods[data[0] % 3];
  // Bit 7 of the first byte turns the key on. The second byte is repeated four times and 1 is
  // added, so 0x12 gives 0x12121213 and 0 still gives key 1. Unsigned arithmetic lets 0xFF wrap to
  // 0.
  const int32_t key =
      (data[0] & 0x80) ? static_cast<int32_t>(uint32_t{data[1]} * 0x01010101u + 1u) : 0;
  data += 2;
  size -= 2;

  TParcel parcel;
  parcel.Key = key;
  parcel.CompressionMargin = kUnlimitedCompressionMargin;
  TBorrowedStream plain(data, size);
  TMemoryStream stored;
  int32_t in_sum = 0;
  const int32_t stored_size =
      parcel.ProcessStream(stored, plain, static_cast<int32_t>(size), 0, method, in_sum,
                           TParcelProcessMode::Compress, false);
  // The returned size becomes the input length of the expansion, so it must match what was
  // written.
  if (stored_size != static_cast<int32_t>(stored.Bytes().size())) std::abort();

  // Writing left the position at the end; expansion has to read from the start.
  stored.SetPosition(0);
  TMemoryStream back;
  int32_t out_sum = 0;
  parcel.ProcessStream(back, stored, stored_size, static_cast<int32_t>(size), method, out_sum,
                       TParcelProcessMode::Expand, key != 0);
  // With no input, memcmp is skipped because the pointers may be null.
  if (back.Bytes().size() != size || (size && std::memcmp(back.Bytes().data(), data, size) != 0))
    std::abort();
  if (in_sum != out_sum) std::abort();
  return 0;
}
