// TParcel, the facade: every member of the component is here, but the header readers (inline
// in parcel.h, the format's in format.cpp) and the two that write archives, which live with the
// writer (writer.cpp) so that a program that only expands, as the installer stub, links no
// writer (a Windows linker keeps whole objects). Walking an archive is the driver's work
// (driver.cpp); one entry's expansion and the method runs are here, since the driver, the
// writer and the stream operations all share them.
#include "archive/parcel.h"

#include "archive/frame.h"
#include "archive/methods.h"
#include "archive/operations.h"
#include "archive/threaded_compress.h"
#include "platform/ascii.h"
#include "platform/clock.h"
#include "platform/filesys.h"

namespace bootleaf {
namespace {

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

bool IsSeparator(char c) { return c == '\\' || c == '/'; }
}  // namespace

std::string DirectoryPart(const std::string& path) {
  const auto cut = path.find_last_of("\\/:");
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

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

void TParcel::ExpandArchiveFile(const std::string& path, TStringList* names) {
  auto source = TFileStream::OpenRead(path);
  ExpandArchiveStream(*source, names);
}

void TParcel::ExpandArchiveStream(TStream& source, TStringList* names) {
  ExpandArchiveEntries(*this, current_entry_name_, source, names);
}

bool TParcel::NameInList(const TStringList& list, const std::string& name) {
  for (const std::string& item : list) {
    if (item.size() != name.size()) continue;
    bool equal = true;
    for (std::size_t i = 0; i < item.size() && equal; ++i)
      equal = AsciiUpper(item[i]) == AsciiUpper(name[i]);
    if (equal) return true;
  }
  return false;
}

int32_t TParcel::SpaceAvailable(const std::string& path) const {
  if (!CheckSpaceBeforeExpand) return INT32_MAX;
  int64_t result = INT32_MAX;
  const int64_t free_bytes = DiskFree(path);
  if (free_bytes >= 0) result = free_bytes;
  if (result != INT32_MAX) {
    // A file that will be replaced gives its space back. The path is taken as given: the host
    // may tell letter case apart.
    TFileInfo info;
    if (GetFileInfo(path, info) && info.is_regular) {
      auto existing = TFileStream::OpenRead(path);
      result += existing->Size();
    }
  }
  return result > INT32_MAX ? INT32_MAX : static_cast<int32_t>(result);
}

bool TParcel::PathIsDirectory(const std::string& path) {
  std::string p = path;
  if (!p.empty() && IsSeparator(p.back())) p.pop_back();
  uint16_t attributes = 0;
  return FindFirst(p, kAttrDirectory, attributes) && (attributes & kAttrDirectory) != 0;
}

void TParcel::CreateDirectoryPath(const std::string& dir) {
  if (dir.empty()) return;
  std::string d = dir;
  if (IsSeparator(d.back())) d.pop_back();
  if (d.size() < 3 || PathIsDirectory(d)) return;
  CreateDirectoryPath(DirectoryPart(d));
  MakeDirectory(d);
}

bool CanExpand(const TParcel& parcel, uint8_t method) {
  const TMethodRunner runner = MethodCoders(method).runner;
  return runner != TMethodRunner::None && (runner != TMethodRunner::Custom || parcel.OnExpand);
}

void TParcel::ExpandEntry(TStream& dest, TStream& source, int32_t stored_size,
                          int32_t expanded_size, int32_t expected_checksum, uint8_t method,
                          const std::string& method_id, int32_t lock_flag) {
  if (!CanExpand(*this, method)) throw EMethodNotExpandable(method);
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
            RunMethod(*this, dest, source, stored_size, expanded_size, method, checksum,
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
  const int32_t allowance = expanding ? INT32_MAX : CompressingAllowance(*this, source_size);
  bool stopped = false;  // a raw stream ends at a stop as its coder decides
  return RunMethod(*this, dest, source, source_size, expanded_size, method, checksum, direction,
                   keyed, allowance, stopped);
}

int32_t CompressingAllowance(const TParcel& parcel, int32_t source_size) {
  return static_cast<int32_t>(static_cast<uint32_t>(source_size) -
                              static_cast<uint32_t>(parcel.CompressionMargin));
}

int32_t RunMethod(const TParcel& parcel, TStream& dest, TStream& source, int32_t source_size,
                  int32_t expanded_size, uint8_t method, int32_t& checksum,
                  TParcelProcessMode direction, bool keyed, int32_t output_allowance,
                  bool& stopped) {
  const bool expanding = direction == TParcelProcessMode::Expand;
  TFrame::Setup setup;
  setup.direction = direction;
  setup.source_size = source_size;
  setup.key = parcel.Key;
  setup.key_on_input = expanding && parcel.Key != 0 && keyed;
  setup.key_on_output = !expanding && parcel.Key != 0;
  setup.limit_past_end = expanding;
  setup.output_allowance = output_allowance;
  // later changes count from the next call
  const TShowProgressEvent progress = parcel.OnShowProgress;
  setup.progress = &progress;

  const TMethodCoders& coders = MethodCoders(method);
  const int threads = parcel.CompressionThreads;
  if (!expanding && threads > 1 && coders.threads && ThreadedCompressor() != nullptr)
    return ThreadedCompressor()(dest, source, setup, method, threads, checksum, stopped);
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
