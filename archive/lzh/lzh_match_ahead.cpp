#include "archive/lzh/lzh_match_ahead.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace bootleaf::lzh {
namespace {

// The tree, 0..4095, the encoder's search for the string at ring position r walks.
inline unsigned RootOf(const uint8_t* ring, unsigned r) { return RootSlot(ring, r) - RootBase; }

constexpr auto kWaitSlice = std::chrono::milliseconds(1);  // a missed wake-up costs this much

}  // namespace

TLZHMatchesAhead::TLZHMatchesAhead(const uint8_t* input, uint32_t size, uint32_t horizon,
                                   int threads)
    : input_(input), size_(size), horizon_(horizon) {
  const int n = std::clamp(threads, 1, 255);
  // Share the roots by how many offsets start in each, the largest first, each to the thread
  // with the fewest so far: the work of a thread is about the searches in its roots.
  // The counts need not be exact: the roots of the input bytes as they stand are close enough.
  THeapArray<uint32_t> count(RingSize);
  for (uint32_t o = 0; o + 2 < size; ++o) {
    const unsigned x = input[o + 1] ^ input[o + 2];
    ++count[input[o] + 256 * ((x ^ (x >> 4)) & 0x0F)];
  }
  std::vector<uint16_t> order(RingSize);
  for (unsigned i = 0; i < RingSize; ++i) order[i] = static_cast<uint16_t>(i);
  std::stable_sort(order.begin(), order.end(),
                   [&](uint16_t a, uint16_t b) { return count[a] > count[b]; });
  std::vector<uint64_t> load(static_cast<std::size_t>(n), 0);
  owner_.Allocate(RingSize);
  for (uint16_t root : order) {
    const auto least = std::min_element(load.begin(), load.end()) - load.begin();
    owner_[root] = static_cast<uint8_t>(least);
    load[static_cast<std::size_t>(least)] += count[root];
  }

  // The whole horizon where it fits; at least four publications, so that a quarter of the
  // ring, what a waiting thread waits for, is never more than the encoder can free.
  uint32_t capacity = 4 * (kPublishMask + 1);
  while (capacity < horizon && capacity < (1u << kMostAnswerBits)) capacity *= 2;
  answer_mask_ = capacity - 1;
  room_slice_ = capacity / 4;
  answers_.Allocate(capacity);
  for (int i = 0; i < n; ++i) {
    auto w = std::make_unique<TWorker>();
    w->ring.Allocate(kRingBytes);
    w->prefix.Allocate(kPrefixLenBytes);
    w->right.Allocate(kRightChildEntries);
    w->left.Allocate(kLeftChildEntries);
    w->parent.Allocate(kTreeParentEntries);
    w->path.Allocate(kPathEntries);
    w->tree = TMatchTree{w->ring.data(),   w->right.data(),  w->left.data(),
                         w->parent.data(), w->prefix.data(), w->path.data()};
    workers_.push_back(std::move(w));
  }
  threads_.reserve(static_cast<std::size_t>(n));
  try {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back(
          [this, i] { Work(*workers_[static_cast<std::size_t>(i)], static_cast<uint8_t>(i)); });
  } catch (...) {
    Stop();
    throw;
  }
}

void TLZHMatchesAhead::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_.store(true);
  }
  room_.notify_all();
  progress_.notify_all();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

