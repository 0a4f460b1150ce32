// Match finding ahead of the LZH encoder on several threads, exact by construction.
//
// The encoder's 4096 trees are independent: a search walks the one tree of its string's root
// (first byte and the fold of the next two), and a string leaves the tree it entered. The one
// thing passed from one search to the next, the offset kept when no match of 3 bytes is found,
// is never coded (and the kept path of the last search only shortens a search). So each thread owns
// a share of the roots and runs the encoder's very ring updates over the whole input, but inserts
// and deletes only the strings of its roots; its trees are then, at every offset, exactly the
// encoder's trees of those roots, and the answer at every offset comes from the thread that owns
// the root there. At the horizon the threads' trees are merged into the encoder's, which codes the
// last 60 offsets (whose strings run past the input) itself.
//
// One more thread codes the symbols from those answers with its own copy of the adaptive
// model, ahead of the encoder, which then only writes the bits and drives the frame: the model
// costs more than the rest of the encoder's work. Its model becomes the encoder's where its
// symbols end, at the horizon; a stop below the horizon rebuilds the encoder's model instead.
//
// The input comes through a window (all of it in memory, or a ring the calling thread fills as
// room is freed): the match threads wait for the bytes they need, and the coding thread's hold
// keeps what it and they still read, so memory no longer grows with the input.
//
// Threads share the input (read-only), the answer ring (each slot written by one thread, read
// by the coding thread after that thread has published a later offset), the ring of coded
// symbols (written by the coding thread, read by the encoder after a later publication) and
// the progress counters.
// All storage is allocated on the calling thread before the workers start.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "archive/lzh/lzh_match_tree.h"
#include "archive/lzh5/input_window.h"
#include "platform/heap.h"

namespace bootleaf::lzh {

class TLZHMatchesAhead final : public TLZHAnswers {
 public:
  // Answers for the offsets [0, horizon) of the size bytes of input, horizon + 60 <= size, on
  // threads >= 1. The roots are shared out by the bytes there now. std::system_error when one
  // of the threads cannot start (none is left running then).
  TLZHMatchesAhead(TInputWindow& input, uint32_t size, uint32_t horizon, int threads);
  TLZHMatchesAhead(const TLZHMatchesAhead&) = delete;
  TLZHMatchesAhead& operator=(const TLZHMatchesAhead&) = delete;
  ~TLZHMatchesAhead() override { Stop(); }

  uint32_t Horizon() const override { return horizon_; }
  // At most up to the next 4,096 symbols, so that the coding thread learns what was taken;
  // null where the input ended before the threads could code the k-th symbol.
  const uint64_t* Codes(uint32_t k, uint32_t& end) override;
  void HandOverModel(TLZHWorkArea& area) override;
  void HandOver(TMatchTree& t) override;
  void Stop() override;

 private:
  // 4 Mi answers (16 MiB) in flight at most. The trees of one thread are busy in some stretches
  // of an input and idle in others, and the threads' busy stretches differ (picture.bmp: one
  // tree in its white, another in its grey); the encoder waits for the slowest of them at every
  // offset, so the further ahead a thread may run, the nearer the time comes to that of the
  // busiest thread overall (on the corpus, 256 Ki answers took 1.6 times as long).
  static constexpr uint32_t kMostAnswerBits = 22;
  static constexpr uint32_t kPublishMask = 4095;  // progress is shown every 4,096 offsets
  // 64 Ki coded symbols (512 KiB) in flight at most; shown every 4,096 symbols.
  static constexpr uint32_t kCodeMask = (1u << 16) - 1;
  static constexpr uint32_t kCodePublishMask = 4095;

  struct TWorker {
    THeapArray<uint8_t> ring, prefix;
    // The owner of the string at each ring position, kept from the offset that inserted it
    // to the one that deletes it: one root fold per offset rather than two.
    THeapArray<uint8_t> owner_of;
    THeapArray<uint16_t> right, left, parent;
    THeapArray<uint32_t> path;
    TMatchTree tree{};
    std::atomic<uint32_t> done{0};  // offsets below this are answered, where owned
    uint32_t have = 0;              // the input below this is there
  };

  void Work(TWorker& w, uint8_t id);
  void Code();
  // The coding thread's side of the answers: from offset o on, up to end; null once stopping.
  const uint32_t* Answers(uint32_t o, uint32_t& end);
  bool WaitFor(uint32_t o);
  void Consumed(uint32_t o);
  uint8_t In(uint32_t o) const { return bytes_[o & mask_]; }
  // A match thread: waits for the bytes below need; false once stopping or should the input
  // end before them.
  bool WaitForInput(TWorker& w, uint32_t need);

  TInputWindow& input_;
  const uint8_t* bytes_;  // the window's bytes, offset o at o & mask_
  uint32_t mask_;
  uint32_t size_;
  uint32_t horizon_;
  THeapArray<uint8_t> owner_;     // root slot - RootBase -> thread
  THeapArray<uint32_t> answers_;  // a ring of answer_mask_ + 1 answers, a power of two
  uint32_t answer_mask_;
  uint32_t room_slice_;  // what a waiting thread waits for: a quarter of the ring
  std::vector<std::unique_ptr<TWorker>> workers_;
  std::vector<std::thread> threads_;
  std::atomic<uint32_t> consumed_{0};  // the encoder has taken the answers below this
  std::atomic<bool> stopping_{false};
  std::atomic<bool> starved_{false};  // a match thread found the input ended before its bytes
  std::atomic<bool> encoder_waiting_{false};  // the coding thread, for answers
  std::atomic<int> workers_waiting_{0};
  std::mutex mutex_;
  std::condition_variable progress_;  // a worker published; the encoder may go on
  std::condition_variable room_;      // the encoder took answers; workers may go on
  uint32_t ready_ = 0;                // coding thread: all answers below this are in

  TLZHWorkArea model_;  // the coding thread's model (counts and tree only)
  THeapArray<uint64_t> codes_;
  std::atomic<uint32_t> codes_done_{0};     // symbols below this are coded
  std::atomic<uint32_t> codes_taken_{0};    // the encoder has taken the symbols below this
  std::atomic<bool> coder_waiting_{false};  // for room in codes_
  std::atomic<bool> taker_waiting_{false};  // the encoder, for codes
  std::atomic<bool> coder_ended_{false};    // the coding thread has no more to code
  std::condition_variable coded_;           // the coding thread published; the encoder may go on
  std::condition_variable taken_;           // the encoder took symbols; the coding thread may go on
  uint32_t codes_ready_ = 0;                // encoder side: all symbols below this are in
};

}  // namespace bootleaf::lzh
