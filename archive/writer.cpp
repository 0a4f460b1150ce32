// Writing multi-file archives: the archive header, then each file as an entry compressed with
// the chosen method, or kept whole when that does not pay.
#include <memory>

#include "archive/parcel.h"
#include "platform/filesys.h"

namespace bootleaf {
namespace {

// Sums and copies size bytes (the stored method keeps no checksum of its own).
uint32_t CopyAndSum(TStream& dest, TStream& source, int32_t size) {
  uint8_t block[8192];
  uint32_t sum = 0;
  int32_t left = size;
  while (left > 0) {
    const auto want = static_cast<std::size_t>(left < 8192 ? left : 8192);
    source.ReadBuffer(block, want);
    for (std::size_t i = 0; i < want; ++i) sum += block[i];
    dest.WriteBuffer(block, want);
    left -= static_cast<int32_t>(want);
  }
  return sum;
}

}  // namespace

std::optional<uint32_t> DosDateTimeFromEpochText(const std::string& text) {
  // Up to 2107 in whole seconds fits 12 digits; more digits only clamp.
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t seconds = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  constexpr int64_t k1980 = 315532800;   // 1980-01-01 00:00:00 UTC
  constexpr int64_t kLast = 4354819198;  // 2107-12-31 23:59:58 UTC
  if (seconds < k1980) seconds = k1980;
  if (seconds > kLast) seconds = kLast;
  // Civil date of a day count (days from 1970-01-01), by 400-year eras of 146097 days that
  // begin on 1 March, so the leap day falls at an era year's end.
  const int64_t days = seconds / 86400, in_day = seconds % 86400;
  const int64_t z = days + 719468;
  const int64_t era = z / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  const auto date = static_cast<uint32_t>(((year - 1980) << 9) | (month << 5) | day);
  const auto time = static_cast<uint32_t>(((in_day / 3600) << 11) | ((in_day / 60 % 60) << 5) |
                                          (in_day % 60 / 2));
  return date << 16 | time;
}

// Writes the stored data of one entry at dest's position and fills in the header's method,
// stored size, checksum and lock flag. Returns the stored size.
int32_t TParcel::CompressEntry(TStream& dest, TStream& source, int32_t size, uint8_t method,
                               EntryHeader& header) {
  const int64_t data_start = dest.Position();
  const bool locked = Key > 0;
  int32_t checksum = 0;
  int32_t stored = 0;
  header.lock_flag = locked ? 2 : 0;

  const auto restart = [&] {
    source.SetPosition(0);
    dest.SetPosition(data_start);
    dest.SetSize(data_start);
  };

  if (method == kMethodRunLength || method == kMethodLZH || method == kMethodLZH5) {
    try {
      stored = ProcessStream(dest, source, size, size, method, checksum,
                             TParcelProcessMode::Compress, locked);
      header.method = method;
    } catch (const EUnableToCompress&) {
      restart();
      method = kMethodStored;
    }
  } else if (method == kMethodCustom) {
    if (!OnCompress) throw Exception("No compressing handler for the custom method");
    std::string id = kMethodIds[kMethodCustom];
    OnCompress(dest, source, id, stored, checksum);
    header.method = kMethodCustom;
  } else if (method != kMethodStored) {
    throw EUnrecognizedCompressionMethod(std::to_string(method));
  }

  if (method == kMethodStored) {
    if (locked || !AllowStoredEntries) {
      // The stored method carries no key and its checksum is never tested, so a locked entry
      // (or any, when asked) that does not shrink is kept in run-length form with no size limit:
      // it stays keyed and checked and grows at most by its 0x94 bytes.
      const int32_t margin = CompressionMargin;
      CompressionMargin = static_cast<int32_t>(static_cast<int64_t>(size) - INT32_MAX);
      try {
        stored = ProcessStream(dest, source, size, size, kMethodRunLength, checksum,
                               TParcelProcessMode::Compress, locked);
      } catch (...) {
        CompressionMargin = margin;
        throw;
      }
      CompressionMargin = margin;
      header.method = kMethodRunLength;
    } else {
      checksum = static_cast<int32_t>(CopyAndSum(dest, source, size));
      stored = size;
      header.method = kMethodStored;
      header.lock_flag = 0;
    }
  }

  header.stored_size = stored;
  header.checksum = header.lock_flag > 0 ? static_cast<int32_t>(static_cast<uint32_t>(checksum) +
                                                                static_cast<uint32_t>(Key))
                                         : checksum;
  return stored;
}

void TParcel::CompressArchiveFile(const std::string& path, const std::vector<TArchiveItem>& items,
                                  uint8_t method) {
  if (method > kMethodLZH5) throw EUnrecognizedCompressionMethod(std::to_string(method));
  if (Key < 0) throw Exception("The key must be a positive number");

  // Built under a side name and renamed when complete, so a failure leaves no half archive.
  const std::string partial = path + ".part";
  auto archive = TFileStream::Create(partial);
  try {
    ArchiveHeader header = InitArchiveHeader(kMethodIds[method], kArchiveTypeMulti, 0);
    archive->WriteBuffer(header.bytes.data(), header.bytes.size());

    int64_t total = 0;
    for (const TArchiveItem& item : items) {
      current_entry_name_ = item.stored_name;
      if (item.stored_name.empty() || item.stored_name.size() > kMaxNameLength)
        throw Exception("Entry name must have 1 to 255 characters: '" + item.stored_name + "'");
      CheckStoredName(item.stored_name);

      TFileInfo info;
      if (!GetFileInfo(item.source_path, info) || info.is_directory)
        throw EFOpenError("cannot open '" + item.source_path + "': not a file");
      auto source = TFileStream::OpenRead(item.source_path);
      const int64_t size = source->Size();
      total += size;
      if (size > INT32_MAX || total > INT32_MAX)
        throw Exception("Archive too large: the format holds at most 2147483647 bytes in all");

      EntryHeader entry;
      entry.name_length = static_cast<uint16_t>(item.stored_name.size());
      const uint32_t date_time = FixedDosDateTime ? *FixedDosDateTime : info.dos_date_time;
      entry.file_time = static_cast<uint16_t>(date_time & 0xFFFF);
      entry.file_date = static_cast<uint16_t>(date_time >> 16);
      entry.attributes = info.attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive);
      entry.expanded_size = static_cast<int32_t>(size);

      const int64_t header_at = archive->Position();
      uint8_t raw[kEntryHeaderSize] = {};
      archive->WriteBuffer(raw, sizeof raw);
      archive->WriteBuffer(item.stored_name.data(), item.stored_name.size());
      CompressEntry(*archive, *source, entry.expanded_size, method, entry);
      const int64_t end = archive->Position();

      entry.Encode(raw);
      archive->SetPosition(header_at);
      archive->WriteBuffer(raw, sizeof raw);
      archive->SetPosition(end);
    }

    header = InitArchiveHeader(kMethodIds[method], kArchiveTypeMulti, static_cast<int32_t>(total));
    archive->SetPosition(0);
    archive->WriteBuffer(header.bytes.data(), header.bytes.size());
    archive->Flush();
    archive.reset();
    RenameFile(partial, path);
  } catch (...) {
    archive.reset();
    DeleteFile(partial);
    throw;
  }
}

}  // namespace bootleaf
