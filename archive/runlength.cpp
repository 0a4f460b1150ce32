// Method 1: run-length coding around the marker byte 0x94.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "archive/build_profile.h"
#include "archive/frame.h"

namespace bootleaf {
namespace {

constexpr uint8_t RunMarker = 0x94;
// Built for size (the installer stub), literals and runs go through the frame's byte calls.
constexpr bool kBufferCopies = !BOOTLEAF_SIZE_PROFILE;

void EmitRun(TFrame& frame, uint16_t count, uint8_t b) {
  if (count == 0 || count > 2) {
    frame.WriteOutputByte(RunMarker);
    frame.WriteOutputByte(static_cast<uint8_t>(count));
  } else if (count == 2) {
    frame.WriteOutputByte(b);
  }
}

// count copies of b, straight into the frame's output buffer; out of the literals' loop.
[[gnu::noinline]] void WriteRun(TFrame& frame, uint8_t b, int32_t count) {
  if (!kBufferCopies) {
    for (int32_t i = 0; i < count; ++i) frame.WriteOutputByte(b);
    return;
  }
  while (count > 0) {
    uint8_t* const at = frame.OutputCursor();
    const auto n = static_cast<int32_t>(std::min<std::ptrdiff_t>(frame.OutputLimit() - at, count));
    if (n == 0) {  // the buffer is full: the frame makes room as it takes the byte
      frame.WriteOutputByte(b);
      --count;
      continue;
    }
    std::memset(at, b, static_cast<std::size_t>(n));
    frame.SetOutputCursor(at + n);
    count -= n;
  }
}

}  // namespace

// Stops at the entry's size; a run that passes it is cut there. Every byte read is part of a
// code, so the data may neither end before the size (a marker at the very end has lost its
// count: the data were cut) nor go on after it.
void RunLengthDecode(TFrame& frame, int32_t expected_size) {
  uint8_t previous = 0x00;
  int32_t left = expected_size;
  while (left > 0) {
    // The literals up to the next marker go from buffer to buffer at once; the frame's own
    // calls take the rest (refills, flushes, and the bytes after a stop request).
    if (kBufferCopies && !frame.EndOfInput()) {
      const uint8_t* const in = frame.InputCursor();
      uint8_t* const out = frame.OutputCursor();
      const auto most = static_cast<std::size_t>(
          std::min({frame.InputEnd() - in, frame.OutputLimit() - out, std::ptrdiff_t{left}}));
      const void* const marker = std::memchr(in, RunMarker, most);
      const std::size_t k =
          marker == nullptr ? most
                            : static_cast<std::size_t>(static_cast<const uint8_t*>(marker) - in);
      if (k > 0) {
        std::memcpy(out, in, k);
        previous = in[k - 1];
        frame.SetInputCursor(in + k);
        frame.SetOutputCursor(out + k);
        left -= static_cast<int32_t>(k);
        if (left == 0) break;
      }
    }
    const uint8_t b = frame.ReadInputByte();
    if (frame.EndOfInput()) {
      frame.CheckConsumed(frame.BitsTaken());
      return;
    }
    if (b != RunMarker) {
      frame.WriteOutputByte(b);
      --left;
    } else {
      // Unchecked, a marker at the very end reads its count as 0: one literal 0x94.
      const uint8_t n = frame.ReadInputByte();
      if (frame.EndOfInput()) frame.CheckConsumed(frame.BitsTaken());
      if (n == 0) {
        frame.WriteOutputByte(RunMarker);
        --left;
      } else {
        const int32_t copies = n - 1 < left ? n - 1 : left;
        WriteRun(frame, previous, copies);
        left -= copies;
      }
    }
    previous = b;
  }
  frame.CheckFinished(frame.BitsTaken(), 0);
}

void RunLengthEncode(TFrame& frame) {
  uint8_t previous = 0x00;
  uint16_t run_count = 0;
  bool in_run = false;
  bool first_byte = true;
  for (;;) {
    const uint8_t a = frame.ReadInputByte();
    if (frame.EndOfInput()) {
      if (in_run) EmitRun(frame, run_count, previous);
      return;
    }
    if (in_run) {
      if (a == previous && run_count < 255) {
        ++run_count;
      } else {
        // The byte that ends a run is handled here once, not again as a fresh byte.
        EmitRun(frame, run_count, previous);
        previous = a;
        if (a == RunMarker)
          EmitRun(frame, 0, RunMarker);
        else
          frame.WriteOutputByte(a);
        in_run = false;
      }
    } else {
      if (a == RunMarker) {
        EmitRun(frame, 0, a);
      } else if (a == previous && !first_byte) {
        run_count = 2;
        in_run = true;
      } else {
        frame.WriteOutputByte(a);
      }
      previous = a;
    }
    first_byte = false;
  }
}

}  // namespace bootleaf
