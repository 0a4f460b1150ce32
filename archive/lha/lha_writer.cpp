#include "archive/lha/lha_writer.h"

#include <climits>

#include "archive/format.h"
#include "archive/lha/lha_crc16.h"
#include "platform/byte_order.h"

namespace bootleaf {
namespace {

using Bytes = std::vector<uint8_t>;

void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
void Put64(Bytes& b, uint64_t v) {
  Put32(b, static_cast<uint32_t>(v));
  Put32(b, static_cast<uint32_t>(v >> 32));
}

bool IsAscii(const std::string& text) {
  for (const char c : text)
    if (static_cast<uint8_t>(c) >= 0x80) return false;
  return true;
}

// A source that keeps the CRC-16 of what is read from it.
class TCrc16Source : public TStream {
 public:
  explicit TCrc16Source(TStream& source) : source_(source), start_(source.Position()) {}
  std::size_t Read(void* buffer, std::size_t count) override {
    const std::size_t n = source_.Read(buffer, count);
    crc_ = UpdateCrc16(crc_, static_cast<const uint8_t*>(buffer), n);
    return n;
  }
  std::size_t Write(const void*, std::size_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override { return source_.Seek(offset, origin); }
  int64_t Size() override { return source_.Size(); }
  void SetSize(int64_t) override {}
  std::string Name() const override { return source_.Name(); }
  uint16_t Crc() const { return crc_; }
  // Back to the first byte, for a second try in another method.
  void Restart() {
    source_.SetPosition(start_);
    crc_ = 0;
  }

 private:
  TStream& source_;
  int64_t start_;
  uint16_t crc_ = 0;
};

// The level-2 header of member: the base header, then 0x00 (the header's CRC), 0x01 name,
// 0x02 directory (0xFF separators), 0x46 code page for names beyond ASCII, 0x50 mode, 0x54
// time, and 0x42 for sizes beyond 32 bits.
Bytes Level2Header(const TLhaNewMember& member, const char* method, uint64_t packed,
                   uint64_t original, uint16_t crc) {
  struct TExtended {
    uint8_t type;
    Bytes data;
  };
  std::vector<TExtended> extended;
  extended.push_back({0x00, {0, 0}});
  std::string directory;
  const std::size_t in_directory =
      member.directory ? member.components.size() : member.components.size() - 1;
  for (std::size_t i = 0; i < in_directory; ++i) directory += member.components[i] + '\xFF';
  const std::string name = member.directory ? "" : member.components.back();
  if (!member.directory) extended.push_back({0x01, Bytes(name.begin(), name.end())});
  if (!directory.empty()) extended.push_back({0x02, Bytes(directory.begin(), directory.end())});
  if (!IsAscii(directory + name)) {
    Bytes codepage;
    Put32(codepage, 65001);  // UTF-8
    extended.push_back({0x46, codepage});
  }
  Bytes mode;
  Put16(mode, (member.directory ? 0040000u : 0100000u) | (member.unix_mode & 0777u));
  extended.push_back({0x50, mode});
  Bytes time;
  Put32(time, static_cast<uint32_t>(member.unix_time));
  extended.push_back({0x54, time});
  if (packed > UINT32_MAX || original > UINT32_MAX) {
    Bytes sizes;
    Put64(sizes, packed);
    Put64(sizes, original);
    extended.push_back({0x42, sizes});
  }

  Bytes h;
  Put16(h, 0);  // the header's length, below
  h.insert(h.end(), method, method + 5);
  Put32(h, static_cast<uint32_t>(packed));
  Put32(h, static_cast<uint32_t>(original));
  Put32(h, static_cast<uint32_t>(member.unix_time));
  h.push_back(0x20);
  h.push_back(2);  // level
  Put16(h, crc);
  h.push_back('U');
  Put16(h, static_cast<uint32_t>(extended[0].data.size() + 3));
  std::size_t crc_at = 0;
  for (std::size_t i = 0; i < extended.size(); ++i) {
    h.push_back(extended[i].type);
    if (extended[i].type == 0x00) crc_at = h.size();
    h.insert(h.end(), extended[i].data.begin(), extended[i].data.end());
    Put16(h, i + 1 < extended.size() ? static_cast<uint32_t>(extended[i + 1].data.size() + 3) : 0);
  }
  // A length whose low byte is 0 would read as the end of the archive to a reader that takes
  // the first byte for a level-0/1 length: one more byte, as LHA for UNIX does.
  if ((h.size() & 0xFF) == 0) h.push_back(0);
  StoreLE16(&h[0], static_cast<uint16_t>(h.size()));
  StoreLE16(&h[crc_at], UpdateCrc16(0, h.data(), h.size()));
  return h;
}

}  // namespace

void WriteLhaMember(TParcel& parcel, TStream& dest, TStream* source, int64_t size,
                    const TLhaNewMember& member, TLhaWriteMethod method) {
  const int64_t header_at = dest.Position();
  if (member.directory || source == nullptr) {
    const Bytes h = Level2Header(member, "-lhd-", 0, 0, 0);
    dest.WriteBuffer(h.data(), h.size());
    return;
  }
  // The header's length does not depend on the sizes below 4 GiB, so a first one holds the
  // place and the final one overwrites it.
  const Bytes first =
      Level2Header(member, "-lh0-", static_cast<uint64_t>(size), static_cast<uint64_t>(size), 0);
  dest.WriteBuffer(first.data(), first.size());
  const int64_t data_at = dest.Position();
  TCrc16Source counted(*source);
  const char* id = "-lh0-";
  bool stored = true;
  uint64_t packed = static_cast<uint64_t>(size);
  // The frame counts in 32 bits; larger files are stored.
  if (method != TLhaWriteMethod::Lh0 && size > 0 && size <= INT32_MAX) {
    try {
      int32_t sum = 0;
      packed = static_cast<uint64_t>(parcel.ProcessStream(
          dest, counted, static_cast<int32_t>(size), static_cast<int32_t>(size),
          method == TLhaWriteMethod::Lh5 ? kMethodLZH5 : kMethodLZH, sum,
          TParcelProcessMode::Compress, false));
      id = method == TLhaWriteMethod::Lh5 ? "-lh5-" : "-lh1-";
      stored = false;
    } catch (const EUnableToCompress&) {
      counted.Restart();
      dest.SetPosition(data_at);
      dest.SetSize(data_at);
      packed = static_cast<uint64_t>(size);
    }
  }
  if (stored) dest.CopyFrom(counted, size);
  const int64_t end = dest.Position();
  const Bytes final_header =
      Level2Header(member, id, packed, static_cast<uint64_t>(size), counted.Crc());
  if (final_header.size() != first.size()) throw EUnableToCompress();  // cannot happen
  dest.SetPosition(header_at);
  dest.WriteBuffer(final_header.data(), final_header.size());
  dest.SetPosition(end);
}

void WriteLhaEnd(TStream& dest) {
  const uint8_t zero = 0;
  dest.WriteBuffer(&zero, 1);
}

}  // namespace bootleaf
