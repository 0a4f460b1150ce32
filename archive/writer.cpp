// Writing multi-file archives, TParcel's UpdateArchive and CompressArchiveFile: the archive
// header, then each file as an entry compressed with the chosen method, or kept whole when that
// does not pay. Apart from parcel.cpp, so that a program that only expands links none of it.
#include <algorithm>
#include <ctime>
#include <exception>
#include <memory>
#include <vector>

#include "archive/entry_reader.h"
#include "archive/in_order_crew.h"
#include "archive/member_names.h"
#include "archive/methods.h"
#include "archive/operations.h"
#include "platform/byte_order.h"
#include "platform/filesys.h"

namespace bootleaf {
namespace {

// Sums and copies up to size bytes (the stored method keeps no checksum of its own). A source
// that ends early stops the copy; the caller compares what was read with the size.
uint32_t CopyAndSum(TStream& dest, TStream& source, int32_t size) {
  constexpr int32_t kBlock = 8192;  // small enough for the stack, large enough per call
  uint8_t block[kBlock];
  uint32_t sum = 0;
  int32_t left = size;
  while (left > 0) {
    const auto want = static_cast<std::size_t>(left < kBlock ? left : kBlock);
    const std::size_t got = source.Read(block, want);
    if (got == 0) break;
    for (std::size_t i = 0; i < got; ++i) sum += block[i];
    dest.WriteBuffer(block, got);
    left -= static_cast<int32_t>(got);
  }
  return sum;
}

// Writes the stored data of one entry at dest's position and fills in the header's method,
// stored size, checksum and lock flag. Returns the stored size.
int32_t CompressEntry(const TParcel& parcel, TStream& dest, TStream& source, int32_t size,
                      uint8_t method, EntryHeader& header) {
  const int64_t data_start = dest.Position();
  const bool locked = parcel.Key > 0;
  int32_t checksum = 0;
  int32_t stored = 0;
  header.lock_flag = locked ? kLockFlagKeyed : 0;

  const auto restart = [&] {
    source.SetPosition(0);
    dest.SetPosition(data_start);
    dest.SetSize(data_start);
  };

  // A stop asked by the progress handler ends the archive unwritten: the coder's output is no
  // entry, and whatever had the archive's name keeps it.
  bool stopped = false;
  switch (MethodCoders(method).runner) {
    case TMethodRunner::Frame:
      try {
        stored = RunMethod(parcel, dest, source, size, size, method, checksum,
                           TParcelProcessMode::Compress, locked, CompressingAllowance(parcel, size),
                           stopped);
        header.method = method;
      } catch (const EUnableToCompress&) {
        if (stopped) throw ECancelled();
        restart();
        method = kMethodStored;
      }
      if (stopped) throw ECancelled();
      break;
    case TMethodRunner::Custom: {
      if (!parcel.OnCompress) throw ENoCompressHandler();
      std::string id = kMethodIds[kMethodCustom];
      parcel.OnCompress(dest, source, id, stored, checksum);
      header.method = kMethodCustom;
      break;
    }
    case TMethodRunner::Stored:
      break;
    case TMethodRunner::None:
      throw EUnrecognizedCompressionMethod(std::to_string(method));
  }

  if (method == kMethodStored) {
    if (locked || !parcel.AllowStoredEntries) {
      // The stored method carries no key and its checksum is never tested, so a locked entry
      // (or any, when asked) that does not shrink is kept in run-length form with no size limit:
      // it stays keyed and checked and grows at most by its 0x94 bytes.
      stored = RunMethod(parcel, dest, source, size, size, kMethodRunLength, checksum,
                         TParcelProcessMode::Compress, locked, INT32_MAX, stopped);
      if (stopped) throw ECancelled();
      header.method = kMethodRunLength;
    } else {
      checksum = static_cast<int32_t>(CopyAndSum(dest, source, size));
      stored = size;
      header.method = kMethodStored;
      header.lock_flag = 0;
    }
  }

  header.stored_size = stored;
  header.checksum = header.lock_flag > 0 ? KeyedChecksum(checksum, parcel.Key) : checksum;
  return stored;
}

// Writes item as a new entry at dest's position; returns its expanded size.
int32_t WriteItemEntry(const TParcel& parcel, std::string& current_name, TStream& dest,
                       const TArchiveItem& item, uint8_t method) {
  current_name = item.stored_name;
  if (item.stored_name.empty() || item.stored_name.size() > kMaxNameLength)
    throw EInvalidEntryName(item.stored_name);
  CheckStoredName(item.stored_name, parcel.AllowRootedNames);

  uint32_t date_time = 0;
  uint16_t attributes = kAttrArchive;  // what a file newly written carries
  std::unique_ptr<TStream> source;
  if (item.bytes) {
    source = std::make_unique<TBorrowedStream>(item.bytes->data(), item.bytes->size());
    date_time = DosDateTimeFromUnix(static_cast<int64_t>(std::time(nullptr)));
  } else {
    TFileInfo info;
    if (!GetFileInfo(item.source_path, info) || !info.is_regular)
      throw ENotARegularFile(item.source_path);
    source = TFileStream::OpenRead(item.source_path);
    date_time = info.dos_date_time;
    attributes = info.attributes;
  }
  const int64_t size = source->Size();
  if (size > INT32_MAX) throw EArchiveTooLarge();

  EntryHeader entry;
  entry.name_length = static_cast<uint16_t>(item.stored_name.size());
  if (parcel.FixedDosDateTime) date_time = *parcel.FixedDosDateTime;
  entry.file_time = static_cast<uint16_t>(date_time & 0xFFFF);
  entry.file_date = static_cast<uint16_t>(date_time >> 16);
  entry.attributes = attributes & (kAttrReadOnly | kAttrHidden | kAttrSystem | kAttrArchive);
  entry.expanded_size = static_cast<int32_t>(size);

  const int64_t header_at = dest.Position();
  uint8_t raw[kEntryHeaderSize] = {};
  dest.WriteBuffer(raw, sizeof raw);
  dest.WriteBuffer(item.stored_name.data(), item.stored_name.size());
  CompressEntry(parcel, dest, *source, entry.expanded_size, method, entry);
  // The coders take what the file gives up to its size; a file that gave less would be stored
  // with a size its data do not have. (A custom handler reads as it likes.)
  const int64_t read = source->Position();
  if (entry.method != kMethodCustom && read < size) throw EFileShrank(item.source_path, size, read);
  const int64_t end = dest.Position();

  entry.Encode(raw);
  dest.SetPosition(header_at);
  dest.WriteBuffer(raw, sizeof raw);
  dest.SetPosition(end);
  return entry.expanded_size;
}

// Entries coded ahead of their turn by workers, each into memory on one thread, and taken by
// the writer in archive order. A worker codes only entries that lie before the next one coded
// alone on every thread (so the threads never add up past the count), and only so far ahead of
// the writer that the entries coded but not yet written hold at most kAheadBytes of input (their
// outputs are not much larger), or a single entry.
class TEntryCrew {
 public:
  // An entry's bytes (header, name, data), the percentages its coder reported, or its failure.
  struct TCoded {
    TMemoryStream bytes;
    std::vector<int32_t> progress;
    std::exception_ptr failure;
    int32_t expanded = 0;
  };
  // Entries under this size are coded on one thread among others; larger ones alone.
  static constexpr int64_t kAloneFrom = 1 << 20;
  // Far enough ahead that a slow entry keeps no worker waiting long: at 2 entries a thread
  // ahead, /usr/include took 1.06 s at -j8, at 16 a thread 0.57 s.
  static constexpr int64_t kAheadBytes = 32 << 20;

