#include "archive/lzh/lzh_match_ahead.h"

#include <algorithm>
#include <cstring>

#include "archive/lzh/lzh_symbol_code.h"

namespace bootleaf::lzh {
namespace {

// The tree, 0..4095, the encoder's search for the string at ring position r walks.
inline unsigned RootOf(const uint8_t* ring, unsigned r) { return RootSlot(ring, r) - RootBase; }

}  // namespace

TLZHMatchesAhead::TLZHMatchesAhead(TInputWindow& input, uint32_t size, uint32_t horizon,
                                   int threads)
    : input_(input), bytes_(input.Bytes()), mask_(input.Mask()), size_(size), horizon_(horizon) {
  // One thread codes the symbols; the others find the matches.
  const int n = std::clamp(threads - 1, 1, 255);
  // Share the roots by how many offsets start in each, the largest first, each to the thread
  // with the fewest so far: the work of a thread is about the searches in its roots.
  // The counts need not be exact: the roots of the input bytes as they stand are close enough,
  // and those read so far stand for the rest (only the time depends on the sharing).
  THeapArray<uint32_t> count(RingSize);
  const auto there = static_cast<uint32_t>(std::min<uint64_t>(input.High(), size));
  // Every fourth offset is count enough, and the threads start the sooner.
  for (uint32_t o = 0; o + 2 < there; o += 4) {
    const unsigned x = In(o + 1) ^ In(o + 2);
    ++count[In(o) + 256 * ((x ^ (x >> 4)) & 0x0F)];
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
  // One match thread is held back by no other: 256 Ki answers keep it ahead.
  const uint32_t most = 1u << (n > 1 ? kMostAnswerBits : kMostAnswerBits - 4);
  while (capacity < horizon && capacity < most) capacity *= 2;
  answer_mask_ = capacity - 1;
  room_slice_ = capacity / 4;
  // A ring that holds the whole horizon never wraps: it needs only the horizon's answers.
  answers_.Allocate(std::min(capacity, (horizon | kPublishMask) + 1));
  model_.NodeFreq.Allocate(kNodeFreqEntries);
  model_.NodeChild.Allocate(kNodeChildEntries);
  model_.NodeParent.Allocate(kNodeParentEntries);
  codes_.Allocate(kCodeMask + 1);
  for (int i = 0; i < n; ++i) {
    auto w = std::make_unique<TWorker>();
    w->ring.Allocate(kRingBytes);
    w->prefix.Allocate(kPrefixLenBytes);
    w->owner_of.Allocate(RingSize);
    w->right.Allocate(kRightChildEntries);
    w->left.Allocate(kLeftChildEntries);
    w->parent.Allocate(kTreeParentEntries);
    w->path.Allocate(kPathEntries);
    w->tree = TMatchTree{w->ring.data(),   w->right.data(),  w->left.data(),
                         w->parent.data(), w->prefix.data(), w->path.data()};
    workers_.push_back(std::move(w));
  }
  threads_.reserve(static_cast<std::size_t>(n) + 1);
  try {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back(
          [this, i] { Work(*workers_[static_cast<std::size_t>(i)], static_cast<uint8_t>(i)); });
    threads_.emplace_back([this] { Code(); });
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
  input_.Wake();
  room_.notify_all();
  progress_.notify_all();
  coded_.notify_all();
  taken_.notify_all();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

// The encoder's ring updates and, for the roots this thread owns, its tree updates, offset by
// offset.
void TLZHMatchesAhead::Work(TWorker& w, uint8_t id) {
  TMatchTree& t = w.tree;
  uint8_t* ring = t.ring_;
  if (!WaitForInput(w, std::min(size_, kPublishMask + 1 + MaxMatch))) return;
  uint8_t first[MaxMatch];
  const auto len = std::min<uint32_t>(size_, MaxMatch);
  for (uint32_t i = 0; i < len; ++i) first[i] = In(i);
  StartRing(ring, first, len);
  t.InitMatchTree();
  for (unsigned i = 1; i <= MaxMatch; ++i) {
    const unsigned p = RingStart - i;
    if (owner_[RootOf(ring, p)] == id) t.InsertString(p);
  }
  unsigned oldest = 0;
  unsigned r = RingStart;
  for (uint32_t o = 0; o < horizon_; ++o) {
    if ((o & kPublishMask) == 0) {
      // Stored, then the waiting flag loaded, both sequentially consistent: a coding thread
      // that raised the flag (under mutex_) before this load is woken, one that raised it after
      // sees o.
      w.done.store(o);
      if (encoder_waiting_.load()) {
        std::lock_guard<std::mutex> lock(mutex_);
        progress_.notify_all();
      }
      // Keep within the answer ring: the slot of o must have been taken. A thread that has
      // to wait waits until the encoder passes the next quarter of the ring, where it wakes
      // the threads (a wake-up of every thread at every publication cost the encoder more
      // than its coding). The encoder gets there: this thread has published o, beyond it.
      const uint32_t full = answer_mask_ + 1 - kPublishMask;
      const uint32_t c = consumed_.load(std::memory_order_acquire);
      if (o >= c + full) {
        const uint32_t wake = (c / room_slice_ + 1) * room_slice_;
        std::unique_lock<std::mutex> lock(mutex_);
        // Raised before the test, as in WaitFor: see Consumed.
        workers_waiting_.fetch_add(1);
        room_.wait(lock, [&] {
          const uint32_t now = consumed_.load();
          return stopping_.load() || (o < now + full && now >= wake);
        });
        workers_waiting_.fetch_sub(1);
        if (stopping_.load()) return;
      }
      if (stopping_.load(std::memory_order_relaxed)) return;
      // The bytes of this publication's offsets and of the strings that start there.
      if (!WaitForInput(w, std::min(size_, o + kPublishMask + 1 + MaxMatch))) return;
    }
    if (o != 0) {
      // From offset 4037 on the oldest position holds the string of offset o - 4037; before,
      // the strings the ring starts with.
      constexpr uint32_t kFirstReused = RingSize - MaxMatch + 1;
      const uint8_t owner = o >= kFirstReused ? w.owner_of[oldest] : owner_[RootOf(ring, oldest)];
      if (owner == id) t.DeleteString(oldest);
      Overwrite(ring, oldest, In(o + MaxMatch - 1));
      oldest = (oldest + 1) & kRingMask;
      r = (r + 1) & kRingMask;
    }
    // The string's first three bytes are in the ring by now, near the ones just written.
    const uint8_t owner = owner_[RootOf(ring, r)];
    w.owner_of[r] = owner;
    if (owner == id) {
      t.InsertString(r);
      answers_[o & answer_mask_] = t.MatchLength << 16 | t.MatchOffset;
    }
  }
  w.done.store(horizon_);
  std::lock_guard<std::mutex> lock(mutex_);
  progress_.notify_all();
}

bool TLZHMatchesAhead::WaitFor(uint32_t o) {
  const auto ready = [&] {
    uint32_t r = horizon_;
    for (const auto& w : workers_) r = std::min(r, w->done.load());
    ready_ = r;
    return o < r;
  };
  if (ready()) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  // Raised before the predicate's first test: a worker that publishes after that test sees
  // the flag and wakes this thread (see Work).
  encoder_waiting_.store(true);
  progress_.wait(lock, [&] { return stopping_.load() || ready() || starved_.load(); });
  encoder_waiting_.store(false);
  return !stopping_.load() && o < ready_;
}

bool TLZHMatchesAhead::WaitForInput(TWorker& w, uint32_t need) {
  if (need <= w.have) return true;
  const uint32_t known = input_.WaitFor(need, stopping_);
  if (stopping_.load()) return false;
  if (known < need) {
    // The source ended early: no answer can come from here on, and the coding thread, told,
    // ends where the answers do.
    std::lock_guard<std::mutex> lock(mutex_);
    starved_.store(true);
    progress_.notify_all();
    return false;
  }
  w.have = need;
  return true;
}

const uint32_t* TLZHMatchesAhead::Answers(uint32_t o, uint32_t& end) {
  if (o >= ready_ && !WaitFor(o)) return nullptr;
  Consumed(o);
  // Up to the next publication, within the ready answers and the ring.
  end = std::min({ready_, (o | kPublishMask) + 1, horizon_});
  return answers_.data() + (o & answer_mask_);
}

// The encoder's choice at every symbol below the horizon (there 60 bytes lie ahead, so no
// match is cut), and the model's code for it, updated as the encoder updates it.
void TLZHMatchesAhead::Code() {
  InitSymbolTree(model_);
  TSymbolCoder coder;
  coder.Reset(model_);
  const uint32_t* window = nullptr;
  uint32_t begin = 0;
  uint32_t end = 0;
  uint32_t k = 0;
  for (uint32_t o = 0; o < horizon_; ++k) {
    if ((k & kCodePublishMask) == 0) {
      codes_done_.store(k);                    // then the flag: see Codes
      input_.Hold(TInputWindow::kThreads, o);  // the match threads are further on
      if (taker_waiting_.load()) {
        std::lock_guard<std::mutex> lock(mutex_);
        coded_.notify_all();
      }
      // As the match threads do with the answers: wait for a quarter of the ring when full.
      const uint32_t full = kCodeMask + 1 - kCodePublishMask;
      const uint32_t slice = (kCodeMask + 1) / 4;
      const uint32_t c = codes_taken_.load(std::memory_order_acquire);
      if (k >= c + full) {
        const uint32_t wake = (c / slice + 1) * slice;
        std::unique_lock<std::mutex> lock(mutex_);
        coder_waiting_.store(true);  // before the test: see Codes
        taken_.wait(lock, [&] {
          const uint32_t now = codes_taken_.load();
          return stopping_.load() || (k < now + full && now >= wake);
        });
        coder_waiting_.store(false);
        if (stopping_.load()) return;
      }
      if (stopping_.load(std::memory_order_relaxed)) return;
    }
    if (o >= end) {
      window = Answers(o, end);
      if (window == nullptr) break;
      begin = o;
    }
    const uint32_t answer = window[o - begin];
    const unsigned length = answer >> 16;
    unsigned symbol;
    unsigned covers;
    if (length <= MatchThreshold) {
      symbol = In(o);
      covers = 1;
    } else {
      symbol = length + (256 - MatchThreshold - 1);
      covers = length;
    }
    codes_[k & kCodeMask] = PackCode(coder.CodeAndCount(model_, symbol), covers, answer & 0xFFFF);
    o += covers;
  }
  if (stopping_.load()) return;
  // At the horizon, or where the input ended early: what is coded is all there will be.
  consumed_.store(horizon_);
  codes_done_.store(k);
  std::lock_guard<std::mutex> lock(mutex_);
  coder_ended_.store(true);
  coded_.notify_all();
  room_.notify_all();
}

const uint64_t* TLZHMatchesAhead::Codes(uint32_t k, uint32_t& end) {
  // The bytes the match threads wait for, as far as there is room: only this thread reads the
  // source.
  while (input_.FillPiece()) {
  }
  if (k >= codes_ready_) codes_ready_ = codes_done_.load();
  if (k >= codes_ready_) {
    // The flag is raised before the predicate's first test and the coding thread stores its
    // count before it loads the flag (both sequentially consistent), so a publication is
    // either seen by the test or followed by a wake-up. Only this thread asks the coding
    // thread to stop, so no stop can come while it waits here.
    std::unique_lock<std::mutex> lock(mutex_);
    taker_waiting_.store(true);
    coded_.wait(lock, [&] {
      codes_ready_ = codes_done_.load();
      return k < codes_ready_ || coder_ended_.load();
    });
    taker_waiting_.store(false);
    if (k >= codes_ready_) return nullptr;
  }
  const uint32_t slice = (kCodeMask + 1) / 4;
  const uint32_t before = codes_taken_.load(std::memory_order_relaxed);
  codes_taken_.store(k);  // then the flag: see Code
  if ((k / slice) != (before / slice) && coder_waiting_.load()) {
    std::lock_guard<std::mutex> lock(mutex_);
    taken_.notify_all();
  }
  end = std::min(codes_ready_, (k | kCodePublishMask) + 1);
  return codes_.data() + (k & kCodeMask);
}

void TLZHMatchesAhead::HandOverModel(TLZHWorkArea& area) {
  std::memcpy(area.NodeFreq.data(), model_.NodeFreq.data(), kNodeFreqEntries * sizeof(uint16_t));
  std::memcpy(area.NodeChild.data(), model_.NodeChild.data(), kNodeChildEntries * sizeof(uint16_t));
  std::memcpy(area.NodeParent.data(), model_.NodeParent.data(),
              kNodeParentEntries * sizeof(uint16_t));
}

void TLZHMatchesAhead::Consumed(uint32_t o) {
  const uint32_t before = consumed_.load(std::memory_order_relaxed);
  // Stored, then the waiting count loaded, both sequentially consistent: a worker that raised
  // the count (under mutex_) before this load is woken, one that raised it after sees o.
  consumed_.store(o);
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
    t.roots_[root] = workers_[owner_[root]]->tree.roots_[root];
  // A position is in the tree of at most one thread: the one whose root it entered.
  for (unsigned p = 0; p < RingSize; ++p) {
    t.parent_[p] = NilNode;
    for (const auto& w : workers_) {
      if (w->parent[p] == NilNode) continue;
      t.parent_[p] = w->parent[p];
      t.Left(p) = w->tree.Left(p);
      t.Right(p) = w->tree.Right(p);
      t.prefix_[p] = w->prefix[p];
      break;
    }
  }
}

}  // namespace bootleaf::lzh
