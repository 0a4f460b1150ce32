// Throughput, ratio and working memory of every method on every corpus file, in memory (no file
// system, no process start): the engine's own speed, with the encoders on one thread and on as
// many as the tools take by default (/j1, /jN), beside libdeflate at level 6 on the same bytes,
// in the same process. bench/compare runs the peers as programs. With BOOTLEAF_BENCH_BIG naming a
// file (bench/compare builds 256 MB of /usr/lib files), the encoders and decoders run on it too, as
// "big"; "heap" is each row's peak working heap.
#include <benchmark/benchmark.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "archive/parcel.h"
#include "archive/threaded_compress.h"
#include "platform/heap.h"

namespace bootleaf {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes& Corpus(const std::string& name) {
  static std::map<std::string, Bytes> cache;
  auto it = cache.find(name);
  if (it == cache.end()) {
    const std::string path = name == "big" ? std::string(std::getenv("BOOTLEAF_BENCH_BIG"))
                                           : std::string(BOOTLEAF_CORPUS_DIR) + "/" + name;
    std::ifstream in(path, std::ios::binary);
    it = cache.emplace(name, Bytes(std::istreambuf_iterator<char>(in), {})).first;
  }
  return it->second;
}

// The parcel and the output buffer are made anew on every call, so a timed pass pays for setting
// them up as well as for coding.
Bytes Encode(uint8_t method, const Bytes& input, int threads = 1) {
  TParcel parcel;
  parcel.CompressionThreads = threads;
  parcel.CompressionMargin = kUnlimitedCompressionMargin;  // measure the coder, never fall back
  TBorrowedStream source(input.data(), input.size());
  TMemoryStream dest;
  // Room for one and a half times the input, 1,500,000 bytes for 1,000,000, so that regrowing the
  // buffer stays out of the timing unless the output exceeds that.
  dest.Bytes().reserve(input.size() + input.size() / 2);
  int32_t checksum = 0;
  parcel.ProcessStream(dest, source, static_cast<int32_t>(input.size()), 0, method, checksum,
                       TParcelProcessMode::Compress, false);
  // Bytes() gives a reference, so without the move the whole result would be copied inside the
  // timed loop.
  return std::move(dest.Bytes());
}

// The decoder's output goes nowhere: only the engine is timed.
class TSink : public TStream {
 public:
  std::size_t Read(void*, std::size_t) override { return 0; }
  // Claims every byte as written, so a caller that checks the count sees no short write.
  std::size_t Write(const void*, std::size_t n) override { return n; }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
  void SetSize(int64_t) override {}
  std::string Name() const override { return "<sink>"; }
};

// The corpus file is fetched before the heap baseline is taken, so loading it counts neither as
// time nor as working memory.
void BM_Encode(benchmark::State& state, uint8_t method, std::string file, int threads) {
  const Bytes& input = Corpus(file);
  std::size_t stored = 0;
  HeapResetPeak();
  const std::size_t base = HeapBytesInUse();
  for (auto _ : state) stored = Encode(method, input, threads).size();
  // Throughput counts uncompressed bytes here and in the decoders, so the speeds of both
  // directions and of all methods compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  // Stored size as a share of the input: 250,000 bytes from 1,000,000 give 25, and lower is
  // better.
  state.counters["ratio%"] =
      100.0 * static_cast<double>(stored) / static_cast<double>(input.size());
  state.counters["stored"] = static_cast<double>(stored);
  state.counters["heap"] = static_cast<double>(HeapPeakBytes() - base);
}

// The input is encoded once, on one thread, before the loop; only expansion is timed.
void BM_Decode(benchmark::State& state, uint8_t method, std::string file) {
  const Bytes& input = Corpus(file);
  const Bytes stored = Encode(method, input);
  HeapResetPeak();
  const std::size_t base = HeapBytesInUse();
  for (auto _ : state) {
    // Expanding consumes the source, so each pass needs a new one that starts at the first stored
    // byte.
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
  // TSink keeps nothing, so this figure holds no output buffer, whereas the one in BM_Encode is
  // taken with the output held in memory.
  state.counters["heap"] = static_cast<double>(HeapPeakBytes() - base);
}

// libdeflate, level 6 (gzip's default), raw DEFLATE on the same bytes.
Bytes DeflateLevel6(const Bytes& input) {
  libdeflate_compressor* c = libdeflate_alloc_compressor(6);
  // Sized for the worst case, so the compressor cannot run out of room; the resize then cuts the
  // buffer to the length actually written.
  Bytes out(libdeflate_deflate_compress_bound(c, input.size()));
  out.resize(libdeflate_deflate_compress(c, input.data(), input.size(), out.data(), out.size()));
  libdeflate_free_compressor(c);
  return out;
}

void BM_DeflateEncode(benchmark::State& state, std::string file) {
  const Bytes& input = Corpus(file);
  std::size_t stored = 0;
  for (auto _ : state) stored = DeflateLevel6(input).size();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
  state.counters["ratio%"] =
      100.0 * static_cast<double>(stored) / static_cast<double>(input.size());
  state.counters["stored"] = static_cast<double>(stored);
}

void BM_DeflateDecode(benchmark::State& state, std::string file) {
  const Bytes& input = Corpus(file);
  const Bytes stored = DeflateLevel6(input);
  // Decompressor and output buffer are shared by all passes, so their allocation is not timed,
  // unlike the parcel in BM_Decode.
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  // Raw DEFLATE does not record the expanded length, so it is taken from the original input.
  Bytes out(input.size());
  for (auto _ : state) {
    std::size_t got = 0;
    const auto result = libdeflate_deflate_decompress(d, stored.data(), stored.size(), out.data(),
                                                      out.size(), &got);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(got);
  }
  libdeflate_free_decompressor(d);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size()));
}

const int registered = [] {
  const std::pair<uint8_t, const char*> methods[] = {
      {kMethodRunLength, "RLE"}, {kMethodLZH, "LZH"}, {kMethodLZH5, "LH5"}};
  std::vector<const char*> files = {"text.txt", "winexe.bin", "picture.bmp", "random.bin"};
  if (std::getenv("BOOTLEAF_BENCH_BIG") != nullptr) files.push_back("big");
  for (const auto& [method, id] : methods) {
    for (const char* file : files) {
      // The tools' default: the CPUs this process may use, up to where more stop helping.
      const int all = DefaultCompressionThreads();
      std::vector<int> counts = {1};
      if (all > 1 && method != kMethodRunLength) counts.push_back(all);  // RLE finds no matches
      for (int threads : counts) {
        benchmark::RegisterBenchmark(
            (std::string("Encode/") + id + "/" + file + "/j" + std::to_string(threads)).c_str(),
            BM_Encode, method, file, threads)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.5)
            ->UseRealTime();
      }
      benchmark::RegisterBenchmark((std::string("Decode/") + id + "/" + file).c_str(), BM_Decode,
                                   method, file)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(0.5);
    }
  }
  for (const char* file : files) {
    benchmark::RegisterBenchmark((std::string("Encode/deflate-6 libdeflate/") + file).c_str(),
                                 BM_DeflateEncode, file)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
    benchmark::RegisterBenchmark((std::string("Decode/deflate-6 libdeflate/") + file).c_str(),
                                 BM_DeflateDecode, file)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(0.5);
  }
  return 0;
}();

}  // namespace
}  // namespace bootleaf

BENCHMARK_MAIN();
