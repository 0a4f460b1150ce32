#include "tests/test_util.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace bootleaf::test {

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes FromHex(const std::string& hex) {
  Bytes out;
  int nibble = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

std::string ToHex(const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) s += ' ';
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

Bytes Encode(uint8_t method, const Bytes& input, TParcel* parcel) {
  TParcel local;
  TParcel& p = parcel ? *parcel : local;
  TMemoryStream source(input);
  TMemoryStream dest;
  int32_t checksum = 0;
  p.ProcessStream(dest, source, static_cast<int32_t>(input.size()), 0, method, checksum,
                  TParcelProcessMode::Compress, false);
  return dest.Bytes();
}

Bytes Decode(uint8_t method, const Bytes& stored, int32_t expanded_size, int32_t* checksum,
             TParcel* parcel) {
  TParcel local;
  TParcel& p = parcel ? *parcel : local;
  TMemoryStream source(stored);
  TMemoryStream dest;
  int32_t sum = 0;
  p.ProcessStream(dest, source, static_cast<int32_t>(stored.size()), expanded_size, method, sum,
                  TParcelProcessMode::Expand, false);
  if (checksum) *checksum = sum;
  return dest.Bytes();
}

Bytes ReadFileBytes(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + host_path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes ReadCorpus(const std::string& name) {
  return ReadFileBytes(std::string(BOOTLEAF_CORPUS_DIR) + "/" + name);
}

std::vector<std::string> CorpusNames() {
  return {"text.txt", "winexe.bin", "picture.bmp", "random.bin"};
}

Bytes RandomBytes(std::size_t n, uint32_t seed) {
  Bytes out(n);
  uint32_t x = seed ? seed : 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

uint32_t ByteSum(const Bytes& bytes) {
  uint32_t s = 0;
  for (uint8_t b : bytes) s += b;
  return s;
}

}  // namespace bootleaf::test
