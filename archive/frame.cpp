#include "archive/frame.h"

#include <algorithm>
#include <cstring>

#include "archive/build_profile.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// Built for speed on x86-64, the sum also has an AVX2 loop, taken where the processor has it.
#if defined(__SSE2__) && defined(__x86_64__) && defined(__GNUC__) && !BOOTLEAF_SIZE_PROFILE
#define BOOTLEAF_AVX2_SUM 1
#include <immintrin.h>
#endif

#include "archive/exceptions.h"

namespace bootleaf {

int16_t PercentOf(int32_t part, int32_t whole) {
  // Above 100000 the product part * 100 could leave 32 bits; divide first.
  const int32_t r =
      whole > 100000 ? part / (whole / 100) : static_cast<int32_t>((int64_t{part} * 100) / whole);
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(r)));
}

namespace {

#if defined(BOOTLEAF_AVX2_SUM)
// VPSADBW adds 32 bytes into four 64-bit lanes and reads unaligned memory directly: per 64
// bytes, half the instructions of the SSE2 loop.
[[gnu::target("avx2")]] uint32_t SumOfAvx2(const uint8_t* p, std::size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i a = zero;
  __m256i b = zero;
  for (; n >= 64; n -= 64, p += 64) {
    a = _mm256_add_epi64(
        a, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), zero));
    b = _mm256_add_epi64(
        b, _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), zero));
  }
  a = _mm256_add_epi64(a, b);
  const __m128i h = _mm_add_epi64(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
  uint32_t s = static_cast<uint32_t>(_mm_cvtsi128_si32(h)) +
               static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(h, h)));
  for (std::size_t i = 0; i < n; ++i) s += p[i];
  return s;
}
bool HasAvx2() {
  static const bool has = [] {
    __builtin_cpu_init();  // may run before the runtime's own initialisation
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return has;
}
#endif

uint32_t SumOf(const uint8_t* p, std::size_t n) {
  // Every output byte passes through here.
#if defined(BOOTLEAF_AVX2_SUM)
  if (n >= 256 && HasAvx2()) return SumOfAvx2(p, n);
#endif
  uint32_t s = 0;
#if defined(__SSE2__)
  // PSADBW against zero adds each 8 bytes into a 64-bit lane: two instructions per 16 bytes.
  const __m128i zero = _mm_setzero_si128();
  __m128i a = zero;
  __m128i b = zero;
  for (; n >= 32; n -= 32, p += 32) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    a = _mm_add_epi64(a, _mm_sad_epu8(x, zero));
    b = _mm_add_epi64(b, _mm_sad_epu8(y, zero));
  }
  a = _mm_add_epi64(a, b);
  s = static_cast<uint32_t>(_mm_cvtsi128_si32(a)) +
      static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(a, a)));
#else
  // 32 lanes of 16 bits vectorise without widening each byte to 32 bits; a lane takes one byte
  // per 32, and 256 rounds of 255 stay below 65,536.
  constexpr std::size_t kLanes = 32;
  while (n >= kLanes) {
    const std::size_t rounds = std::min<std::size_t>(n / kLanes, 256);
    uint16_t lanes[kLanes] = {};
    for (std::size_t r = 0; r < rounds; ++r, p += kLanes) {
      for (std::size_t k = 0; k < kLanes; ++k) lanes[k] = static_cast<uint16_t>(lanes[k] + p[k]);
    }
    for (const uint16_t lane : lanes) s += lane;
    n -= rounds * kLanes;
  }
#endif
  for (std::size_t i = 0; i < n; ++i) s += p[i];
  return s;
}

// XORs n bytes with the cycling key, key byte (start_index mod 4) first.
void XorKey(uint8_t* p, std::size_t n, const uint8_t (&key)[4], uint32_t start_index) {
  for (std::size_t i = 0; i < n; ++i) p[i] ^= key[(start_index + i) & 3];
}

// The key cycles every 4 bytes: the low bits of a 64-bit count place it.
uint32_t KeyIndex(int64_t count) { return static_cast<uint32_t>(count); }

