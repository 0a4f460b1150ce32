// Match finding ahead of an encoder, on several threads, with results equal to what the
// encoder's own tree would give, by construction.
//
// The input is cut into chunks. A thread takes the next chunk, builds its own copy of the
// method's tree from the bytes just before the chunk (the warm-up), saves that starting state,
// and records the tree's answer (length, position) at every offset of the chunk. The encoder
// takes the chunks in order. Before it uses one, it compares the state the chunk started from
// with the state the previous chunk ended in, which is the state the encoder's own tree would
// have there; where they differ, it redoes the chunk from the real state. A chunk that starts at
// offset 0 starts from the real state. So every answer is the one the single tree would give.
// The comparisons and redos run on the workers, in chunk order, ahead of the encoder: each needs
// only the chunk before it proved, and the encoder's thread, which bounds the run, then only
// takes answers.
//
// A Finder supplies the tree: the per-thread state (TState: tables, window, the states saved
// at the checkpoints, kCheckpoints), and Allocate, Run, SameAsSaved and CopyTree on it; see
// lzh5_match_ahead.cpp. (The LZH encoder's binary trees keep the shape their history gave
// them, so a warmed copy seldom meets the real one; its threads share the roots instead, see
// archive/lzh/lzh_match_ahead.h.)
//
// Memory stays bounded whatever the input's size: a fixed number of slots, each a chunk's
// answers and states, and the input held in a window that keeps only the bytes still needed
// (archive/lzh5/input_window.h); the calling thread reads the source into it as it goes.
//
// Threads: the workers share only the input window and the slot table under mutex_. A slot
// belongs to the thread that holds its chunk until the chunk is done, then to the one thread
// that proves chunks (verifying_, with redo_ and scratch_) until it is proved, and is read by
// the encoder's side after that; a thread that fails (out of memory) leaves the failure in the
// slot, and the encoder raises it when it takes that chunk.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "archive/lzh5/input_window.h"
#include "platform/heap.h"

namespace bootleaf {

template <class Finder>
class TChunkedMatches {
 public:
  using TState = typename Finder::TState;
  using TAnswerView = typename Finder::TAnswerView;  // answers of consecutive offsets
  using TAnswerStore = typename Finder::TAnswerStore;

  // Answers for the offsets [0, horizon) of input, on threads >= 1 worker threads, or as many
  // of them as start (std::system_error when none does). The window must keep the bytes of
  // WindowBytes and outlive this.
  TChunkedMatches(TInputWindow& input, uint32_t size, uint32_t horizon, int threads,
                  uint32_t chunk_bytes, uint32_t warm_up_bytes)
      : input_(input),
        size_(size),
        horizon_(horizon),
        chunk_(chunk_bytes),
        // At least one byte: a run saves its first checkpoint after an offset it warms up on.
        warm_up_(std::max<uint32_t>(warm_up_bytes, 1)) {
    chunks_ = (horizon_ + chunk_ - 1) / chunk_;
    // Each thread can hold one chunk while the encoder holds the one it reads and the one
    // before it (whose end state the next comparison needs).
    const uint32_t slots = SlotCount(chunks_, threads);
    slots_.resize(slots);
    // No more threads than chunks: one without a chunk would only be made and joined.
    threads = static_cast<int>(std::min<uint32_t>(static_cast<uint32_t>(threads), chunks_));
    workers_.reserve(static_cast<std::size_t>(threads));
    try {
      // The threads wait for the table until all are made: a thread that ran at once would
      // take the core of the one making the others.
      std::lock_guard<std::mutex> lock(mutex_);
      for (int i = 0; i < threads; ++i) workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // A thread the system would not start (its limit of threads, or no memory for a stack):
      // fewer threads give the same answers. With none, the caller goes without.
      if (workers_.empty()) throw;
    } catch (...) {
      Stop();
      throw;
    }
  }
  TChunkedMatches(const TChunkedMatches&) = delete;
  TChunkedMatches& operator=(const TChunkedMatches&) = delete;
  ~TChunkedMatches() { Stop(); }

  uint32_t Horizon() const { return horizon_; }

  static uint32_t SlotCount(uint32_t chunks, int threads) {
    return std::min<uint32_t>(chunks, static_cast<uint32_t>(threads) + 2);
  }
  // The bytes of input a ring must hold for chunks of chunk_bytes on threads: those of every
  // slot's chunk, and before the oldest the warm-up and a window. Any less and the thread of
  // the chunk the encoder waits for could wait for room.
  static uint32_t WindowBytes(uint32_t chunk_bytes, uint32_t warm_up_bytes, int threads) {
    const uint32_t slots = std::max<uint32_t>(SlotCount(~0u, threads), 2);
    return (slots + 1) * chunk_bytes + warm_up_bytes + Finder::kReadsBefore +
           2 * Finder::kReadsBeyond;
  }

