// The LZH encoder's shortcuts against what they stand for: a search that starts from the kept
// path of the last one finds what a search from the root finds and leaves the same trees, a
// string placed without a search leaves the trees a search leaves, the compare that also
// gives the order agrees with one byte at a time, and the symbols coded ahead on a thread give
// the stream, events and stops of one thread.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <tuple>
#include <vector>

#include "archive/lzh/lzh_match_tree.h"
#include "archive/match_compare.h"
#include "archive/parcel.h"
#include "archive/threaded_compress.h"
#include "tests/test_util.h"

namespace bootleaf {
namespace {

using test::Bytes;

// Runs of one byte whose lengths and ends vary, as the rows of a bitmap give them: the strings
// at a run's end differ only in how long the run still lasts, and lie along one long chain.
Bytes Rows(std::size_t size, uint32_t seed) {
  const Bytes noise = test::RandomBytes(size, seed);
  Bytes b;
  std::size_t k = 0;
  while (b.size() < size) {
    const uint8_t fill = (noise[k % size] & 1) ? 0xFF : 0xE6;
    b.insert(b.end(), 40 + noise[(k + 1) % size] % 200, fill);
    for (int i = 0; i < 3 + noise[(k + 2) % size] % 6; ++i) b.push_back(noise[(k + 3 + i) % size]);
    k += 11;
  }
  b.resize(size);
  return b;
}

// Runs of run bytes, each followed by a counter that grows: strings of one tree that share
// long prefixes and arrive in order. With short runs the trees grow chains longer than the
// kept path holds (about 680 strings "aaaa" + counter in a window, each greater than the last).
Bytes RunsAndCounter(std::size_t size, std::size_t run) {
  Bytes b;
  for (uint32_t n = 0x6200; b.size() < size; ++n) {
    b.insert(b.end(), run, 'a');
    b.push_back(static_cast<uint8_t>(n >> 8));
    b.push_back(static_cast<uint8_t>(n));
  }
  b.resize(size);
  return b;
}

// Zeros with a value now and then, as in an executable's tables; the pattern repeats just
// past the window, so the oldest strings leave the very tree whose path is kept.
Bytes SparseZeros(std::size_t size, std::size_t period) {
  const Bytes noise = test::RandomBytes(period, 5);
  Bytes b(size, 0);
  for (std::size_t i = 0; i < size; ++i)
    if (noise[i % period] < 24) b[i] = noise[(i + 1) % period];
  return b;
}

// Both trees through the encoder's ring updates (as ReplayMatchTree runs them), one keeping
// the path (after searches that ended with keep_path_from bytes shared) and one not; every
// answer and, every 4,096 offsets and at the end, every table must agree. Returns how many
// searches left a kept path behind, and whether one filled it.
struct TKept {
  uint64_t searches = 0;
  bool full = false;
};

struct TTables {
  std::vector<uint8_t> ring = std::vector<uint8_t>(lzh::kRingBytes);
  std::vector<uint8_t> prefix = std::vector<uint8_t>(lzh::kPrefixLenBytes);
  std::vector<uint16_t> right = std::vector<uint16_t>(lzh::kRightChildEntries);
  std::vector<uint16_t> left = std::vector<uint16_t>(lzh::kLeftChildEntries);
  std::vector<uint16_t> parent = std::vector<uint16_t>(lzh::kTreeParentEntries);
  std::vector<uint32_t> path = std::vector<uint32_t>(lzh::kPathEntries);
  lzh::TMatchTree Tree(bool keep) {
    return lzh::TMatchTree{ring.data(),   right.data(),  left.data(),
                           parent.data(), prefix.data(), keep ? path.data() : nullptr};
  }
  bool operator==(const TTables& o) const {
    return right == o.right && left == o.left && parent == o.parent && prefix == o.prefix;
  }
};

// Trees driven through the encoder's ring updates, as ReplayMatchTree runs them: each starts
// with the 60 strings before the first, then every offset after the first makes the oldest
// string leave and the next byte come in; InsertString(pos) is the caller's.
class TRingWalk {
 public:
  TRingWalk(const Bytes& input, uint32_t size, std::initializer_list<lzh::TMatchTree*> trees)
      : input_(input), trees_(trees) {
    for (lzh::TMatchTree* t : trees_) {
      lzh::StartRing(t->ring_, input.data(), size);
      t->InitMatchTree();
      for (unsigned i = 1; i <= lzh::MaxMatch; ++i) t->InsertString(lzh::RingStart - i);
    }
  }
  // The position to search at offset o.
  unsigned Step(uint32_t o) {
    if (o != 0) {
      for (lzh::TMatchTree* t : trees_) {
        t->DeleteString(oldest_);
        lzh::Overwrite(t->ring_, oldest_, input_[o + lzh::MaxMatch - 1]);
      }
      oldest_ = (oldest_ + 1) & lzh::kRingMask;
      pos_ = (pos_ + 1) & lzh::kRingMask;
    }
    return pos_;
  }

