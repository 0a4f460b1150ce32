// Not written yet: raises until the coder lands.
#include "archive/frame.h"
namespace bootleaf {
void CompressLZH(TFrame&) { throw Exception("method not built yet"); }
}  // namespace bootleaf
