// The stream frame: the byte machinery every method coder runs on. It owns the two 8192-byte
// buffers, the byte counts, the checksums, the key and the progress event; coders see only
// ReadInputByte, WriteOutputByte and EndOfInput (plus flat views of the buffers for fast paths).
//
// The fast paths are a pointer compare and a load or store; refills and flushes are out of line.
// Checksums and the key are applied per buffer at refill and flush time, which gives the same
// sums and bytes as doing it per byte.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/events.h"
#include "platform/heap.h"

namespace bootleaf {

inline constexpr int32_t kFrameBufferSize = 8192;
// How many bytes past the end of its stored data an expanding coder may ask for before the
// entry counts as damaged (EStoredDataEnded). A well-formed stream needs only its coder's
// look-ahead. Measured over the corpus and assorted inputs of every method (frame_test), each
// asked for 1 byte past the end; a tight -lh5- stream from another encoder may need 2 (the
// decoder holds 16 bits). The margin leaves room for wider bit buffers; a cut stream stops
// after this many zero bytes instead of decoding zero bits up to its claimed size.
inline constexpr int32_t kMaxInputPastEnd = 64;
// A coder may also stop asking once it has seen the end and go on with zero bits of its own
// (the LZH5 decoder does). So the output made after the end is bounded too: what the coder
// still held (its window: at most 3838 bytes on the same streams, LZH5; LZH 39) plus what
// its look-ahead bits can encode, with a wide margin for larger windows. Checked when an output
// buffer fills, so a stream stops within 8192 bytes past the bound.
inline constexpr int32_t kMaxOutputPastEnd = 1 << 18;

// part * 100 / whole in the frame's 16-bit arithmetic; whole > 0.
int16_t PercentOf(int32_t part, int32_t whole);

class TFrame {
 public:
  struct Setup {
    TParcelProcessMode direction = TParcelProcessMode::Expand;
    int32_t source_size = 0;       // bytes that may be fetched from the source
    int32_t key = 0;               // Key of the component
    bool key_on_input = false;     // expanding a keyed entry: fetched bytes lose the key
    bool key_on_output = false;    // compressing with a key: stored bytes get the key
    int32_t output_allowance = 0;  // bytes that may be written
    // Expanding an entry: asking far past the end of the stored data, or writing far beyond
    // it, is damage (EStoredDataEnded). Off, a coder may decode zero bits up to any size.
    bool limit_past_end = false;
    const TShowProgressEvent* progress = nullptr;  // called on every refill when assigned
  };

  TFrame(TStream& dest, TStream& source, const Setup& setup);
  TFrame(const TFrame&) = delete;
  TFrame& operator=(const TFrame&) = delete;

  // The next input byte; 0 with EndOfInput() true once nothing is left or a stop was asked.
  uint8_t ReadInputByte() {
    if (in_pos_ != in_end_) return *in_pos_++;
    return Refill();
  }
  // True after a ReadInputByte that found no more data; false again only after a refill.
  bool EndOfInput() const { return end_of_input_; }
  // True once the progress handler has asked to stop (set the percentage to -1).
  bool StopRequested() const { return stop_requested_; }

  void WriteOutputByte(uint8_t b) {
    if (out_pos_ == out_limit_) MakeRoom();
    *out_pos_++ = b;
  }
  void WriteOutputBytes(const uint8_t* bytes, std::size_t count);

  // Fast-path views. Bytes in [InputCursor, InputEnd) are fetched and may be taken directly
  // (SetInputCursor moves past them); no refill happens through these. Likewise bytes may be
  // stored in [OutputCursor, OutputLimit), then published with SetOutputCursor; at the limit,
  // WriteOutputByte makes room (flush, or EUnableToCompress when the allowance is used up).
  const uint8_t* InputCursor() const { return in_pos_; }
  const uint8_t* InputEnd() const { return in_end_; }
  void SetInputCursor(const uint8_t* p) { in_pos_ = p; }
  uint8_t* OutputCursor() { return out_pos_; }
  uint8_t* OutputLimit() { return out_limit_; }
  void SetOutputCursor(uint8_t* p) { out_pos_ = p; }

  // Writes the last partial output buffer.
  void Finish();

  // Sum of the bytes delivered by ReadInputByte, as fetched (before the key is removed).
  int32_t InputChecksum() const;
  // Sum of the bytes stored by WriteOutputByte, after the key is applied.
  int32_t OutputChecksum() const;
  int32_t OutputCount() const;
  // Bytes asked for after the stored data were used up (each answered 0 with EndOfInput).
  int32_t BytesAskedPastEnd() const { return asked_past_end_; }
  // Bytes written since the input first reported its end (or a stop); 0 before.
  int32_t OutputPastEnd() const {
    return ended_at_output_ < 0 ? 0 : OutputCount() - ended_at_output_;
  }

 private:
  uint8_t Refill();
  uint8_t PastEnd();
  void MakeRoom();
  void FlushOutput();

  TStream& dest_;
  TStream& source_;
  THeapArray<uint8_t> in_buffer_;
  THeapArray<uint8_t> out_buffer_;
  const uint8_t* in_pos_;
  const uint8_t* in_end_;
  uint8_t* out_pos_;
  uint8_t* out_limit_;
  uint8_t* out_mark_;  // allowance is counted up to here

  int32_t input_remaining_;
  int32_t chunk_size_ = kFrameBufferSize;
  int32_t input_fetched_ = 0;
  uint32_t input_sum_done_ = 0;  // sums of fully delivered chunks
  uint32_t input_delivered_done_ = 0;
  uint32_t output_sum_done_ = 0;  // sums of flushed buffers
  int32_t output_flushed_ = 0;
  int64_t allowance_left_;
  bool end_of_input_ = false;
  bool stop_requested_ = false;
  bool limit_past_end_;  // expanding: asking far past the end is damage
  int32_t asked_past_end_ = 0;
  int32_t ended_at_output_ = -1;  // OutputCount when the input first ended
  bool key_on_input_;
  bool key_on_output_;
  uint8_t key_bytes_[4];
  const TShowProgressEvent* progress_;
};

// The method coders, each in its own file. They use only the frame's byte operations.
void RunLengthDecode(TFrame& frame);
void RunLengthEncode(TFrame& frame);
void ExpandLZH(TFrame& frame, int32_t expected_size);
void CompressLZH(TFrame& frame);
void ExpandLZH5(TFrame& frame, int32_t expected_size);
void CompressLZH5(TFrame& frame);

}  // namespace bootleaf
