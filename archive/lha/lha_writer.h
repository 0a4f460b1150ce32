// Writing LHA archives: level-2 headers (OS id 'U'), -lh5- or -lh1- from the engine's encoders,
// -lh0- where a member does not shrink, -lhd- directories, each with its CRC-16.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/parcel.h"
#include "platform/stream.h"

namespace bootleaf {

enum class TLhaWriteMethod : uint8_t { Lh0, Lh1, Lh5 };

struct TLhaNewMember {
  std::vector<std::string> components;  // UTF-8, the last one the file's name
  bool directory = false;
  uint16_t unix_mode = 0644;  // permission bits; the file type is added
  int64_t unix_time = 0;      // last write, seconds since 1970 (UTC)
};

// Writes member at dest's position: its header, then size bytes of source coded with method
// (or stored when that would not shrink them). dest must allow seeking back over what it wrote.
// Directories have no source. parcel's CompressionThreads and OnShowProgress apply.
void WriteLhaMember(TParcel& parcel, TStream& dest, TStream* source, int64_t size,
                    const TLhaNewMember& member, TLhaWriteMethod method);

// The zero byte that ends an archive.
void WriteLhaEnd(TStream& dest);

}  // namespace bootleaf
