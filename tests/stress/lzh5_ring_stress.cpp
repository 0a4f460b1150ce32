// Stress for the LZH5 match threads over a ring: tiny chunks and warm-ups, small reads, many
// threads; every answer taken is checked against one run of the tree over the whole input, and
// the stream against the one-thread encoder's. A run that stops making progress is reported.
// Answers are checked one by one because a tree that went wrong often leaves the stream alone
// (the lazy pass passes over many answers), so a stream compare alone misses it.
//
// Built only when asked for, and run by hand:
//   cmake --build build --target lzh5_ring_stress
//   taskset -c 0,1 build/tests/lzh5_ring_stress ITERATIONS SEED [FILE [big]]
// (a FILE: cases are slices of it; big: chunks and warm-ups of the sizes the coder picks).
// Exit status 1: a wrong answer or stream, 3: a case made no progress for 120 s.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "archive/frame.h"
#include "archive/lzh5/chunked_matches.h"
#include "archive/lzh5/input_window.h"
#include "archive/lzh5/lzh5_match_ahead.h"
#include "platform/stream.h"

using namespace bootleaf;
using Bytes = std::vector<uint8_t>;

namespace {

const char* g_case = "";
uint64_t g_chunks = 0, g_redone = 0, g_redone_offsets = 0;
void OnAlarm(int) {
  const char msg[] = "TIMEOUT (no progress): ";
  (void)!write(2, msg, sizeof msg - 1);
  (void)!write(2, g_case, strlen(g_case));
  (void)!write(2, "\n", 1);
  _exit(3);
}

struct TRef {
  lzh5::TLZH5Finder::TState state;
  lzh5::TAnswerStore answers;
};

class TCheckedAnswers final : public lzh5::TLZH5Answers {
 public:
  TCheckedAnswers(TInputWindow& w, uint32_t size, uint32_t horizon, int threads, uint32_t chunk,
                  uint32_t warm, const lzh5::TAnswerView& ref)
      : m_(w, size, horizon, threads, chunk, warm), ref_(ref) {}
  uint32_t Horizon() const override { return m_.Horizon(); }
  lzh5::TAnswerView Answers(uint32_t o, uint32_t& end) override {
    lzh5::TAnswerView v = m_.Answers(o, end);
    for (uint32_t i = o; i < end; ++i)
      if (v.Length(i - o) != ref_.Length(i) || v.Position(i - o) != ref_.Position(i)) {
        if (++bad_ <= 5)
          fprintf(stderr, "WRONG answer at %u: (%d,%u) want (%d,%u) [%s]\n", i, v.Length(i - o),
                  v.Position(i - o), ref_.Length(i), ref_.Position(i), g_case);
      }
    return v;
  }
  void HandOver(const lzh5::TDictionary& d, lzh5::TMatchState& m) override {
    lzh5::TLZH5Finder::HandOver(m_.FinalState(), d, m);
  }
  void Rebuild(uint32_t upto, const lzh5::TDictionary& d, lzh5::TMatchState& m) override {
    lzh5::TLZH5Finder::HandOver(m_.Rebuild(upto), d, m);
  }
  void Stop() override { m_.Stop(); }
  uint64_t bad_ = 0;
  TChunkedMatches<lzh5::TLZH5Finder> m_;
  lzh5::TAnswerView ref_;
};

TFrame::Setup SetupFor(uint32_t size) {
  TFrame::Setup setup;
  setup.direction = TParcelProcessMode::Compress;
  setup.source_size = size;
  setup.output_allowance = INT32_MAX;
  return setup;
}

Bytes OneThread(const Bytes& in) {
  TBorrowedStream source(in.data(), in.size());
  TMemoryStream dest;
  TFrame frame(dest, source, SetupFor(in.size()));
  CompressLZH5(frame);
  frame.Finish();
  return dest.Bytes();
}

Bytes Input(std::mt19937& rng, uint32_t size, int kind) {
  Bytes b(size);
  switch (kind) {
    case 0:
      for (auto& x : b) x = rng();
      break;
    case 1: {  // short periods
      const uint32_t p = 1 + rng() % 7;
      for (uint32_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i % p);
      break;
    }
    default: {  // a mix: runs, copies from back, random stretches, small alphabets
      uint32_t i = 0;
      while (i < size) {
        const uint32_t n = std::min<uint32_t>(size - i, 1 + rng() % 3000);
        const int k = rng() % 5;
        for (uint32_t j = 0; j < n; ++j) {
          uint8_t v;
          if (k == 0)
            v = 0;
          else if (k == 1)
            v = rng();
          else if (k == 2)
            v = 'a' + rng() % 3;
          else if (k == 3 && i + j >= 8192)
            v = b[i + j - 1 - rng() % 8000 % (i + j)];
          else
            v = (i + j >= 300) ? b[i + j - 300] : rng();
          b[i + j] = v;
        }
        i += n;
      }
    }
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const int iters = argc > 1 ? atoi(argv[1]) : 100;
  const unsigned seed0 = argc > 2 ? atoi(argv[2]) : 1;
  const char* file = argc > 3 && argv[3][0] != '-' ? argv[3] : nullptr;
  const bool big = argc > 4;
  signal(SIGALRM, OnAlarm);
  Bytes whole;
  if (file) {
    FILE* f = fopen(file, "rb");
    if (!f) return 2;
    Bytes buf(1 << 20);
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0)
      whole.insert(whole.end(), buf.begin(), buf.begin() + n);
    fclose(f);
  }
  int failures = 0;
  static char label[256];
  for (int it = 0; it < iters; ++it) {
    const unsigned seed = seed0 + it;
    std::mt19937 rng(seed);
    Bytes in;
    if (file) {
      const uint32_t len = 1 + rng() % ((big ? 40u : 8u) << 20);
      const uint32_t at = rng() % (whole.size() > len ? whole.size() - len : 1);
      in.assign(whole.begin() + at, whole.begin() + std::min<size_t>(whole.size(), at + len));
    } else {
      in = Input(rng, 300 + rng() % (3u << 20), rng() % 4);
    }
    const auto size = static_cast<uint32_t>(in.size());
    const uint32_t horizon = size > 256 ? size - 256 : 0;
    const int threads = 2 + rng() % 15;
    uint32_t chunk = 64u << (rng() % 12);  // 64 B .. 128 KB
    chunk += (rng() % 2) * (rng() % chunk);
    uint32_t warm = (rng() % 4 == 0) ? 0 : (rng() % 3 == 0 ? 16u * (rng() % 256) : rng() % 40000);
    if (big) {
      chunk = 4096u << (rng() % 10);  // 4 KB .. 2 MB
      warm = 8192u << (rng() % 6);    // 8 KB .. 256 KB
    }
    // Bounded work per case: not more than a few thousand chunks.
    if (horizon / chunk > 3000) chunk = horizon / 3000 + 1;
    const uint32_t piece = 1 + rng() % 70000;
    snprintf(label, sizeof label, "seed=%u size=%u threads=%d chunk=%u warm=%u piece=%u", seed,
             size, threads, chunk, warm, piece);
    g_case = label;
    if (horizon <= chunk) continue;
    TRef ref;
    lzh5::TLZH5Finder::Allocate(ref.state);
    ref.answers.Allocate(horizon);
    {
      TInputWindow flat(in.data(), size);
      const std::atomic<bool> never{false};
      lzh5::TLZH5Finder::Run(ref.state, flat, size, 0, 0, horizon, ref.answers.View(), true, never);
    }
    const Bytes want = OneThread(in);
    alarm(120);
    TBorrowedStream source(in.data(), in.size());
    TMemoryStream dest;
    uint64_t bad = 0;
    {
      TInputWindow window(source, size,
                          TChunkedMatches<lzh5::TLZH5Finder>::WindowBytes(chunk, warm, threads),
                          piece);
      TCheckedAnswers answers(window, size, horizon, threads, chunk, warm, ref.answers.View());
      TWindowStream copy(window);
      TFrame frame(dest, copy, SetupFor(size));
      CompressLZH5With(frame, answers, size, nullptr);
      frame.Finish();
      bad = answers.bad_;
      g_chunks += answers.m_.Chunks();
      g_redone += answers.m_.Redone();
      g_redone_offsets += answers.m_.RedoneOffsets();
      answers.Stop();
    }
    alarm(0);
    if (bad != 0 || dest.Bytes() != want) {
      ++failures;
      fprintf(stderr, "FAIL %s: %llu wrong answers, stream %s\n", label, (unsigned long long)bad,
              dest.Bytes() == want ? "same" : "DIFFERS");
    }
  }
  printf("%d iterations from seed %u: %d failures; %llu chunks, %llu redone, %llu offsets redone\n",
         iters, seed0, failures, (unsigned long long)g_chunks, (unsigned long long)g_redone,
         (unsigned long long)g_redone_offsets);
  return failures != 0;
}