  // The answers from offset o < Horizon() on, up to the end of its chunk; offsets are asked in
  // increasing order.
  TAnswerView Answers(uint32_t o, uint32_t& end) {
    if (o >= window_end_) Advance(o);
    end = window_end_;
    return window_.From(o - window_begin_);
  }

  // The tree as it stands after offset Horizon() - 1, once every answer has been taken.
  const TState& FinalState() {
    if (chunks_ > 0 && taken_ + 1 < chunks_) Advance(horizon_ - 1);
    return slots_[(chunks_ - 1) % slots_.size()].state;
  }

  // The tree as it stands after offset upto - 1, where upto lies in the chunk of the last
  // answers taken or at its end: run from that chunk's start (proved real) on.
  const TState& Rebuild(uint32_t upto) {
    Finder::Allocate(rebuild_);
    const bool fresh = !started_ || taken_ == 0;
    const uint32_t from = fresh ? 0 : ChunkBegin(taken_);
    if (!fresh) Finder::CopyTree(start_, rebuild_);
    const uint64_t needed = uint64_t{upto} + Finder::kReadsBeyond;
    while (input_.High() < std::min<uint64_t>(needed, input_.Size()) && input_.FillPiece()) {
    }
    const std::atomic<bool> never{false};
    Finder::Run(rebuild_, input_, input_.Size(), from, upto, upto, TAnswerView{}, fresh, never);
    return rebuild_;
  }