// PercentOf for counts that may pass 32 bits: halving both first keeps the ratio, and counts
// within 32 bits (all of our own entries') go through unchanged.
int32_t FramePercent(int64_t part, int64_t whole) {
  while (whole > INT32_MAX) part >>= 1, whole >>= 1;
  return PercentOf(static_cast<int32_t>(part), static_cast<int32_t>(whole));
}

uint32_t KeyedSumOf(const uint8_t* p, std::size_t n, const uint8_t (&key)[4], uint32_t start) {
  uint32_t s = 0;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<uint8_t>(p[i] ^ key[(start + i) & 3]);
  return s;
}

}  // namespace

TFrame::TFrame(TStream& dest, TStream& source, const Setup& setup)
    : dest_(dest),
      source_(source),
      in_buffer_(kFrameBufferSize),
      out_buffer_(kFrameBufferSize),
      stored_bits_(8 * setup.source_size),
      input_remaining_(setup.source_size),
      allowance_left_(setup.output_allowance),
      limit_past_end_(setup.limit_past_end),
      key_on_input_(setup.key_on_input),
      key_on_output_(setup.key_on_output),
      progress_(setup.progress != nullptr && *setup.progress ? setup.progress : nullptr) {
  in_pos_ = in_end_ = in_buffer_.data();
  out_pos_ = out_mark_ = out_buffer_.data();
  out_limit_ = out_pos_ + std::clamp<int64_t>(allowance_left_, 0, kFrameBufferSize);
  const auto key = static_cast<uint32_t>(setup.key);
  for (int i = 0; i < 4; ++i) key_bytes_[i] = static_cast<uint8_t>(key >> (8 * i));
}

uint8_t TFrame::PastEnd() {
  // Counted here, where the fast paths end up once the buffer is drained, so the byte paths
  // stay a pointer compare.
  ++asked_past_end_;
  return 0;
}

void TFrame::ConsumedPastEnd() const {
  if (limit_past_end_ && !stop_requested_) throw EStoredDataEnded();
}

void TFrame::CheckFinished(int64_t consumed_bits, int64_t left_bits) {
  finished_past_end_bits_ = consumed_bits - stored_bits_;
  CheckConsumed(consumed_bits);
  if (limit_past_end_ && !stop_requested_ && stored_bits_ - consumed_bits > left_bits)
    throw EEntrySizeMismatch();
}

uint8_t TFrame::Refill() {
  end_of_input_ = true;
  if (input_remaining_ <= 0) return PastEnd();
  if (chunk_size_ > input_remaining_) chunk_size_ = static_cast<int32_t>(input_remaining_);

  // The chunk in the buffer has been delivered whole; bank its sum before it is replaced.
  const std::size_t last = static_cast<std::size_t>(in_end_ - in_buffer_.data());
  if (last > 0) {
    input_sum_done_ += key_on_input_ ? KeyedSumOf(in_buffer_.data(), last, key_bytes_,
                                                  KeyIndex(input_delivered_done_))
                                     : SumOf(in_buffer_.data(), last);
    input_delivered_done_ += static_cast<int64_t>(last);
  }
  in_pos_ = in_end_ = in_buffer_.data();

  std::size_t n = 0;
  const auto want = static_cast<std::size_t>(chunk_size_);
  while (n < want) {  // a pipe may deliver less than asked; a file never does
    const std::size_t got = source_.Read(in_buffer_.data() + n, want - n);
    if (got == 0) break;
    n += got;
  }
  input_remaining_ -= static_cast<int64_t>(n);
  if (n == 0) {
    // The source ends before the entry's stored data: damage, whatever the coder would make of
    // the missing part.
    if (input_remaining_ > 0) ConsumedPastEnd();
    return PastEnd();
  }

  if (key_on_input_) XorKey(in_buffer_.data(), n, key_bytes_, KeyIndex(input_delivered_done_));
  in_end_ = in_buffer_.data() + n;

  if (progress_ != nullptr) {
    input_fetched_ += static_cast<int64_t>(n);
    int32_t p = FramePercent(input_fetched_, input_fetched_ + input_remaining_);
    (*progress_)(p);
    if (p == -1) {  // stop asked: the bytes stay buffered, EndOfInput stays true
      stop_requested_ = true;
      return 0;
    }
  }
  end_of_input_ = false;
  return *in_pos_++;
}