 private:
  const Bytes& input_;
  std::vector<lzh::TMatchTree*> trees_;
  unsigned oldest_ = 0;
  unsigned pos_ = lzh::RingStart;
};

TKept CompareSearches(const Bytes& input, unsigned keep_path_from) {
  using namespace lzh;
  TTables a;
  TTables b;
  TMatchTree kept = a.Tree(true);
  kept.keep_path_from_ = keep_path_from;
  TMatchTree plain = b.Tree(false);
  const auto size = static_cast<uint32_t>(input.size());
  TKept result;
  const auto same_tables = [&] { return a == b; };
  TRingWalk walk(input, size, {&kept, &plain});
  for (uint32_t o = 0; o + MaxMatch < size; ++o) {
    const unsigned pos = walk.Step(o);
    kept.InsertString(pos);
    plain.InsertString(pos);
    if (kept.MatchLength != plain.MatchLength || kept.MatchOffset != plain.MatchOffset) {
      ADD_FAILURE() << "offset " << o << ": length " << kept.MatchLength << " offset "
                    << kept.MatchOffset << ", from the root " << plain.MatchLength << " offset "
                    << plain.MatchOffset;
      return result;
    }
    if (kept.path_root_ != NilNode) ++result.searches;
    if (kept.path_root_ != NilNode && kept.path_length_ == kPathEntries) result.full = true;
    if ((o & 4095) == 0 && !same_tables()) {
      ADD_FAILURE() << "trees differ after offset " << o;
      return result;
    }
  }
  EXPECT_TRUE(same_tables()) << "trees differ at the end";
  return result;
}

struct TTreeCase {
  std::string name;
  Bytes input;
};

std::vector<TTreeCase> TreeCases() {
  return {
      {"rows of runs", Rows(300000, 1)},
      {"rows of runs, other lengths", Rows(200000, 2)},
      {"runs of 64 and a counter", RunsAndCounter(300000, 64)},
      {"runs of 4 and a counter", RunsAndCounter(100000, 4)},
      {"sparse zeros, period past the window", SparseZeros(200000, 4100)},
      {"sparse zeros, period inside the window", SparseZeros(200000, 1500)},
      {"one long run", Bytes(50000, 'z')},
      {"text.txt, first 300000 bytes",
       [] {
         Bytes b = test::ReadCorpus("text.txt");
         b.resize(300000);
         return b;
       }()},
      {"random", test::RandomBytes(100000, 3)},
  };
}

TEST(LZHMatchTree, SearchesFromTheKeptPathFindWhatSearchesFromTheRootFind) {
  bool some_full = false;
  for (const TTreeCase& c : TreeCases()) {
    SCOPED_TRACE(c.name);
    // As the encoder keeps it, and wherever the tree searched is the last one.
    CompareSearches(c.input, lzh::kKeepPathFrom);
    const TKept kept = CompareSearches(c.input, 0);
    if (c.name != "random") {
      EXPECT_GT(kept.searches, c.input.size() / 20) << "the kept path was seldom in use";
    }
    some_full = some_full || kept.full;
  }
  EXPECT_TRUE(some_full) << "no search filled the kept path";
}

// The encoder places the strings inside a match it codes without a search for their match.
// One tree does so, as the encoder does, one searches at every offset: at every symbol's start
// both answer alike, and every 4,096 offsets and at the end their tables agree. Both keep the
// path, as the encoder's tree does, so that a placement also resumes from it and leaves it.
void ComparePlacements(const Bytes& input, unsigned keep_path_from) {
  using namespace lzh;
  TTables a;
  TTables b;
  TMatchTree placing = a.Tree(true);
  TMatchTree searching = b.Tree(true);
  placing.keep_path_from_ = searching.keep_path_from_ = keep_path_from;
  const auto size = static_cast<uint32_t>(input.size());
  TRingWalk walk(input, size, {&placing, &searching});
  uint32_t next_symbol = 0;
  uint32_t placed = 0;
  for (uint32_t o = 0; o + MaxMatch < size; ++o) {
    const unsigned pos = walk.Step(o);
    searching.InsertString(pos);
    if (o != next_symbol) {
      placing.InsertString<false>(pos);
      ++placed;
      continue;
    }
    placing.InsertString(pos);
    if (placing.MatchLength != searching.MatchLength ||
        (searching.MatchLength > MatchThreshold && placing.MatchOffset != searching.MatchOffset)) {
      ADD_FAILURE() << "offset " << o << ": length " << placing.MatchLength << " offset "
                    << placing.MatchOffset << ", searched at every offset " << searching.MatchLength
                    << " offset " << searching.MatchOffset;
      return;
    }
    next_symbol += searching.MatchLength > MatchThreshold ? searching.MatchLength : 1;
    if ((o & 4095) == 0 && !(a == b)) {
      ADD_FAILURE() << "trees differ after offset " << o;
      return;
    }
  }
  EXPECT_TRUE(a == b) << "trees differ at the end";
  if (input.size() > 100000) {
    EXPECT_GT(placed, size / 4) << "few strings were only placed";
  }
}

TEST(LZHMatchTree, StringsPlacedWithoutASearchLeaveTheTreesASearchLeaves) {
  for (const TTreeCase& c : TreeCases()) {
    SCOPED_TRACE(c.name);
    ComparePlacements(c.input, lzh::kKeepPathFrom);
    ComparePlacements(c.input, 0);
  }
}

// Every string in a tree lies on the side of its parent its order says, and its PrefixLen is
// its common length with the parent, counted byte by byte (1 below a root). A delete derives
// the new lengths from the old ones, so a wrong one would stay and mislead later searches.
::testing::AssertionResult TreesAreOrderedAndMeasured(lzh::TMatchTree& t) {
  using namespace lzh;
  for (unsigned n = 0; n < RingSize; ++n) {
    const unsigned up = t.parent_[n];
    if (up == NilNode) continue;
    unsigned expected = 1;
    if (up < NilNode) {
      const uint8_t* a = t.ring_ + up;
      const uint8_t* b = t.ring_ + n;
      while (expected < MaxMatch && a[expected] == b[expected]) ++expected;
      const bool smaller = expected < MaxMatch && b[expected] < a[expected];
      if (expected == MaxMatch || smaller != (t.Left(up) == n) || smaller == (t.Right(up) == n))
        return ::testing::AssertionFailure() << "node " << n << " on the wrong side of " << up;
    } else if (t.roots_[up - RootBase] != n) {
      return ::testing::AssertionFailure() << "node " << n << " not below its root";
    }
    if (t.prefix_[n] != expected)
      return ::testing::AssertionFailure() << "node " << n << " below " << up << ": length "
                                           << int{t.prefix_[n]} << ", counted " << expected;
  }
  return ::testing::AssertionSuccess();
}

TEST(LZHMatchTree, DeletesKeepEveryLengthExact) {
  using namespace lzh;
  for (const TTreeCase& c : TreeCases()) {
    SCOPED_TRACE(c.name);
    TTables tables;
    TMatchTree t = tables.Tree(true);
    const auto size = static_cast<uint32_t>(std::min<std::size_t>(c.input.size(), 60000));
    TRingWalk walk(c.input, size, {&t});
    for (uint32_t o = 0; o + MaxMatch < size; ++o) {
      t.InsertString(walk.Step(o));
      if (o % 61 == 0) {
        ASSERT_TRUE(TreesAreOrderedAndMeasured(t)) << "after offset " << o;
      }
    }
    ASSERT_TRUE(TreesAreOrderedAndMeasured(t)) << "at the end";
  }
}

// The compare that gives the order too, against one byte at a time: a difference planted at
// every place in and around the 8-byte words, read from several starts and up to several
// limits, both for a smaller and a greater byte; at the limit the order is left as it was.
TEST(MatchCompare, OrderedCompareAgreesWithOneByteAtATime) {
  const Bytes base = test::RandomBytes(80, 9);
  for (unsigned at = 0; at < 72; ++at) {
    for (const int delta : {-1, 1, 0x80}) {
      Bytes other = base;
      other[at] = static_cast<uint8_t>(other[at] + delta);
      for (const unsigned from : {0u, 1u, 3u, 7u, 8u, 9u, 30u}) {
        for (const unsigned limit : {from, from + 1, from + 8, from + 13, 60u, 72u}) {
          if (limit < from || limit > base.size()) continue;
          unsigned k = from;
          while (k < limit && base[k] == other[k]) ++k;
          for (const bool before : {false, true}) {
            bool less = before;
            const unsigned got = CommonLengthOrdered(base.data(), other.data(), from, limit, less);
            SCOPED_TRACE("at " + std::to_string(at) + " from " + std::to_string(from) + " limit " +
                         std::to_string(limit));
            ASSERT_EQ(got, k);
            ASSERT_EQ(got, CommonLength(base.data(), other.data(), from, limit));
            ASSERT_EQ(less, k < limit ? base[k] < other[k] : before);
          }
        }
      }
    }
  }
}

// A stop asked at every fetch in turn (and none), on inputs whose symbols coded ahead end in a
// match that runs to the end: below the horizon the encoder rebuilds the model, at the end it takes
// the coding thread's.
TEST(LZHEncoderOnThreads, StopAtEveryFetchGivesTheStreamOfOneThread) {
  // The engine is wired to the threaded coders: ProcessStream compresses on threads.
  ASSERT_EQ(ThreadedCompressor(), &CompressOnThreads);
  struct TCase {
    std::string name;
    Bytes input;
  };
  std::vector<TCase> cases = {
      {"rows of runs", Rows(100000, 4)},
      {"random, then a run", test::RandomBytes(90000, 6)},
  };
  cases[1].input.insert(cases[1].input.end(), 10000, 0);
  for (const TCase& c : cases) {
    const auto run = [&](int threads, int stop_at) {
      TParcel parcel;
      parcel.CompressionThreads = threads;
      std::vector<int32_t> events;
      parcel.OnShowProgress = [&](int32_t& p) {
        events.push_back(p);
        if (static_cast<int>(events.size()) == stop_at) p = -1;
      };
      TMemoryStream source(c.input);
      TMemoryStream dest;
      int32_t checksum = 0;
      const int32_t written =
          parcel.ProcessStream(dest, source, static_cast<int32_t>(c.input.size()), 0, kMethodLZH,
                               checksum, TParcelProcessMode::Compress, false);
      return std::make_tuple(dest.Bytes(), checksum, written, events, source.Position());
    };
    const auto whole = run(1, 0);
    const auto fetches = static_cast<int>(std::get<3>(whole).size());
    ASSERT_GT(fetches, 10) << c.name;
    for (int stop_at = 0; stop_at <= fetches; ++stop_at) {  // 0: no stop
      const auto one = run(1, stop_at);
      for (int threads : {2, 3}) {
        SCOPED_TRACE(c.name + ", stop at fetch " + std::to_string(stop_at) + ", threads " +
                     std::to_string(threads));
        EXPECT_TRUE(run(threads, stop_at) == one);
      }
    }
  }
}

}  // namespace
}  // namespace bootleaf
