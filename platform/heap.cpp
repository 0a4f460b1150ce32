#include "platform/heap.h"

#include <atomic>
#include <cstdlib>

#include "platform/exceptions.h"

namespace bootleaf {
namespace {
// Process-wide, because components on several threads allocate at once. Relaxed order is
// enough: the counters order nothing else, they only have to add up.
std::atomic<std::size_t> g_in_use{0};
std::atomic<std::size_t> g_peak{0};

void RaisePeak(std::size_t in_use) {
  std::size_t peak = g_peak.load(std::memory_order_relaxed);
  while (in_use > peak && !g_peak.compare_exchange_weak(peak, in_use, std::memory_order_relaxed)) {
  }
}
}  // namespace

void* HeapAllocate(std::size_t bytes) {
  void* block = std::calloc(bytes == 0 ? 1 : bytes, 1);
  if (block == nullptr) throw EOutOfMemory();
  RaisePeak(g_in_use.fetch_add(bytes, std::memory_order_relaxed) + bytes);
  return block;
}

void HeapRelease(void* block, std::size_t bytes) noexcept {
  std::free(block);
  g_in_use.fetch_sub(bytes, std::memory_order_relaxed);
}

std::size_t HeapBytesInUse() { return g_in_use.load(std::memory_order_relaxed); }
std::size_t HeapPeakBytes() { return g_peak.load(std::memory_order_relaxed); }
void HeapResetPeak() {
  g_peak.store(g_in_use.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

}  // namespace bootleaf
