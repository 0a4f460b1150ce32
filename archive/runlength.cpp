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

void RunLengthDecode(TFrame& frame) {
  uint8_t previous = 0x00;
  for (;;) {
    const uint8_t b = frame.ReadInputByte();
    if (frame.EndOfInput()) return;
    if (b != RunMarker) {
      frame.WriteOutputByte(b);
    } else {
      // A marker at the very end reads its count as 0: one literal 0x94.
      const uint8_t n = frame.ReadInputByte();
      if (n == 0) {
        frame.WriteOutputByte(RunMarker);
      } else {
        for (int i = 1; i < n; ++i) frame.WriteOutputByte(previous);
      }
    }
    previous = b;
  }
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
