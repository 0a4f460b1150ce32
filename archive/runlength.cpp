// Method 1: run-length coding around the marker byte 0x94.
#include "archive/frame.h"

namespace bootleaf {
namespace {

constexpr uint8_t RunMarker = 0x94;

void EmitRun(TFrame& frame, uint16_t count, uint8_t b) {
  if (count == 0 || count > 2) {
    frame.WriteOutputByte(RunMarker);
    frame.WriteOutputByte(static_cast<uint8_t>(count));
  } else if (count == 2) {
    frame.WriteOutputByte(b);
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
    const uint8_t b = frame.ReadInputByte();
    if (frame.EndOfInput()) {
      frame.CheckConsumed(frame.BitsTaken(), 0);
      return;
    }
    if (b != RunMarker) {
      frame.WriteOutputByte(b);
      --left;
    } else {
      // Unchecked, a marker at the very end reads its count as 0: one literal 0x94.
      const uint8_t n = frame.ReadInputByte();
      frame.CheckConsumed(frame.BitsTaken(), 0);
      if (n == 0) {
        frame.WriteOutputByte(RunMarker);
        --left;
      } else {
        const int32_t copies = n - 1 < left ? n - 1 : left;
        for (int32_t i = 0; i < copies; ++i) frame.WriteOutputByte(previous);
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
