#include "archive/lha/lha_archive.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <vector>

#include "archive/frame.h"
#include "archive/lha/larc_coders.h"
#include "archive/lha/lha_crc16.h"
#include "archive/lzh5/lzh5_wide_decoder.h"

namespace bootleaf {
namespace {

using TExpand = void (*)(TFrame& frame, int64_t expected_size);

// The coders that count in 32 bits, for members whose sizes are below 2 GiB.
template <void (*kExpand)(TFrame&, int32_t)>
void ExpandBelow2GiB(TFrame& frame, int64_t expected_size) {
  kExpand(frame, static_cast<int32_t>(expected_size));
}

struct TMethodEntry {
  const char* id;
  TLhaMethodKind kind;
  TExpand expand = nullptr;  // the coded kinds' decoder
  bool long_sizes = false;   // expand takes members of 2 GiB and more
};

// -lh4- has a 4 KiB dictionary and the same 14 position codes as -lh5-, so the LZH5 decoder's
// 8 KiB window reads it as it is; -lh6- and -lh7- are its shapes of 16 and 17 position codes.
// -lz4- (LArc) and -pm0- (PMarc) are stored as -lh0- is. All but -lh1- decode with 64-bit sizes
// (real archives use the LZH5 family for members of 2 GiB and more).
constexpr std::array<TMethodEntry, 12> kMethods = {{
    {"-lh0-", TLhaMethodKind::Stored},
    {"-lz4-", TLhaMethodKind::Stored},
    {"-pm0-", TLhaMethodKind::Stored},
    {"-lhd-", TLhaMethodKind::Directory},
    {"-lh1-", TLhaMethodKind::Lzh, ExpandBelow2GiB<ExpandLZH>},
    {"-lh4-", TLhaMethodKind::Lzh5, ExpandLH5Long, true},
    {"-lh5-", TLhaMethodKind::Lzh5, ExpandLH5Long, true},
    {"-lh6-", TLhaMethodKind::Lzh5, ExpandLH6, true},
    {"-lh7-", TLhaMethodKind::Lzh5, ExpandLH7, true},
    {"-lhx-", TLhaMethodKind::Lzh5, ExpandLHX, true},
    {"-lz5-", TLhaMethodKind::Lzss, ExpandLZ5, true},
    {"-lzs-", TLhaMethodKind::Lzss, ExpandLZS, true},
}};

// LHARK wrote its own method under the name "-lh7-" in level-1 headers with OS id ' '.
bool IsLharkMethod(const TLhaHeader& header) {
  return header.method == "-lh7-" && header.level == 1 && header.os_id == ' ';
}

// A destination that keeps the count and the CRC-16 of what passes to the next one.
class TCrc16Sink : public TStream {
 public:
  explicit TCrc16Sink(TStream& forward) : forward_(forward) {}
  std::size_t Read(void*, std::size_t) override { return 0; }
  std::size_t Write(const void* buffer, std::size_t count) override {
    crc_ = UpdateCrc16(crc_, static_cast<const uint8_t*>(buffer), count);
    forward_.WriteBuffer(buffer, count);
    count_ += static_cast<int64_t>(count);
    return count;
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return count_; }
  int64_t Size() override { return count_; }
  void SetSize(int64_t) override {}
  std::string Name() const override { return forward_.Name(); }
  uint16_t Crc() const { return crc_; }
  int64_t Count() const { return count_; }