// The encoder's ring updates and, for the roots this thread owns, its tree updates, offset by
// offset.
void TLZHMatchesAhead::Work(TWorker& w, uint8_t id) {
  TMatchTree& t = w.tree;
  uint8_t* ring = t.ring_;
  StartRing(ring, input_, size_);
  t.InitMatchTree();
  for (unsigned i = 1; i <= MaxMatch; ++i) {
    const unsigned p = RingStart - i;
    if (owner_[RootOf(ring, p)] == id) t.InsertString(p);
  }
  unsigned oldest = 0;
  unsigned r = RingStart;
  for (uint32_t o = 0; o < horizon_; ++o) {
    if ((o & kPublishMask) == 0) {
      w.done.store(o, std::memory_order_release);
      if (encoder_waiting_.load()) {
        std::lock_guard<std::mutex> lock(mutex_);
        progress_.notify_all();
      }
      // Keep within the answer ring: the slot of o must have been taken. A thread that has
      // to wait waits until the encoder passes the next quarter of the ring, where it wakes
      // the threads (a wake-up of every thread at every publication cost the encoder more
      // than its coding). The encoder gets there: this thread has published o, beyond it.
      const uint32_t full = answer_mask_ + 1 - kPublishMask;
      uint32_t c = consumed_.load(std::memory_order_acquire);
      if (o >= c + full) {
        const uint32_t wake = (c / room_slice_ + 1) * room_slice_;
        while (o >= c + full || c < wake) {
          std::unique_lock<std::mutex> lock(mutex_);
          if (stopping_.load()) return;
          workers_waiting_.fetch_add(1);
          room_.wait_for(lock, kWaitSlice);
          workers_waiting_.fetch_sub(1);
          c = consumed_.load(std::memory_order_acquire);
        }
      }
      if (stopping_.load(std::memory_order_relaxed)) return;
    }
    if (o != 0) {
      if (owner_[RootOf(ring, oldest)] == id) t.DeleteString(oldest);
      Overwrite(ring, oldest, input_[o + MaxMatch - 1]);
      oldest = (oldest + 1) & kRingMask;
      r = (r + 1) & kRingMask;
    }
    if (owner_[RootOf(ring, r)] == id) {
      t.InsertString(r);
      answers_[o & answer_mask_] = t.MatchLength << 16 | t.MatchOffset;
    }
  }
  w.done.store(horizon_, std::memory_order_release);
  std::lock_guard<std::mutex> lock(mutex_);
  progress_.notify_all();
}

void TLZHMatchesAhead::WaitFor(uint32_t o) {
  for (;;) {
    uint32_t ready = horizon_;
    for (const auto& w : workers_) ready = std::min(ready, w->done.load(std::memory_order_acquire));
    ready_ = ready;
    if (o < ready_) return;
    std::unique_lock<std::mutex> lock(mutex_);
    encoder_waiting_.store(true);
    progress_.wait_for(lock, kWaitSlice);
    encoder_waiting_.store(false);
  }
}

const uint32_t* TLZHMatchesAhead::Answers(uint32_t o, uint32_t& end) {
  if (o >= ready_) WaitFor(o);
  Consumed(o);
  // Up to the next publication, within the ready answers and the ring.
  end = std::min({ready_, (o | kPublishMask) + 1, horizon_});
  return answers_.data() + (o & answer_mask_);
}

void TLZHMatchesAhead::Consumed(uint32_t o) {
  const uint32_t before = consumed_.load(std::memory_order_relaxed);
  consumed_.store(o, std::memory_order_release);
  if ((o / room_slice_) != (before / room_slice_) && workers_waiting_.load() > 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    room_.notify_all();
  }
}

void TLZHMatchesAhead::HandOver(TMatchTree& t) {
  consumed_.store(horizon_, std::memory_order_release);
  for (std::thread& th : threads_)
    if (th.joinable()) th.join();
  threads_.clear();
  for (unsigned root = 0; root < RingSize; ++root)
    t.right_[RootBase + root] = workers_[owner_[root]]->right[RootBase + root];
  // A position is in the tree of at most one thread: the one whose root it entered.
  for (unsigned p = 0; p < RingSize; ++p) {
    t.parent_[p] = NilNode;
    for (const auto& w : workers_) {
      if (w->parent[p] == NilNode) continue;
      t.parent_[p] = w->parent[p];
      t.left_[p] = w->left[p];
      t.right_[p] = w->right[p];
      t.prefix_[p] = w->prefix[p];
      break;
    }
  }
}

}  // namespace bootleaf::lzh
