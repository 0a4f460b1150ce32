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
// How far an expanding coder may consume beyond the end of its entry's stored data, and how
// much of it may be left unconsumed when the entry is complete, before the entry counts as
// damaged. Measured as bits consumed, not bytes fetched or written: a coder may fetch ahead,
// and a block of one-code trees makes up to 16 MB from no bits at all. Our encoders' streams
// and the -lh5- members of other archivers' archives (LHA 2.13 to 2.55, LHa for UNIX, the
// Amiga, OS/2, OS-9 and Windows archivers) all end within their last byte: they consume no bit
// past it and leave at most 7 bits of padding. A bit consumed past the end is one no encoder
// wrote; a whole byte left over holds codes the size does not need.
inline constexpr int64_t kMaxBitsPastStoredEnd = 0;
inline constexpr int64_t kMaxBitsLeftAtStoredEnd = 7;

// part * 100 / whole in the frame's 16-bit arithmetic; whole > 0.
int16_t PercentOf(int32_t part, int32_t whole);

class TFrame {
 public:
  struct Setup {
    TParcelProcessMode direction = TParcelProcessMode::Expand;
    int64_t source_size = 0;       // bytes that may be fetched from the source
    int32_t key = 0;               // Key of the component
    bool key_on_input = false;     // expanding a keyed entry: fetched bytes lose the key
    bool key_on_output = false;    // compressing with a key: stored bytes get the key
    int64_t output_allowance = 0;  // bytes that may be written
    // Expanding an entry: a source shorter than source_size, a coder that consumes bits past
    // the end of the stored data (EStoredDataEnded), and one that finishes with more than its
    // padding unused (EEntrySizeMismatch), are damage. Off, a coder may decode zero bits up to
    // any size.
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
  int32_t OutputCount() const { return static_cast<int32_t>(OutputTotal()); }
  // The same in 64 bits: LHA members may make 2 GiB and more.
  int64_t OutputTotal() const;
  // Bytes WriteOutputByte may still store before it raises EUnableToCompress.
  int64_t OutputAllowanceLeft() const { return allowance_left_ - (out_pos_ - out_mark_); }
  // Bytes asked for after the stored data were used up (each answered 0 with EndOfInput).
  int32_t BytesAskedPastEnd() const { return asked_past_end_; }
  // The progress handler asked to stop: the end of the data is then no sign of damage.
  bool StopRequested() const { return stop_requested_; }

  // Bits delivered so far, as if the input cursor stood at `cursor` (in the current buffer),
  // counting the zero bytes answered past the end. A coder's consumed bits are these, plus any
  // zero bits it made up itself, minus the bits it holds unconsumed.
  int64_t BitsTaken(const uint8_t* cursor) const {
    return 8 * (input_delivered_done_ + (cursor - in_buffer_.data()) + asked_past_end_);
  }
  int64_t BitsTaken() const { return BitsTaken(in_pos_); }
  // With the end checked (limit_past_end) and no stop asked: consuming more than
  // kMaxBitsPastStoredEnd beyond the end of the stored data raises EStoredDataEnded.
  void CheckConsumed(int64_t consumed_bits) const {
    if (consumed_bits - stored_bits_ > kMaxBitsPastStoredEnd) ConsumedPastEnd();
  }
  // The coder has made the whole entry: as CheckConsumed, and leaving more than left_bits of the
  // stored data unconsumed raises EEntrySizeMismatch (the data would make more than the size).
  // A coder of whole bytes leaves none.
  void CheckFinished(int64_t consumed_bits, int64_t left_bits = kMaxBitsLeftAtStoredEnd);
  // The bits consumed as the coder finished, less the stored data's; 0 before.
  int64_t ConsumedPastEndAtFinish() const { return finished_past_end_bits_; }

 private:
  uint8_t Refill();
  uint8_t PastEnd();
  void ConsumedPastEnd() const;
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

  int64_t stored_bits_;  // 8 * source_size
  // The counts are 64-bit for LHA members of 2 GiB and more; our own entries stay below.
  int64_t input_remaining_;
  int32_t chunk_size_ = kFrameBufferSize;
  int64_t input_fetched_ = 0;
  uint32_t input_sum_done_ = 0;  // sums of fully delivered chunks
  int64_t input_delivered_done_ = 0;
  uint32_t output_sum_done_ = 0;  // sums of flushed buffers
  int64_t output_flushed_ = 0;
  int64_t allowance_left_;
  bool end_of_input_ = false;
  bool limit_past_end_;  // expanding: the end of the stored data is checked
  bool stop_requested_ = false;
  int32_t asked_past_end_ = 0;
  int64_t finished_past_end_bits_ = 0;
  bool key_on_input_;
  bool key_on_output_;
  uint8_t key_bytes_[4];
  const TShowProgressEvent* progress_;
};

// The method coders, each in its own file. They use only the frame's byte operations.
void RunLengthDecode(TFrame& frame, int32_t expected_size);
void RunLengthEncode(TFrame& frame);
void ExpandLZH(TFrame& frame, int32_t expected_size);
void CompressLZH(TFrame& frame);
void ExpandLZH5(TFrame& frame, int32_t expected_size);
void CompressLZH5(TFrame& frame);

}  // namespace bootleaf