  // items: the crew's entries in archive order, of sizes (as planned); part[k]: how many
  // entries coded alone come before items[k].
  TEntryCrew(const TParcel& parcel, std::vector<const TArchiveItem*> items,
             std::vector<int64_t> sizes, std::vector<int> part, uint8_t method, int threads)
      : items_(std::move(items)),
        method_(method),
        // Each worker's copy is made here, before the caller's goes on to change its entry name.
        parcels_(static_cast<std::size_t>(std::min<int>(threads, static_cast<int>(items_.size()))),
                 parcel),
        names_(parcels_.size()),
        crew_(
            static_cast<int>(parcels_.size()), std::move(sizes), kAheadBytes,
            [this](std::size_t worker, std::size_t k) { return Code(worker, k); },
            std::move(part)) {}

  // Waits for the crew's entry k (taken in order) and hands it over.
  TCoded Take(std::size_t k) { return crew_.Take(k); }
  // The writer has written the entries coded alone up to part.
  void Reached(int part) { crew_.Reached(part); }

 private:
  TCoded Code(std::size_t worker, std::size_t k) {
    TParcel& own = parcels_[worker];
    own.CompressionThreads = 1;
    TCoded coded;
    // The percentages are kept for the writer to pass on in order; no handler, no percentages.
    if (own.OnShowProgress) own.OnShowProgress = [&](int32_t& p) { coded.progress.push_back(p); };
    try {
      coded.expanded = WriteItemEntry(own, names_[worker], coded.bytes, *items_[k], method_);
    } catch (...) {
      coded.failure = std::current_exception();
    }
    return coded;
  }

