// TParcel: properties, archive headers, one entry's expansion and the stream frame driver.
#include "archive/parcel.h"

#include <cstring>

#include "archive/frame.h"
#include "archive/methods.h"
#include "archive/threaded_compress.h"
#include "platform/byte_order.h"
#include "platform/clock.h"

namespace bootleaf {
namespace {
constexpr uint8_t kMark[5] = {'V', 'E', 'L', 'K', 0x1A};

// A stored entry's data, copied in the frame's block size. A source that ends inside them is
// the archive cut short (damage); a source that cannot be read is the stream's own failure.
void CopyStoredData(TStream& dest, TStream& source, int32_t size) {
  uint8_t block[kFrameBufferSize];
  int32_t left = size;
  while (left > 0) {
    const auto want = static_cast<std::size_t>(left < kFrameBufferSize ? left : kFrameBufferSize);
    std::size_t got = 0;
    while (got < want) {  // a pipe may deliver less than asked; a file never does
      const std::size_t n = source.Read(block + got, want - got);
      if (n == 0) break;
      got += n;
    }
    dest.WriteBuffer(block, got);
    if (got < want) throw EStoredDataEnded();
    left -= static_cast<int32_t>(got);
  }
}

// Tells whether the progress handler asked the frame to stop, however the coder's run ends.
class TStopWitness {
 public:
  TStopWitness(const TFrame& frame, bool& stopped) : frame_(frame), stopped_(stopped) {}
  ~TStopWitness() { stopped_ = frame_.StopRequested(); }
  TStopWitness(const TStopWitness&) = delete;
  TStopWitness& operator=(const TStopWitness&) = delete;

