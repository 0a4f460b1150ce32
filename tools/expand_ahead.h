// Entries of an archive expanded on workers ahead of their turn, into memory, and handed over in
// archive order, for t, p and x of both formats: what goes out, and when, is what one entry
// after another gives. x's entries may instead be written ahead, each to a new file that takes
// its name in its turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "archive/in_order_crew.h"
#include "platform/filesys.h"
#include "platform/stream.h"

namespace bootleaf {

// One entry expanded ahead of its turn: its bytes (when they go anywhere), the percentages of
// its progress, or its failure. Not ahead: the entry is left for its turn.
struct TExpanded {
  std::vector<uint8_t> bytes;
  std::vector<int32_t> progress;
  std::exception_ptr failure;
  bool ahead = false;
};

// An entry of x made ahead of its turn: its new file beside the final name, the percentages of
// its progress, or its failure, and whether it got as far as its directories.
struct TPrepared {
  std::unique_ptr<TFileStream> file;
  std::vector<int32_t> progress;
  std::exception_ptr failure;
  bool checked = false;
};

// At most this many entries hold a new file not yet in place: each takes one of the slots by
// which an interrupt removes such files (64, platform/posix), and the rest stay for the file
// written in turn. Far enough ahead that the workers seldom wait for room and this thread
// seldom for a file.
inline constexpr int64_t kFilesAhead = 48;

class TExpandAhead {
 public:
  // An entry that expands to more than this, and keeps its bytes, is expanded in its turn
  // straight to where it goes, so that memory holds a few small entries at most.
  static constexpr int64_t kAloneFrom = 1 << 20;
  using TProgress = std::function<void(int32_t&)>;
  // Expands entry k on the worker given (0 .. threads - 1, for a handle of the archive it
  // keeps) into sink, none for a test, telling progress each percentage.
  using TExpand =
      std::function<void(std::size_t worker, std::size_t k, TStream* sink, const TProgress&)>;

  // sizes[k]: entry k's expanded size, below 0 for one left for its turn; keep: the bytes go
  // somewhere (p, x) rather than nowhere (t).
  TExpandAhead(int threads, const std::vector<int64_t>& sizes, bool keep, TExpand expand)
      : sizes_(sizes),
        keep_(keep),
        expand_(std::move(expand)),
        crew_(threads, Costs(sizes, keep), int64_t{16} << 20,
              [this](std::size_t worker, std::size_t k) { return Job(worker, k); }) {}

  // Entry k's result, k one more than the last taken.
  TExpanded Take(std::size_t k) { return crew_.Take(k); }

  // What went ahead, passed on as in its turn: the percentages (to progress, unless empty), the
  // bytes (to sink, unless none), and the failure they ended with.
  static void PassOn(const TExpanded& e, const TProgress& progress, TStream* sink) {
    if (progress)
      for (int32_t p : e.progress) progress(p);
    if (sink != nullptr && !e.bytes.empty()) sink->WriteBuffer(e.bytes.data(), e.bytes.size());
    if (e.failure) std::rethrow_exception(e.failure);
  }

 private:
  static bool Ahead(int64_t size, bool keep) { return size >= 0 && (!keep || size <= kAloneFrom); }
  // An entry costs its bytes held (none for a test) and a little for its progress.
  static std::vector<int64_t> Costs(const std::vector<int64_t>& sizes, bool keep) {
    std::vector<int64_t> costs;
    costs.reserve(sizes.size());
    for (const int64_t size : sizes) costs.push_back(1024 + (keep && Ahead(size, keep) ? size : 0));
    return costs;
  }

  TExpanded Job(std::size_t worker, std::size_t k) {
    TExpanded done;
    if (!Ahead(sizes_[k], keep_)) return done;
    done.ahead = true;
    TMemoryStream bytes;
    try {
      expand_(worker, k, keep_ ? &bytes : nullptr, [&](int32_t& p) { done.progress.push_back(p); });
    } catch (...) {
      // What the entry gave before it failed goes out before the failure, as it does in turn.
      done.failure = std::current_exception();
    }
    done.bytes = std::move(bytes.Bytes());
    return done;
  }

  const std::vector<int64_t> sizes_;
  const bool keep_;
  const TExpand expand_;
  TInOrderCrew<TExpanded> crew_;  // last: its workers start once everything above is made
};

}  // namespace bootleaf
