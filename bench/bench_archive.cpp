// Writing archives of many small files: a fresh archive, and an update that replaces every member
// of one, the work of `parcel a -r` run twice on a tree. An update looks each file's name up among
// the members, so its cost per file must not grow with the archive: the update rows should stay
// within 1.5 times the fresh ones of the same count. The files are on disk (the writer reads
// paths); the archives stay in memory.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "archive/parcel.h"

namespace bootleaf {
namespace {

// count files of 18 to 130 bytes of text, 500 to a directory, under a temporary directory that
// is removed at exit.
class TTree {
 public:
  explicit TTree(int count) {
    char pattern[] = "/tmp/bench-archive-XXXXXX";
    root_ = ::mkdtemp(pattern);
    for (int i = 0; i < count; ++i) {
      char dir[64], name[64];
      std::snprintf(dir, sizeof dir, "d%03d", i / 500);
      std::snprintf(name, sizeof name, "%s/file%05d.txt", dir, i);
      if (i % 500 == 0) ::mkdir((root_ + "/" + dir).c_str(), 0755);
      std::string text;
      for (int line = 0; line <= i % 7; ++line)
        text += "line " + std::to_string(i) + " of file " + std::to_string(i) + "\n";
      std::FILE* f = std::fopen((root_ + "/" + name).c_str(), "wb");
      std::fwrite(text.data(), 1, text.size(), f);
      std::fclose(f);
      std::string stored = name;
      for (char& c : stored)
        if (c == '/') c = '\\';
      items_.push_back({root_ + "/" + name, stored});
    }
  }
  ~TTree() { (void)std::system(("rm -rf '" + root_ + "'").c_str()); }
  const std::vector<TArchiveItem>& Items() const { return items_; }

 private:
  std::string root_;
  std::vector<TArchiveItem> items_;
};

const TTree& Tree(int count) {
  static std::map<int, TTree> trees;
  return trees.try_emplace(count, count).first->second;
}

std::vector<uint8_t> Write(const std::vector<TArchiveItem>& items, TStream* existing) {
  TParcel parcel;
  parcel.CompressionMargin = 1;  // as parcel a
  TArchiveChanges changes;
  changes.items = items;
  TMemoryStream out;
  parcel.UpdateArchive(out, existing, changes, kMethodLZH);
  return std::move(out.Bytes());
}

void BM_Fresh(benchmark::State& state) {
  const TTree& tree = Tree(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(Write(tree.Items(), nullptr));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_Update(benchmark::State& state) {
  const TTree& tree = Tree(static_cast<int>(state.range(0)));
  const std::vector<uint8_t> existing = Write(tree.Items(), nullptr);
  for (auto _ : state) {
    TBorrowedStream source(existing.data(), existing.size());
    benchmark::DoNotOptimize(Write(tree.Items(), &source));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Fresh)->Name("Archive/fresh")->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Update)
    ->Name("Archive/update-all")
    ->Arg(10000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bootleaf

BENCHMARK_MAIN();
