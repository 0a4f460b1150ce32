// Throughput, ratio and working memory of every method on every corpus file, in memory (no file
// system, no process start): the engine's own speed. bench/compare runs the peers.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "archive/parcel.h"
#include "platform/heap.h"

namespace bootleaf {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes& Corpus(const std::string& name) {
  static std::map<std::string, Bytes> cache;
  auto it = cache.find(name);
  if (it == cache.end()) {
    std::ifstream in(std::string(BOOTLEAF_CORPUS_DIR) + "/" + name, std::ios::binary);
    it = cache.emplace(name, Bytes(std::istreambuf_iterator<char>(in), {})).first;
  }
  return it->second;
}

Bytes Encode(uint8_t method, const Bytes& input) {
  TParcel parcel;
  parcel.CompressionMargin = -(1 << 30);  // measure the coder, never fall back
  TBorrowedStream source(input.data(), input.size());
  TMemoryStream dest;
  dest.Bytes().reserve(input.size() + input.size() / 2);
  int32_t checksum = 0;
  parcel.ProcessStream(dest, source, static_cast<int32_t>(input.size()), 0, method, checksum,
                       TParcelProcessMode::Compress, false);
  return std::move(dest.Bytes());
}

// The decoder's output goes nowhere: only the engine is timed.
class TSink : public TStream {
 public:
  std::size_t Read(void*, std::size_t) override { return 0; }
  std::size_t Write(const void*, std::size_t n) override { return n; }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
  void SetSize(int64_t) override {}
  std::string Name() const override { return "<sink>"; }
};

void BM_Encode(benchmark::State& state, uint8_t method, std::string file) {
  const Bytes& input = Corpus(file);
  std::size_t stored = 0;
  HeapResetPeak();
  const std::size_t base = HeapBytesInUse();
  for (auto _ : state) stored = Encode(method, input).size();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  state.counters["ratio%"] = 100.0 * static_cast<double>(stored) / static_cast<double>(input.size());
  state.counters["stored"] = static_cast<double>(stored);
  state.counters["heap"] = static_cast<double>(HeapPeakBytes() - base);
}

void BM_Decode(benchmark::State& state, uint8_t method, std::string file) {
  const Bytes& input = Corpus(file);
  const Bytes stored = Encode(method, input);
  HeapResetPeak();
  const std::size_t base = HeapBytesInUse();
  for (auto _ : state) {
    TBorrowedStream source(stored.data(), stored.size());
    TSink sink;
    TParcel parcel;
    int32_t checksum = 0;
    parcel.ProcessStream(sink, source, static_cast<int32_t>(stored.size()),
                         static_cast<int32_t>(input.size()), method, checksum,
                         TParcelProcessMode::Expand, false);
    benchmark::DoNotOptimize(checksum);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  state.counters["heap"] = static_cast<double>(HeapPeakBytes() - base);
}

const int registered = [] {
  const std::pair<uint8_t, const char*> methods[] = {
      {kMethodRunLength, "RLE"}, {kMethodLZH, "LZH"}, {kMethodLZH5, "LH5"}};
  const char* files[] = {"text.txt", "winexe.bin", "picture.bmp", "random.bin"};
  for (const auto& [method, id] : methods) {
    for (const char* file : files) {
      benchmark::RegisterBenchmark((std::string("Encode/") + id + "/" + file).c_str(), BM_Encode,
                                   method, file)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.5);
      benchmark::RegisterBenchmark((std::string("Decode/") + id + "/" + file).c_str(), BM_Decode,
                                   method, file)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.5);
    }
  }
  return 0;
}();

}  // namespace
}  // namespace bootleaf

BENCHMARK_MAIN();
