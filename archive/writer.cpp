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
    if (locked) {
      // The stored method carries no key, so a locked entry that does not shrink is kept in
      // run-length form with no size limit: it stays keyed and grows at most by its 0x94 bytes.
      const int32_t margin = CompressionMargin;
      CompressionMargin = static_cast<int32_t>(static_cast<int64_t>(size) - INT32_MAX);
      try {
        stored = ProcessStream(dest, source, size, size, kMethodRunLength, checksum,
                               TParcelProcessMode::Compress, true);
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
      entry.file_time = static_cast<uint16_t>(info.dos_date_time & 0xFFFF);
      entry.file_date = static_cast<uint16_t>(info.dos_date_time >> 16);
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