  const std::vector<const TArchiveItem*> items_;
  const uint8_t method_;
  std::vector<TParcel> parcels_;
  std::vector<std::string> names_;
  TInOrderCrew<TCoded> crew_;  // last: its workers use what is above
};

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

void TParcel::UpdateArchive(TStream& dest, TStream* existing, const TArchiveChanges& changes,
                            uint8_t method, TStringList* deleted) {
  if (MethodCoders(method).runner == TMethodRunner::None)
    throw EUnrecognizedCompressionMethod(std::to_string(method));
  if (Key < 0) throw ENegativeKey();
  current_entry_name_.clear();

  // One step of the output: a member copied as stored, or an item coded afresh.
  struct Step {
    bool empty = false;
    int64_t size = 0;      // new entry: its file's size when it was planned
    int64_t data_at = -1;  // kept member: where its stored data begin in existing
    EntryHeader entry;
    std::string name;
    std::size_t item = 0;  // new entry: index into changes.items
  };
  const auto item_step = [&](std::size_t i) {
    Step step;
    step.item = i;
    const TArchiveItem& item = changes.items[i];
    TFileInfo info;
    const bool known = item.bytes != nullptr || GetFileInfo(item.source_path, info);
    step.size = item.bytes ? static_cast<int64_t>(item.bytes->size()) : known ? info.size : 0;
    step.empty = known && step.size == 0;
    return step;
  };

  std::string method_id = kMethodIds[method];
  ArchiveHeader header = InitArchiveHeader(method_id, kArchiveTypeMulti, 0);
  std::vector<Step> members;
  TMemberIndex index;
  if (existing != nullptr) {
    // The members are walked as the expansion walks them, up to the header's total; what
    // follows that is not part of the archive and is not carried over.
    // A source shorter than a header reads as an empty archive, whose header names no method:
    // the update then writes a new archive's header, which the expansion can read.
    const bool has_header = existing->Size() - existing->Position() >= kArchiveHeaderSize;
    TEntryReader reader(*existing, OnRecognize, Key);
    if (has_header) {
      header = reader.Header();
      method_id = reader.MethodId();
    }
    Step kept;
    while (reader.Next()) {
      kept.entry = reader.Entry();
      kept.name = reader.Name();
      current_entry_name_ = kept.name;
      kept.data_at = reader.DataStart();
      kept.empty = kept.entry.expanded_size == 0;
      index.Add(kept.name);
      members.push_back(kept);
    }
    // An archive that ends before its total is damaged: rewriting it would drop members.
    if (!reader.ReachedTotal()) throw EArchiveCutShort();
  }

  // Names are looked up by their folded form, once each, so that an update of n files into an
  // archive of m members costs n + m lookups, not n times m comparisons.
  std::vector<bool> doomed(members.size(), false);
  for (const std::string& name : changes.deletions)
    for (const std::size_t m : index.Find(name)) doomed[m] = true;
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> replaced_by(members.size(), kNone);
  std::vector<bool> placed(changes.items.size(), false);
  for (std::size_t i = 0; i < changes.items.size(); ++i) {
    for (const std::size_t m : index.Find(changes.items[i].stored_name)) {
      if (doomed[m] || replaced_by[m] != kNone) continue;
      replaced_by[m] = i;  // the item takes the member's place
      placed[i] = true;
      break;
    }
  }
  std::vector<Step> plan;
  for (std::size_t m = 0; m < members.size(); ++m) {
    if (doomed[m]) {
      if (deleted != nullptr) deleted->Add(members[m].name);
    } else {
      plan.push_back(replaced_by[m] != kNone ? item_step(replaced_by[m]) : members[m]);
    }
  }
  for (std::size_t i = 0; i < changes.items.size(); ++i)
    if (!placed[i]) plan.push_back(item_step(i));
  // The expansion stops once the running total reaches the header's: an empty entry after the
  // last non-empty one would never be read. Such entries move in front of that one; every
  // other entry keeps its place. With no non-empty entry at all the total is 0, and the reader
  // stops before the first.
  const auto last_data =
      std::find_if(plan.rbegin(), plan.rend(), [](const Step& s) { return !s.empty; });
  if (last_data == plan.rend() && !plan.empty()) throw EOnlyEmptyFiles();
  if (last_data != plan.rend()) std::rotate(last_data.base() - 1, last_data.base(), plan.end());

  // The archive begins where dest stands (behind an installer's program image, say); its header
  // is written again there once the total is known.
  const int64_t header_at = dest.Position();
  dest.WriteBuffer(header.bytes.data(), header.bytes.size());
  // The format's one size field is signed 32-bit: the sum of every expanded size must fit.
  int64_t total = 0;
  // Which new entries a crew codes ahead, and for each how many coded alone precede it.
  std::unique_ptr<TEntryCrew> crew;
  std::vector<std::size_t> crew_of(plan.size(), kNone);
  if (CodeEntriesAtOnce && CompressionThreads > 1 &&
      MethodCoders(method).runner == TMethodRunner::Frame) {
    std::vector<const TArchiveItem*> crew_items;
    std::vector<int64_t> sizes;
    std::vector<int> parts;
    int part = 0;
    for (std::size_t s = 0; s < plan.size(); ++s) {
      if (plan[s].data_at >= 0) continue;
      if (plan[s].size >= TEntryCrew::kAloneFrom) {
        ++part;
        continue;
      }
      crew_of[s] = crew_items.size();
      crew_items.push_back(&changes.items[plan[s].item]);
      sizes.push_back(plan[s].size);
      parts.push_back(part);
    }
    if (crew_items.size() > 1)
      crew = std::make_unique<TEntryCrew>(*this, std::move(crew_items), std::move(sizes),
                                          std::move(parts), method, CompressionThreads);
  }
  int alone_done = 0;
  for (std::size_t s = 0; s < plan.size(); ++s) {
    const Step& step = plan[s];
    if (crew && crew_of[s] != kNone) {
      TEntryCrew::TCoded coded = crew->Take(crew_of[s]);
      current_entry_name_ = changes.items[step.item].stored_name;
      for (int32_t p : coded.progress) {
        OnShowProgress(p);
        if (p == -1) throw ECancelled();
      }
      if (coded.failure) std::rethrow_exception(coded.failure);
      dest.WriteBuffer(coded.bytes.Bytes().data(), coded.bytes.Bytes().size());
      total += coded.expanded;
    } else if (step.data_at < 0) {
      total += WriteItemEntry(*this, current_entry_name_, dest, changes.items[step.item], method);
      if (crew && step.size >= TEntryCrew::kAloneFrom) crew->Reached(++alone_done);
    } else {
      // Kept as stored: header, name and data, byte for byte.
      current_entry_name_ = step.name;
      uint8_t raw[kEntryHeaderSize];
      step.entry.Encode(raw);
      dest.WriteBuffer(raw, sizeof raw);
      dest.WriteBuffer(step.name.data(), step.name.size());
      existing->SetPosition(step.data_at);
      dest.CopyFrom(*existing, step.entry.stored_size);
      total += step.entry.expanded_size;
    }
    if (total > INT32_MAX) throw EArchiveTooLarge();
  }

  const int64_t end = dest.Position();
  const auto total32 = static_cast<uint32_t>(total);
  StoreLE32(header.bytes.data() + kHeaderTotalAt, total32);
  if (Key > 0 && !changes.items.empty()) header.bytes[kHeaderLockAt] = kLockFlagKeyed;
  dest.SetPosition(header_at);
  dest.WriteBuffer(header.bytes.data(), header.bytes.size());
  dest.SetPosition(end);
}

void TParcel::CompressArchiveFile(const std::string& path, const std::vector<TArchiveItem>& items,
                                  uint8_t method) {
  // Built in a new file beside the name and renamed over it when complete, so a failure leaves
  // no half archive and whatever had the name stays as it was.
  const auto cut = path.find_last_of("\\/");
  const std::string directory = cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
  auto archive = TFileStream::CreateNew(directory, path.substr(directory.size()));
  TArchiveChanges changes;
  changes.items = items;
  UpdateArchive(*archive, nullptr, changes, method);
  archive->Flush();
  archive->Commit();
}

}  // namespace bootleaf
