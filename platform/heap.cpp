#include "platform/heap.h"

#include <cstdlib>

#include "platform/exceptions.h"

namespace bootleaf {
namespace {
std::size_t g_in_use = 0;
std::size_t g_peak = 0;
}  // namespace

void* HeapAllocate(std::size_t bytes) {
  void* block = std::calloc(bytes == 0 ? 1 : bytes, 1);
  if (block == nullptr) throw EOutOfMemory();
  g_in_use += bytes;
  if (g_in_use > g_peak) g_peak = g_in_use;
  return block;
}

void HeapRelease(void* block, std::size_t bytes) noexcept {
  std::free(block);
  g_in_use -= bytes;
}

std::size_t HeapBytesInUse() { return g_in_use; }
std::size_t HeapPeakBytes() { return g_peak; }
void HeapResetPeak() { g_peak = g_in_use; }

}  // namespace bootleaf