 private:
  TStream& forward_;
  uint16_t crc_ = 0;
  int64_t count_ = 0;
};

// A coder over a member's data in a frame set up as the component's ProcessStream sets it up to
// expand an entry of its own (the end of the stored data checked, OnShowProgress called on every
// refill). -lh6- and -lh7- have no method number to go through ProcessStream, and a ProcessStream
// that took a coder would be code the installer stub carries unused. Returns the bytes written.
int64_t ExpandCoded(TParcel& parcel, TExpand expand, TStream& dest, TStream& source,
                    int64_t packed_size, int64_t original_size) {
  TFrame::Setup setup;
  setup.source_size = packed_size;
  setup.output_allowance = INT64_MAX;
  setup.limit_past_end = true;
  const TShowProgressEvent progress = parcel.OnShowProgress;
  setup.progress = &progress;
  TFrame frame(dest, source, setup);
  expand(frame, original_size);
  frame.Finish();
  return frame.OutputTotal();
}

// Null for a method the engine cannot decode.
const TMethodEntry* FindMethod(const TLhaHeader& header) {
  if (IsLharkMethod(header)) return nullptr;
  for (const TMethodEntry& m : kMethods)
    if (header.method == m.id) return &m;
  return nullptr;
}

}  // namespace

TLhaMethodKind LhaMethodKind(const TLhaHeader& header) {
  const TMethodEntry* m = FindMethod(header);
  return m != nullptr ? m->kind : TLhaMethodKind::Unsupported;
}

std::string LhaMethodName(const TLhaHeader& header) {
  return IsLharkMethod(header) ? header.method + " (LHARK)" : header.method;
}

std::optional<int64_t> FindLhaStart(TStream& source) {
  const int64_t origin = source.Position();
  // Room behind the last place scanned for the longest level-0/1 base header.
  const int64_t wanted = kLhaStubScanSize + 512;
  std::vector<uint8_t> bytes(static_cast<std::size_t>(std::min(source.Size() - origin, wanted)));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const std::size_t n = source.Read(bytes.data() + got, bytes.size() - got);
    if (n == 0) break;
    got += n;
  }
  bytes.resize(got);
  // At the very start the method's five bytes are enough to call it one of ours: a
  // damaged or cut first header is then reported as damage, not as a file of another kind.
  // PMarc's CP/M self-extractor begins with a header-like "-pms-" of its own over its code.
  const auto method_at_start = [&] {
    if (got < 7 || bytes[2] != '-' || bytes[6] != '-') return false;
    if (std::memcmp(bytes.data() + 2, "-pms-", 5) == 0) return false;
    for (int i = 3; i < 6; ++i)
      if (!((bytes[i] >= 'a' && bytes[i] <= 'z') || (bytes[i] >= '0' && bytes[i] <= '9')))
        return false;
    return true;
  };
  if (method_at_start()) {
    source.SetPosition(origin);
    return origin;
  }
  const std::size_t last = std::min<std::size_t>(got, kLhaStubScanSize);
  for (std::size_t at = 1; at < last; ++at) {
    if (!LooksLikeLhaHeader(bytes.data() + at, got - at)) continue;
    // Only a header that reads whole, of a known method family, counts: a stub may hold text
    // like "-lh5-" of its own.
    source.SetPosition(origin + static_cast<int64_t>(at));
    try {
      TLhaHeader header;
      if (ReadLhaHeader(source, header)) {
        source.SetPosition(origin);
        return origin + static_cast<int64_t>(at);
      }
    } catch (const ELhaBadHeader&) {
    }
  }
  source.SetPosition(origin);
  return std::nullopt;
}

bool TLhaReader::Next(TLhaHeader& header) {
  source_.SetPosition(next_);
  if (!ReadLhaHeader(source_, header)) return false;
  const uint64_t data_end = static_cast<uint64_t>(header.DataStart()) + header.packed_size;
  if (data_end > static_cast<uint64_t>(source_.Size())) throw ELhaDataCutShort();
  next_ = static_cast<int64_t>(data_end);
  return true;
}

void ExpandLhaMember(TParcel& parcel, TStream& source, const TLhaHeader& header, TStream& dest) {
  const TMethodEntry* method = FindMethod(header);
  if (method == nullptr) throw ELhaUnsupportedMethod(LhaMethodName(header));
  const TLhaMethodKind kind = method->kind;
  if (kind == TLhaMethodKind::Directory) return;
  if (source.Size() - source.Position() < static_cast<int64_t>(header.packed_size))
    throw ELhaDataCutShort();
  TCrc16Sink sink(dest);
  if (kind == TLhaMethodKind::Stored) {
    if (header.packed_size != header.original_size) throw ELhaSizeMismatch();
    sink.CopyFrom(source, static_cast<int64_t>(header.packed_size));
  } else {
    if (!method->long_sizes && (header.packed_size > INT32_MAX || header.original_size > INT32_MAX))
      throw ELhaMemberTooLarge(header.method);
    const int64_t written =
        ExpandCoded(parcel, method->expand, sink, source, static_cast<int64_t>(header.packed_size),
                    static_cast<int64_t>(header.original_size));
    if (written != static_cast<int64_t>(header.original_size)) throw ELhaSizeMismatch();
  }
  if (sink.Count() != static_cast<int64_t>(header.original_size)) throw ELhaSizeMismatch();
  if (header.crc && sink.Crc() != *header.crc) throw ELhaBadCrc();
}

}  // namespace bootleaf
