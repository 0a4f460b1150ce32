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
// Key, CompressionMargin and OnShowProgress when given.
Bytes Encode(uint8_t method, const Bytes& input, TParcel* parcel = nullptr);
// Expands stored data with method; checksum receives the output's byte sum.
Bytes Decode(uint8_t method, const Bytes& stored, int32_t expanded_size,
             int32_t* checksum = nullptr, TParcel* parcel = nullptr);

// A file of the shared corpus ("text.txt", "winexe.bin", "picture.bmp", "random.bin").
Bytes ReadCorpus(const std::string& name);
std::vector<std::string> CorpusNames();
Bytes ReadFileBytes(const std::string& host_path);

// Deterministic pseudo-random bytes.
Bytes RandomBytes(std::size_t n, uint32_t seed);

uint32_t ByteSum(const Bytes& bytes);

}  // namespace bootleaf::test
