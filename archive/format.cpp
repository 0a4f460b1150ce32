#include "archive/format.h"

namespace bootleaf {
namespace {
int32_t GetS32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
                              uint32_t{p[3]} << 24);
}
uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void PutS32(uint8_t* p, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}
void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
}  // namespace

int32_t ArchiveHeader::TotalExpandedSize() const { return GetS32(bytes.data() + 8); }
int32_t ArchiveHeader::LockMarker() const { return GetS32(bytes.data() + 17); }

void EntryHeader::Encode(uint8_t (&out)[kEntryHeaderSize]) const {
  PutU16(out + 0, name_length);
  PutU16(out + 2, file_time);
  PutU16(out + 4, file_date);
  PutU16(out + 6, attributes);
  PutS32(out + 8, expanded_size);
  PutS32(out + 12, stored_size);
  out[16] = method;
  PutS32(out + 17, checksum);
  PutS32(out + 21, lock_flag);
}

EntryHeader EntryHeader::Decode(const uint8_t (&in)[kEntryHeaderSize]) {
  EntryHeader h;
  h.name_length = GetU16(in + 0);
  h.file_time = GetU16(in + 2);
  h.file_date = GetU16(in + 4);
  h.attributes = GetU16(in + 6);
  h.expanded_size = GetS32(in + 8);
  h.stored_size = GetS32(in + 12);
  h.method = in[16];
  h.checksum = GetS32(in + 17);
  h.lock_flag = GetS32(in + 21);
  return h;
}

}  // namespace bootleaf
