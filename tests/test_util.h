// Shared helpers of the engine tests: run one method over bytes, read corpus files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/parcel.h"

namespace bootleaf::test {

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(const std::string& s);
Bytes FromHex(const std::string& hex);  // "E6 80" or "e680"
std::string ToHex(const Bytes& bytes);  // "E6 80"

// The stored form of input under method (through ProcessStream, compressing). Uses parcel's
// Key, CompressionMargin and OnShowProgress when given; without one the output may grow.
Bytes Encode(uint8_t method, const Bytes& input, TParcel* parcel = nullptr);
// Expands stored data with method; checksum receives the output's byte sum.
Bytes Decode(uint8_t method, const Bytes& stored, int32_t expanded_size,
             int32_t* checksum = nullptr, TParcel* parcel = nullptr);

// A file of the shared corpus ("text.txt", "winexe.bin", "picture.bmp", "random.bin").
Bytes ReadCorpus(const std::string& name);
std::vector<std::string> CorpusNames();
Bytes ReadFileBytes(const std::string& host_path);

// A memory source that counts its reads: how often the frame fetched.
class TCountingStream : public TMemoryStream {
 public:
  using TMemoryStream::TMemoryStream;
  std::size_t Read(void* buffer, std::size_t count) override {
    ++reads;
    return TMemoryStream::Read(buffer, count);
  }
  int reads = 0;
};

// Deterministic pseudo-random bytes.
Bytes RandomBytes(std::size_t n, uint32_t seed);

uint32_t ByteSum(const Bytes& bytes);

}  // namespace bootleaf::test

namespace bootleaf::test {

// A fresh directory under the system's temporary directory, removed with its contents.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return path_; }  // host path, no trailing "/"
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFileBytes(const std::string& host_path, const Bytes& bytes);
bool FileExists(const std::string& host_path);

// Builds archives byte by byte for the reader tests.
class TArchiveBuilder {
 public:
  explicit TArchiveBuilder(const std::string& method_id = "LZH") : method_id_(method_id) {}
  struct Entry {
    std::string name;
    Bytes stored;
    int32_t expanded_size = 0;
    uint8_t method = 0;
    int32_t checksum = 0;
    int32_t lock_flag = 0;
    uint16_t time = 0;
    uint16_t date = (22 << 9) | (4 << 5) | 12;  // 12 April 2002
    uint16_t attributes = 0x20;
  };
  // A stored (method 0) entry of content, with its true checksum.
  TArchiveBuilder& Stored(const std::string& name, const Bytes& content);
  // An entry compressed with method through the engine, with its true checksum.
  TArchiveBuilder& Packed(const std::string& name, const Bytes& content, uint8_t method);
  TArchiveBuilder& Add(const Entry& entry);
  // total < 0: the sum of the expanded sizes.
  Bytes Build(int64_t total = -1) const;

  std::vector<Entry> entries;

 private:
  std::string method_id_;
};

}  // namespace bootleaf::test

namespace bootleaf::test {
// Sorted names in a host directory.
std::vector<std::string> ListDirectoryNames(const std::string& host_path);
}  // namespace bootleaf::test

inline bootleaf::test::Bytes operator+(bootleaf::test::Bytes a, const bootleaf::test::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
