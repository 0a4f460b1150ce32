// One constant table from method number to what runs it, as a codec descriptor per method:
// the component's expansion, its stream processing and the writer all look a method up here.
#pragma once

#include <cstdint>

namespace bootleaf {

class TFrame;

// Who codes a method's stored data.
enum class TMethodRunner : uint8_t {
  None,    // a number the engine does not know: nothing is run
  Stored,  // the data are the file's bytes (method 0)
  Frame,   // the frame runs the coder pair of the entry
  Custom,  // the application's OnExpand and OnCompress handlers (method 3)
};

struct TMethodCoders {
  TMethodRunner runner = TMethodRunner::None;
  void (*expand)(TFrame& frame, int32_t expected_size) = nullptr;
  void (*compress)(TFrame& frame) = nullptr;
  bool threads = false;  // its matches may be found ahead on threads (archive/threaded_compress.h)
};

// What runs method; the None entry for a number the table does not hold.
const TMethodCoders& MethodCoders(uint8_t method);

}  // namespace bootleaf
