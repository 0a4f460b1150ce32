// The input as the match threads and the frame see it: either all of it in memory, or the last
// stretch of it, read from the source into a ring on the calling thread as room is freed. With
// the ring, memory no longer grows with the input: bytes are kept only from the oldest offset
// any reader may still ask for (the holds below) up to what was read.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/heap.h"
#include "platform/stream.h"

namespace bootleaf {

class TInputWindow {
 public:
  // Who keeps bytes in the ring: the frame's reads, and the match threads' chunks.
  enum THolder { kReader = 0, kThreads = 1, kHolders = 2 };

  // All of input, in memory already.
  TInputWindow(const uint8_t* input, uint32_t size)
      : flat_(input), size_(size), mask_(~0u), high_(size) {}
  // Up to size bytes of source through a ring of capacity bytes; reads happen in FillPiece.
  TInputWindow(TStream& source, uint32_t size, uint32_t capacity, uint32_t piece)
      : source_(&source),
        size_(size),
        capacity_(std::min(capacity, std::max(size, 1u))),
        piece_(piece) {
    ring_.Allocate(capacity_);
    mask_ = capacity_ >= size ? ~0u : capacity_ - 1;
  }
  TInputWindow(const TInputWindow&) = delete;
  TInputWindow& operator=(const TInputWindow&) = delete;

  // Calling thread only. Reads the next piece of the source into free room; false when there
  // is no room or nothing more to read.
  bool FillPiece() {
    if (source_ == nullptr) return false;
    uint64_t high, room_end;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (ended_ || high_ >= size_) return false;
      high = high_;
      room_end = std::min<uint64_t>(Low() + capacity_, size_);
    }
    if (room_end <= high) return false;
    const auto want = static_cast<uint32_t>(std::min<uint64_t>(room_end - high, piece_));
    // The room lies below the oldest byte kept, so no reader touches it while it is written.
    const uint32_t at = static_cast<uint32_t>(high % capacity_);
    const uint32_t first = std::min(want, capacity_ - at);
    std::size_t got = source_->Read(ring_.data() + at, first);
    if (got == first && want > first) got += source_->Read(ring_.data(), want - first);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      high_ += got;
      // Shorter than the frame was told: the input ends here.
      if (got == 0) {
        ended_ = true;
        size_ = static_cast<uint32_t>(high_);
      }
    }
    arrived_.notify_all();
    return got > 0;
  }

  // Any thread: waits until the bytes below upto are there (or all the input is, or stopping is
  // set); returns the input's size as known then, less than asked when the source ended early.
  uint32_t WaitFor(uint64_t upto, const std::atomic<bool>& stopping) {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait(lock,
                  [&] { return stopping.load() || high_ >= std::min<uint64_t>(upto, size_); });
    return size_;
  }
  // Wakes the waiters, so that they see a stop request.
  void Wake() {
    { std::lock_guard<std::mutex> lock(mutex_); }
    arrived_.notify_all();
  }

  // Bytes there so far, and the input's size as known now (calling thread, or under a wait).
  uint64_t High() {
    std::lock_guard<std::mutex> lock(mutex_);
    return high_;
  }
  uint32_t Size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return size_;
  }

  // The bytes [first, first + n), which a wait or a fill showed to be there and a hold keeps.
  void Copy(uint8_t* to, uint64_t first, uint32_t n) const {
    if (source_ == nullptr) {
      std::memcpy(to, flat_ + first, n);
      return;
    }
    const auto at = static_cast<uint32_t>(first % capacity_);
    const uint32_t head = std::min(n, capacity_ - at);
    std::memcpy(to, ring_.data() + at, head);
    if (n > head) std::memcpy(to + head, ring_.data(), n - head);
  }

  // Offset o, once there and held, is at Bytes()[o & Mask()]: a mask only where the ring, of a
  // power of two bytes, wraps (as a reader that wants no division asks for).
  const uint8_t* Bytes() const { return source_ != nullptr ? ring_.data() : flat_; }
  uint32_t Mask() const { return mask_; }

  // The holder needs no byte below from any more; kNone: none at all.
  static constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  void Hold(THolder who, uint64_t from) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_[who] = from;
  }

 private:
  uint64_t Low() const { return std::min(hold_[kReader], hold_[kThreads]); }

  const uint8_t* flat_ = nullptr;
  TStream* source_ = nullptr;
  THeapArray<uint8_t> ring_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  uint32_t size_;
  uint32_t capacity_ = 0;
  uint32_t piece_ = 0;
  uint32_t mask_ = ~0u;
  uint64_t high_ = 0;  // bytes read, under mutex_
  bool ended_ = false;
  uint64_t hold_[kHolders] = {0, 0};
};

// The frame's source over a window: reads on from where it stands, filling as needed.
class TWindowStream final : public TStream {
 public:
  explicit TWindowStream(TInputWindow& window) : window_(window) {}
  std::size_t Read(void* buffer, std::size_t count) override {
    // One piece more than the frame needs whenever there is room: the threads read ahead of
    // the frame, and this is the only thread that reads the source while the coder runs.
    window_.FillPiece();
    uint64_t high = window_.High();
    while (high < position_ + count && window_.FillPiece()) high = window_.High();
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(count, high - position_));
    window_.Copy(static_cast<uint8_t*>(buffer), position_, n);
    position_ += n;
    window_.Hold(TInputWindow::kReader, position_);
    return n;
  }
  std::size_t Write(const void*, std::size_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    // The frame only asks where it stands.
    if (origin == TSeekOrigin::Current && offset == 0) return static_cast<int64_t>(position_);
    return -1;
  }
  void SetSize(int64_t) override {}
  std::string Name() const override { return "input"; }

 private:
  TInputWindow& window_;
  uint64_t position_ = 0;
};

}  // namespace bootleaf