 private:
  const TFrame& frame_;
  bool& stopped_;
};
}  // namespace

TThreadedCompressor ThreadedCompressor() {
#ifdef BOOTLEAF_COMPRESS_THREADS
  return &CompressOnThreads;
#else
  return nullptr;  // the installer stub: it never compresses, and links no threads
#endif
}

void TParcel::SetTargetPath(const std::string& path) {
  target_path_ = path;
  if (!target_path_.empty() && target_path_.back() != '\\') target_path_ += '\\';
  if (target_path_.size() > kMaxNameLength) target_path_.resize(kMaxNameLength);
}

ArchiveHeader TParcel::ReadArchiveHeader(TStream& source, std::string& method_id) {
  method_id.resize(3);
  const int64_t left = source.Size() - source.Position();
  if (left < kArchiveHeaderSize) return InitArchiveHeader(method_id, kArchiveTypeMulti, 0);

  ArchiveHeader header;
  source.ReadBuffer(header.bytes.data(), kArchiveHeaderSize);
  if (std::memcmp(header.bytes.data(), kMark, sizeof kMark) != 0) throw EInvalidHeader();
  if (header.ArchiveType() != kArchiveTypeMulti) throw EInvalidHeaderArchiveType();
  method_id = header.MethodId();
  RecognizeMethod(method_id);  // only rejects identifiers nobody knows
  return header;
}

uint8_t TParcel::RecognizeMethod(const std::string& method_id) {
  for (uint8_t i = 0; i < kMethodIds.size(); ++i)
    if (method_id == kMethodIds[i]) return i;
  bool recognized = false;
  if (OnRecognize) OnRecognize(method_id, recognized);
  if (recognized) return kMethodCustom;
  throw EUnrecognizedCompressionMethod(method_id);
}

ArchiveHeader TParcel::InitArchiveHeader(const std::string& method_id, uint8_t archive_type,
                                         int32_t total_expanded_size) const {
  ArchiveHeader header;
  std::memcpy(header.bytes.data(), kMark, sizeof kMark);
  for (std::size_t i = 0; i < 3; ++i)
    header.bytes[kHeaderMethodIdAt + i] =
        i < method_id.size() ? static_cast<uint8_t>(method_id[i]) : 0;
  StoreLE32(header.bytes.data() + kHeaderTotalAt, static_cast<uint32_t>(total_expanded_size));
  header.bytes[kHeaderTypeAt] = archive_type;
  if (Key > 0) header.bytes[kHeaderLockAt] = kLockFlagKeyed;
  return header;
}

bool TParcel::ReadEntryHeader(TStream& source, EntryHeader& header) {
  uint8_t raw[kEntryHeaderSize];
  std::size_t got = 0;
  while (got < sizeof raw) {
    const std::size_t n = source.Read(raw + got, sizeof raw - got);
    if (n == 0) return false;
    got += n;
  }
  header = EntryHeader::Decode(raw);
  return true;
}

bool TParcel::ReadEntryName(TStream& source, const EntryHeader& header, std::string& name) {
  if (header.name_length > kMaxNameLength) throw EInvalidEntryHeader(header.name_length);
  using TSize = EInvalidEntryHeader::TSize;
  if (header.expanded_size < 0) throw EInvalidEntryHeader(TSize::Expanded, header.expanded_size);
  if (header.stored_size < 0) throw EInvalidEntryHeader(TSize::Stored, header.stored_size);
  name.resize(header.name_length);
  std::size_t got = 0;
  while (got < name.size()) {
    const std::size_t n = source.Read(name.data() + got, name.size() - got);
    if (n == 0) return false;
    got += n;
  }
  return true;
}

bool TParcel::CanExpand(uint8_t method) const {
  const TMethodRunner runner = MethodCoders(method).runner;
  return runner != TMethodRunner::None && (runner != TMethodRunner::Custom || OnExpand);
}

void TParcel::ExpandEntry(TStream& dest, TStream& source, int32_t stored_size,
                          int32_t expanded_size, int32_t expected_checksum, uint8_t method,
                          const std::string& method_id, int32_t lock_flag) {
  if (!CanExpand(method)) throw EMethodNotExpandable(method);
  if (method != kMethodStored && lock_flag > 0 && Key == 0) throw EInvalidKey();

  int32_t checksum = 0;
  const uint32_t started = GetTickCount();
  ElapsedTime = static_cast<int32_t>(started);
  const int64_t data_start = source.Position();
  int64_t written = -1;  // bytes the entry produced, when known

  bool stopped = false;  // the progress handler asked to stop
  const TMethodRunner runner = MethodCoders(method).runner;
  switch (runner) {
    case TMethodRunner::Stored:
      if (stored_size > 0) CopyStoredData(dest, source, stored_size);
      written = stored_size > 0 ? stored_size : 0;
      break;
    case TMethodRunner::Frame:
      // After a stop the coder met its input's end early: what it made of that is no damage.
      try {
        written =
            RunMethod(dest, source, stored_size, expanded_size, method, checksum,
                      TParcelProcessMode::Expand, lock_flag == kLockFlagKeyed, INT32_MAX, stopped);
      } catch (const ELZHBadDecodeTable&) {
        if (!stopped && lock_flag > 0) throw EInvalidKey();  // a wrong key garbles the tables
        if (!stopped) throw;
      } catch (const EStoredDataEnded&) {
        // or the stream, which then seems to run on
        if (!stopped && lock_flag > 0) throw EInvalidKey();
        if (!stopped) throw;
      } catch (const EEntrySizeMismatch&) {
        if (!stopped && lock_flag > 0) throw EInvalidKey();  // or to end early
        if (!stopped) throw;
      } catch (const EDamagedData&) {
        if (!stopped) throw;
      }
      break;
    case TMethodRunner::Custom:
      if (OnExpand) {
        const int64_t before = dest.Position();
        OnExpand(dest, source, stored_size, expanded_size, method_id, checksum);
        written = dest.Position() - before;
      }
      break;
    case TMethodRunner::None:
      break;
  }
  ElapsedTime = static_cast<int32_t>(GetTickCount() - started);

  // Leave the source at the end of this entry's stored data whatever the coder read, so the
  // next entry header is read where it begins.
  const bool stored = runner == TMethodRunner::Stored;
  if (!stored) source.SetPosition(data_start + (stored_size > 0 ? stored_size : 0));
  // A stop is the caller's, not the data's: no checksum or size can speak for a cut entry.
  if (stopped) throw ECancelled();

  if (!stored && checksum != expected_checksum) {
    if (lock_flag <= 0) throw EBadChecksum();
    if (KeyedChecksum(checksum, Key) != expected_checksum) throw EInvalidKey();
  }
  // A cut entry may still match its sum (lost zeros add nothing): the length must match too.
  if (written >= 0 && written != expanded_size) throw EEntrySizeMismatch();
}

int32_t TParcel::ProcessStream(TStream& dest, TStream& source, int32_t source_size,
                               int32_t expanded_size, uint8_t method, int32_t& checksum,
                               TParcelProcessMode direction, bool keyed) {
  const bool expanding = direction == TParcelProcessMode::Expand;
  const int32_t allowance = expanding ? INT32_MAX : CompressingAllowance(source_size);
  bool stopped = false;  // a raw stream ends at a stop as its coder decides
  return RunMethod(dest, source, source_size, expanded_size, method, checksum, direction, keyed,
                   allowance, stopped);
}

int32_t TParcel::CompressingAllowance(int32_t source_size) const {
  return static_cast<int32_t>(static_cast<uint32_t>(source_size) -
                              static_cast<uint32_t>(CompressionMargin));
}

int32_t TParcel::RunMethod(TStream& dest, TStream& source, int32_t source_size,
                           int32_t expanded_size, uint8_t method, int32_t& checksum,
                           TParcelProcessMode direction, bool keyed, int32_t output_allowance,
                           bool& stopped) {
  const bool expanding = direction == TParcelProcessMode::Expand;
  TFrame::Setup setup;
  setup.direction = direction;
  setup.source_size = source_size;
  setup.key = Key;
  setup.key_on_input = expanding && Key != 0 && keyed;
  setup.key_on_output = !expanding && Key != 0;
  setup.limit_past_end = expanding;
  setup.output_allowance = output_allowance;
  const TShowProgressEvent progress = OnShowProgress;  // later changes count from the next call
  setup.progress = &progress;

  const TMethodCoders& coders = MethodCoders(method);
  if (!expanding && CompressionThreads > 1 && coders.threads && ThreadedCompressor() != nullptr)
    return ThreadedCompressor()(dest, source, setup, method, CompressionThreads, checksum, stopped);
  TFrame frame(dest, source, setup);
  const TStopWitness witness(frame, stopped);
  if (expanding) {
    if (coders.expand != nullptr) coders.expand(frame, expanded_size);
    frame.Finish();
    checksum = frame.OutputChecksum();
  } else {
    if (coders.compress != nullptr) coders.compress(frame);
    frame.Finish();
    checksum = frame.InputChecksum();
  }
  return frame.OutputCount();
}

}  // namespace bootleaf
