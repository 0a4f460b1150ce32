// Not written yet: raises until the coder lands.
#include "archive/frame.h"
namespace bootleaf {
void CompressLZH5(TFrame&) { throw Exception("method not built yet"); }
}  // namespace bootleaf
