// Throwaway speed probe for the LZH5 decoder; not part of the build.
//
//   g++ -std=c++20 -O2 -I. bench/lzh5_decode_probe.cpp build-lzh5d/libbootleaf_archive.a
//       build-lzh5d/libbootleaf_platform.a -o /tmp/lzh5_decode_probe
//   /tmp/lzh5_decode_probe archive.lzh > out       # first -lh5- member to stdout
//   /tmp/lzh5_decode_probe -n 20 archive.lzh       # decode 20 times in memory, print MB/s
//
// Reads the first member of an LHA archive (header levels 0, 1 and 2) and runs its raw -lh5-
// stream through a TFrame set up as ProcessStream sets it up for an entry (no key, no progress
// handler), so that only the frame and the LZH5 coder are linked.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "archive/frame.h"

using bootleaf::TBorrowedStream;
using bootleaf::TFrame;

namespace {

uint32_t Le(const std::vector<uint8_t>& b, std::size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | b.at(at + i);
  return v;
}

struct Member {
  const uint8_t* stream = nullptr;
  std::size_t stream_size = 0;
  int32_t original_size = 0;
};

// Output straight to stdout, chunk by chunk, as an expansion writes its file.
class TStdoutStream : public bootleaf::TStream {
 public:
  std::size_t Read(void*, std::size_t) override { return 0; }
  std::size_t Write(const void* buffer, std::size_t count) override {
    return std::fwrite(buffer, 1, count, stdout);
  }
  int64_t Seek(int64_t, bootleaf::TSeekOrigin) override { return 0; }
  void SetSize(int64_t) override {}
  std::string Name() const override { return "<stdout>"; }
};

// Output into memory that is reused between runs, so page faults stay out of the timing.
class TFixedStream : public bootleaf::TStream {
 public:
  explicit TFixedStream(std::size_t capacity) : bytes_(capacity) {}
  void Rewind() { size_ = 0; }
  std::size_t Read(void*, std::size_t) override { return 0; }
  std::size_t Write(const void* buffer, std::size_t count) override {
    if (count > bytes_.size() - size_) count = bytes_.size() - size_;
    std::memcpy(bytes_.data() + size_, buffer, count);
    size_ += count;
    return count;
  }
  int64_t Seek(int64_t, bootleaf::TSeekOrigin) override { return static_cast<int64_t>(size_); }
  void SetSize(int64_t) override {}
  std::string Name() const override { return "<fixed>"; }

 private:
  std::vector<uint8_t> bytes_;
  std::size_t size_ = 0;
};

Member FirstMember(const std::vector<uint8_t>& a) {
  const int level = a.at(20);
  std::size_t data = 0;
  uint32_t packed = Le(a, 7, 4);
  if (level == 0 || level == 1) {
    data = 2 + a.at(0);
    if (level == 1) {
      std::size_t next = Le(a, data - 2, 2);
      while (next != 0) {
        packed -= static_cast<uint32_t>(next);
        data += next;
        next = Le(a, data - 2, 2);
      }
    }
  } else {
    data = Le(a, 0, 2);
  }
  if (std::memcmp(&a.at(2), "-lh5-", 5) != 0) throw std::runtime_error("not -lh5-");
  Member m;
  if (data + packed > a.size()) throw std::runtime_error("short archive");
  m.stream = a.data() + data;
  m.stream_size = packed;
  m.original_size = static_cast<int32_t>(Le(a, 11, 4));
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  int repeat = 0;
  int arg = 1;
  if (argc > 2 && std::string(argv[1]) == "-n") {
    repeat = std::stoi(argv[2]);
    arg = 3;
  }
  if (arg >= argc) return 2;
  std::FILE* f = std::fopen(argv[arg], "rb");
  if (f == nullptr) return 2;
  std::fseek(f, 0, SEEK_END);
  std::vector<uint8_t> archive(static_cast<std::size_t>(std::ftell(f)));
  std::fseek(f, 0, SEEK_SET);
  if (std::fread(archive.data(), 1, archive.size(), f) != archive.size()) return 2;
  std::fclose(f);
  const Member m = FirstMember(archive);
  auto expand = [&m](bootleaf::TStream& dest) {
    TBorrowedStream source(m.stream, m.stream_size);
    TFrame::Setup setup;
    setup.source_size = static_cast<int32_t>(m.stream_size);
    setup.output_allowance = INT32_MAX;
    TFrame frame(dest, source, setup);
    bootleaf::ExpandLZH5(frame, m.original_size);
    frame.Finish();
    return frame.OutputChecksum();
  };
  if (repeat == 0) {
    TStdoutStream dest;
    expand(dest);
    std::fflush(stdout);
    return 0;
  }
  double best = 1e9;
  TFixedStream dest(static_cast<std::size_t>(m.original_size) + 256);
  for (int i = 0; i < repeat; ++i) {
    dest.Rewind();
    const auto t0 = std::chrono::steady_clock::now();
    expand(dest);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  std::printf("%d bytes in %.3f ms: %.1f MB/s\n", m.original_size, best * 1e3,
              m.original_size / best / 1e6);
  return 0;
}
