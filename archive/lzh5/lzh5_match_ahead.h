// The LZH5 dictionary tree as a finder for TChunkedMatches: the tree on a thread of its own,
// run over a stretch of the input held in memory, with the window laid out exactly as the
// encoder lays it out (the same CurrentPos for the same offset), so that positions, node
// positions and leaf numbers mean the same in every copy.
#pragma once

#include <atomic>
#include <cstdint>

#include "archive/frame.h"
#include "archive/lzh5/input_window.h"
#include "archive/lzh5/lzh5_block_writer.h"
#include "archive/lzh5/lzh5_dictionary.h"
#include "platform/heap.h"

namespace bootleaf::lzh5 {

// Recorded answers: BestPos (below 16,384) and BestLen - 1 (0..255) of consecutive offsets, in
// two arrays. Three bytes an offset rather than a packed four: on threads the answers are most of
// the memory, and every page of it costs a fault to touch and to give back.
struct TAnswerView {
  uint16_t* pos = nullptr;
  uint8_t* len = nullptr;

  void Put(uint32_t i, int best_len, unsigned best_pos) {
    pos[i] = static_cast<uint16_t>(best_pos);
    len[i] = static_cast<uint8_t>(best_len - 1);
  }
  int Length(uint32_t i) const { return len[i] + 1; }
  unsigned Position(uint32_t i) const { return pos[i]; }
  TAnswerView From(uint32_t i) const { return {pos + i, len + i}; }
};

struct TAnswerStore {
  THeapArray<uint16_t> pos;
  THeapArray<uint8_t> len;

  void Allocate(uint32_t count) {
    pos.Allocate(count);
    len.Allocate(count);
  }
  TAnswerView View() { return {pos.data(), len.data()}; }
};

// CurrentPos at which the encoder codes the input byte at offset o: 8,448 on in the first
// pass, which slides after 7,936 positions, then 8,192..16,383 in every later pass.
constexpr unsigned PositionOfOffset(uint64_t o) {
  constexpr uint64_t first_pass = kSlidePos - kFirstPos;  // 7936
  return o < first_pass ? static_cast<unsigned>(kFirstPos + o)
                        : static_cast<unsigned>(kDictSize + (o - first_pass) % kDictSize);
}

struct TLZH5Finder {
  // Input bytes a Run up to offset `to` may read from `to` on: its last window fill.
  static constexpr uint32_t kReadsBeyond = kTextWindowBytes;
  // And before `from`: the window starts up to 16,383 bytes before the offset it codes.
  static constexpr uint32_t kReadsBefore = kSlidePos;
  using TAnswerView = lzh5::TAnswerView;
  using TAnswerStore = lzh5::TAnswerStore;
  // Offsets after a chunk's start where a thread saves its tree's state. A warm-up tree that
  // differs from the real one at the start mostly differs only in pending flags, which the
  // following positions settle; a redo then runs only up to the first checkpoint where the
  // real tree and the saved one agree (the later ones catch most redos that the first miss,
  // which would otherwise run to the chunk's end).
  static constexpr int kCheckpointCount = 5;
  static constexpr uint32_t kCheckpoints[kCheckpointCount] = {0, 8192, 65536, 262144, 524288};

  struct TState {
    THeapArray<uint8_t> text, level, child_count;
    THeapArray<uint16_t> position, parent, prev, next;
    TMatchState m;
    // The states at the checkpoints, as far as they decide any later answer: the tree's shape
    // and node positions (reached from the leaves), where a replaced leaf leads, and the last
    // match. Chain layout and node numbers are not part of it.
    struct TSaved {
      THeapArray<uint8_t> level, child_count;
      THeapArray<uint16_t> position, parent, leaf_next;
      TMatchState m;
    };
    TSaved saved[kCheckpointCount];

    TDictionary View() {
      return TDictionary(text.data(), level.data(), child_count.data(), position.data(),
                         parent.data(), prev.data(), next.data());
    }
  };

  // What a comparison of two trees works in; one for all the chunks.
  struct TScratch {
    THeapArray<uint16_t> map_live, map_saved;
    THeapArray<uint16_t> end_live, end_saved;
  };

  static void Allocate(TState& s);
  static void Allocate(TScratch& s);
  // Runs offsets [from, to) of input; from a fresh tree when fresh, else from the tree the
  // state holds. Records answers for [record_from, to); with a fresh tree, also saves the state
  // reached just before record_from + each checkpoint. Returns early once stopping is set.
  static void Run(TState& s, const TInputWindow& input, uint32_t size, uint32_t from,
                  uint32_t record_from, uint32_t to, TAnswerView answers, bool fresh,
                  const std::atomic<bool>& stopping);
  // Whether live's tree (the real one) equals what saved kept at its checkpoint.
  static bool SameAsSaved(const TState& live, const TState& saved, int checkpoint,
                          TScratch& scratch);
  static void CopyTree(const TState& from, TState& to);
  // Gives the encoder's tables (not its text) the tree of s.
  static void HandOver(const TState& s, const TDictionary& d, TMatchState& m);
};

// Answers found ahead of the encoder, as the encoder sees them (the threads behind them live in
// archive/threaded_compress.cpp, so that a program that never compresses links no threads).
class TLZH5Answers {
 public:
  virtual ~TLZH5Answers() = default;
  // Offsets below this are answered; at it the tree is handed over.
  virtual uint32_t Horizon() const = 0;
  // The answers from offset o < Horizon() on, up to end (returned); asked in increasing order.
  virtual TAnswerView Answers(uint32_t o, uint32_t& end) = 0;
  // Once every answer has been taken: the tree reached at the horizon, into d's tables and m.
  virtual void HandOver(const TDictionary& d, TMatchState& m) = 0;
  // The input ended before the horizon (a stop, or a source shorter than announced): the tree
  // the encoder has after offset upto - 1, into d's tables and m, where upto lies in or just
  // past the last answers taken.
  virtual void Rebuild(uint32_t upto, const TDictionary& d, TMatchState& m) = 0;
  virtual void Stop() = 0;
};

}  // namespace bootleaf::lzh5

namespace bootleaf {
// The LZH5 encoder taking its answers below the horizon from answers, for an input of size
// bytes as announced; its blocks are coded by blocks when given, else as they complete.
void CompressLZH5With(TFrame& frame, lzh5::TLZH5Answers& answers, uint32_t size,
                      lzh5::TLZH5BlockQueue* blocks = nullptr);
}  // namespace bootleaf

namespace bootleaf::lzh5 {}  // namespace bootleaf::lzh5
