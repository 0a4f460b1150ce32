// Throwaway speed probe for the LZH5 decoder; not part of the build.
//
//   g++ -std=c++20 -O2 -I. bench/lzh5_decode_probe.cpp build-lzh5d/libbootleaf_archive.a \
//       build-lzh5d/libbootleaf_platform.a -o /tmp/lzh5_decode_probe
//   /tmp/lzh5_decode_probe archive.lzh > out       # first -lh5- member to stdout
//   /tmp/lzh5_decode_probe -n 20 archive.lzh       # decode 20 times in memory, print MB/s
//
// Reads the first member of an LHA archive (header levels 0, 1 and 2) and runs its raw -lh5-
// stream through ProcessStream, as an archive entry would be.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archive/parcel.h"

using bootleaf::TMemoryStream;
using bootleaf::TParcel;
using bootleaf::TParcelProcessMode;

namespace {

uint32_t Le(const std::vector<uint8_t>& b, std::size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | b.at(at + i);
  return v;
}

struct Member {
  std::vector<uint8_t> stream;
  int32_t original_size = 0;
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
  m.stream.assign(a.begin() + static_cast<long>(data),
                  a.begin() + static_cast<long>(data + packed));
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
  std::ifstream in(argv[arg], std::ios::binary);
  const std::vector<uint8_t> archive((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
  const Member m = FirstMember(archive);
  TParcel parcel;
  int32_t checksum = 0;
  if (repeat == 0) {
    TMemoryStream source(m.stream);
    TMemoryStream dest;
    dest.Bytes().reserve(static_cast<std::size_t>(m.original_size));
    parcel.ProcessStream(dest, source, static_cast<int32_t>(m.stream.size()), m.original_size, 4,
                         checksum, TParcelProcessMode::Expand, false);
    std::fwrite(dest.Bytes().data(), 1, dest.Bytes().size(), stdout);
    return 0;
  }
  double best = 1e9;
  for (int i = 0; i < repeat; ++i) {
    TMemoryStream source(m.stream);
    TMemoryStream dest;
    dest.Bytes().reserve(static_cast<std::size_t>(m.original_size));
    const auto t0 = std::chrono::steady_clock::now();
    parcel.ProcessStream(dest, source, static_cast<int32_t>(m.stream.size()), m.original_size, 4,
                         checksum, TParcelProcessMode::Expand, false);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (s < best) best = s;
  }
  std::printf("%d bytes in %.3f ms: %.1f MB/s\n", m.original_size, best * 1e3,
              m.original_size / best / 1e6);
  return 0;
}