  // Chunks whose warm-up did not reach the real state, and the offsets redone for them.
  uint32_t Redone() const { return redone_.load(std::memory_order_relaxed); }
  uint64_t RedoneOffsets() const { return redone_offsets_.load(std::memory_order_relaxed); }
  uint32_t Chunks() const { return chunks_; }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_.store(true);
    }
    wake_.notify_all();
    input_.Wake();
    for (std::thread& t : workers_)
      if (t.joinable()) t.join();
    workers_.clear();
    input_.Hold(TInputWindow::kThreads, TInputWindow::kNone);
  }

 private:
  struct Slot {
    TState state;
    TAnswerStore results;
    int64_t chunk = -1;  // chunk held, -1 when free
    bool done = false;   // the chunk's answers are recorded
    bool exact = false;  // it started from the real state (offset 0), or is proved
    bool allocated = false;
    std::exception_ptr failure;  // why the thread could not record the chunk
  };

  uint32_t ChunkBegin(uint32_t c) const { return c * chunk_; }
  uint32_t ChunkEnd(uint32_t c) const { return std::min(horizon_, (c + 1) * chunk_); }
  Slot& SlotOf(uint32_t c) { return slots_[c % slots_.size()]; }

  void Work() {
    for (;;) {
      uint32_t c;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || next_ >= chunks_ || SlotOf(next_).chunk < 0; });
        if (stopping_ || next_ >= chunks_) return;
        c = next_++;
        SlotOf(c).chunk = c;
        SlotOf(c).done = false;
        SlotOf(c).failure = nullptr;
      }
      // A run reads the input a window beyond the chunk's end. Should the source end early,
      // the run sees the shorter size: its answers past there are never taken.
      const uint32_t size = input_.WaitFor(
          std::min<uint64_t>(size_, uint64_t{ChunkEnd(c)} + Finder::kReadsBeyond), stopping_);
      if (stopping_) return;
      Slot& s = SlotOf(c);
      const uint32_t begin = ChunkBegin(c);
      // A warm-up that would reach back to the start begins there: it is then the real tree.
      const uint32_t from = begin > warm_up_ ? begin - warm_up_ : 0;
      s.exact = from == 0;
      try {
        // Each thread allocates the slots it fills: their first touch (page faults, the
        // clearing) then runs on all threads at once rather than on the encoder's before any
        // thread starts.
        if (!s.allocated) {
          Finder::Allocate(s.state);
          s.results.Allocate(chunk_);
          s.allocated = true;
        }
        Finder::Run(s.state, input_, size, from, begin, ChunkEnd(c), s.results.View(), true,
                    stopping_);
      } catch (...) {
        s.failure = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        s.done = true;
      }
      wake_.notify_all();
      Prove();
    }
  }

  // Proves the chunks that are done, in order, while no other thread does: compares the state
  // each started from with the end of the one before (proved), and redoes it where they differ.
  void Prove() {
    for (;;) {
      uint32_t c;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (verifying_ || stopping_) return;
        for (;;) {
          c = proved_;
          if (c >= chunks_) return;
          const Slot& s = SlotOf(c);
          if (s.chunk != c || !s.done || s.failure) return;
          if (!s.exact) break;
          ++proved_;  // warmed up from offset 0
        }
        verifying_ = true;
      }
      // The slot of chunk c - 1 stays until chunk c is proved: the encoder frees it only then.
      Slot& s = SlotOf(c);
      try {
        if (!scratch_allocated_) {
          Finder::Allocate(scratch_);
          Finder::Allocate(redo_);
          scratch_allocated_ = true;
        }
        if (!Finder::SameAsSaved(SlotOf(c - 1).state, s.state, 0, scratch_)) Redo(c, s);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        s.failure = std::current_exception();
        verifying_ = false;
        wake_.notify_all();
        return;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        s.exact = true;
        ++proved_;
        verifying_ = false;
      }
      wake_.notify_all();
    }
  }

  // Makes the chunk holding offset o the current window: waits for it to be proved and frees
  // the chunk before the previous one.
  void Advance(uint32_t o) {
    const uint32_t c = o / chunk_;
    for (uint32_t next = started_ ? taken_ + 1 : 0; next <= c; ++next) Take(next);
    Slot& s = SlotOf(c);
    window_ = s.results.View();
    window_begin_ = ChunkBegin(c);
    window_end_ = ChunkEnd(c);
  }

  void Take(uint32_t c) {
    Slot& s = SlotOf(c);
    const auto ready = [&] { return s.chunk == c && s.done && (s.exact || s.failure); };
    // The workers read what this thread reads in: it reads on while it waits, as room allows.
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (ready()) break;
      }
      if (!input_.FillPiece()) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, ready);
        break;
      }
    }
    if (s.failure) std::rethrow_exception(s.failure);
    if (c >= 1) {
      // Chunk c - 1 was needed only for chunk c's proof and for its answers, both done. Its
      // end state, chunk c's real start, is kept for a rebuild.
      if (!start_allocated_) {
        Finder::Allocate(start_);
        start_allocated_ = true;
      }
      std::swap(start_, SlotOf(c - 1).state);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (c >= 1) SlotOf(c - 1).chunk = -1;
      // Chunk c may have started from offset 0 and be taken before the prover came past it;
      // its slot may then be given to a later chunk before the prover looks at it.
      proved_ = std::max(proved_, c + 1);
    }
    if (c >= 1) wake_.notify_all();
    taken_ = c;
    started_ = true;
    // From here on no run starts before chunk c: a rebuild from its start, or the warm-up of a
    // later chunk.
    const uint64_t keep = uint64_t{warm_up_} + Finder::kReadsBefore;
    input_.Hold(TInputWindow::kThreads, ChunkBegin(c) > keep ? ChunkBegin(c) - keep : 0);
  }

  // The real tree at chunk c's start (the end of chunk c - 1) differs from the one the thread
  // started from. Runs the real tree from there until it agrees with the thread's tree at one of
  // the saved checkpoints; from there on the thread's answers and end state are the real ones.
  // If it never agrees, the real run's answers and end state replace the thread's.
  void Redo(uint32_t c, Slot& s) {
    Finder::CopyTree(SlotOf(c - 1).state, redo_);
    const uint32_t begin = ChunkBegin(c);
    const uint32_t end = ChunkEnd(c);
    uint32_t at = begin;
    redone_.fetch_add(1, std::memory_order_relaxed);
    for (int i = 1; i < Finder::kCheckpointCount; ++i) {
      const uint32_t next = begin + Finder::kCheckpoints[i];
      if (next >= end) break;
      Finder::Run(redo_, input_, input_.Size(), at, at, next, s.results.View().From(at - begin),
                  false, stopping_);
      redone_offsets_.fetch_add(next - at, std::memory_order_relaxed);
      at = next;
      if (Finder::SameAsSaved(redo_, s.state, i, scratch_)) return;
    }
    Finder::Run(redo_, input_, input_.Size(), at, at, end, s.results.View().From(at - begin), false,
                stopping_);
    redone_offsets_.fetch_add(end - at, std::memory_order_relaxed);
    std::swap(redo_, s.state);
  }

  TInputWindow& input_;
  uint32_t size_;  // as announced
  uint32_t horizon_;
  uint32_t chunk_;
  uint32_t warm_up_;
  uint32_t chunks_ = 0;
  std::vector<Slot> slots_;
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  uint32_t next_ = 0;                  // next chunk a worker takes
  uint32_t proved_ = 0;                // chunks below this are proved
  bool verifying_ = false;             // a worker proves chunks
  std::atomic<bool> stopping_{false};  // also polled by Run, so a failing encoder waits little
  // The proving worker's.
  TState redo_;
  typename Finder::TScratch scratch_;
  bool scratch_allocated_ = false;
  std::atomic<uint32_t> redone_{0};
  std::atomic<uint64_t> redone_offsets_{0};

  // The encoder's side, touched by the calling thread only.
  TAnswerView window_;
  uint32_t window_begin_ = 0;
  uint32_t window_end_ = 0;
  uint32_t taken_ = 0;
  bool started_ = false;
  TState start_;  // the real tree at the start of chunk taken_ (from chunk 1 on)
  bool start_allocated_ = false;
  TState rebuild_;
};

}  // namespace bootleaf