void TFrame::MakeRoom() {
  allowance_left_ -= out_pos_ - out_mark_;
  out_mark_ = out_pos_;
  if (allowance_left_ <= 0) throw EUnableToCompress();
  if (out_pos_ == out_buffer_.data() + kFrameBufferSize) FlushOutput();
  const int64_t room = out_buffer_.data() + kFrameBufferSize - out_pos_;
  out_limit_ = out_pos_ + std::min(room, allowance_left_);
}

void TFrame::FlushOutput() {
  uint8_t* start = out_buffer_.data();
  const auto n = static_cast<std::size_t>(out_pos_ - start);
  if (key_on_output_) XorKey(start, n, key_bytes_, KeyIndex(output_flushed_));
  output_sum_done_ += SumOf(start, n);
  dest_.WriteBuffer(start, n);
  output_flushed_ += static_cast<int64_t>(n);
  allowance_left_ -= out_pos_ - out_mark_;
  out_pos_ = out_mark_ = start;
}

void TFrame::WriteOutputBytes(const uint8_t* bytes, std::size_t count) {
  while (count > 0) {
    if (out_pos_ == out_limit_) MakeRoom();
    // An empty buffer and more than a buffer's worth to come: copying a buffer's worth in and
    // flushing it when the byte after it comes writes those bytes as they are, so they go out
    // from where they are. (Not with a key, which is applied in the buffer, nor near the end of
    // the allowance, where MakeRoom may raise instead.)
    if (out_pos_ == out_buffer_.data() && count > kFrameBufferSize && !key_on_output_ &&
        allowance_left_ > kFrameBufferSize) {
      output_sum_done_ += SumOf(bytes, kFrameBufferSize);
      dest_.WriteBuffer(bytes, kFrameBufferSize);
      output_flushed_ += kFrameBufferSize;
      allowance_left_ -= kFrameBufferSize;
      out_limit_ = out_pos_ + std::min<int64_t>(kFrameBufferSize, allowance_left_);
      bytes += kFrameBufferSize;
      count -= kFrameBufferSize;
      continue;
    }
    const std::size_t n =
        std::min<std::size_t>(count, static_cast<std::size_t>(out_limit_ - out_pos_));
    std::memcpy(out_pos_, bytes, n);
    out_pos_ += n;
    bytes += n;
    count -= n;
  }
}

void TFrame::Finish() {
  if (out_pos_ != out_buffer_.data()) FlushOutput();
  out_limit_ = out_pos_ + std::clamp<int64_t>(allowance_left_, 0, kFrameBufferSize);
}

int32_t TFrame::InputChecksum() const {
  const auto n = static_cast<std::size_t>(in_pos_ - in_buffer_.data());
  const uint32_t partial =
      key_on_input_ ? KeyedSumOf(in_buffer_.data(), n, key_bytes_, KeyIndex(input_delivered_done_))
                    : SumOf(in_buffer_.data(), n);
  return static_cast<int32_t>(input_sum_done_ + partial);
}

int32_t TFrame::OutputChecksum() const {
  const uint8_t* start = out_buffer_.data();
  const auto n = static_cast<std::size_t>(out_pos_ - start);
  const uint32_t partial = key_on_output_
                               ? KeyedSumOf(start, n, key_bytes_, KeyIndex(output_flushed_))
                               : SumOf(start, n);
  return static_cast<int32_t>(output_sum_done_ + partial);
}

int64_t TFrame::OutputTotal() const { return output_flushed_ + (out_pos_ - out_buffer_.data()); }

}  // namespace bootleaf
