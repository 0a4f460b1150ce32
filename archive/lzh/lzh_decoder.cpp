// Not written yet: raises until the coder lands.
#include "archive/frame.h"
namespace bootleaf {
void ExpandLZH(TFrame&, int32_t) { throw Exception("method not built yet"); }
}  // namespace bootleaf
