// Not written yet: raises until the coder lands.
#include "archive/frame.h"
namespace bootleaf {
void ExpandLZH5(TFrame&, int32_t) { throw Exception("method not built yet"); }
}  // namespace bootleaf
