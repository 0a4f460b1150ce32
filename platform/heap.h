// Heap blocks for buffers and method tables. All engine allocations go through here so that
// a failure becomes EOutOfMemory and so that the working memory of a coder can be measured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bootleaf {

// Returns zero-filled storage; raises EOutOfMemory on failure.
void* HeapAllocate(std::size_t bytes);
void HeapRelease(void* block, std::size_t bytes) noexcept;

// Bytes currently held through HeapAllocate, and the highest value since the last reset, over
// the whole process (all threads). Meant for tests and benchmarks; safe to call from any thread.
std::size_t HeapBytesInUse();
std::size_t HeapPeakBytes();
void HeapResetPeak();

// An owned array of trivially copyable T on the heap. Moves, never copies.
template <class T>
class THeapArray {
 public:
  THeapArray() = default;
  explicit THeapArray(std::size_t count) { Allocate(count); }
  THeapArray(const THeapArray&) = delete;
  THeapArray& operator=(const THeapArray&) = delete;
  THeapArray(THeapArray&& other) noexcept : data_(other.data_), count_(other.count_) {
    other.data_ = nullptr;
    other.count_ = 0;
  }
  THeapArray& operator=(THeapArray&& other) noexcept {
    if (this != &other) {
      Release();
      data_ = other.data_;
      count_ = other.count_;
      other.data_ = nullptr;
      other.count_ = 0;
    }
    return *this;
  }
  ~THeapArray() { Release(); }

  void Allocate(std::size_t count) {
    Release();
    data_ = static_cast<T*>(HeapAllocate(count * sizeof(T)));
    count_ = count;
  }
  void Release() noexcept {
    if (data_ != nullptr) HeapRelease(data_, count_ * sizeof(T));
    data_ = nullptr;
    count_ = 0;
  }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return count_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }

 private:
  T* data_ = nullptr;
  std::size_t count_ = 0;
};

}  // namespace bootleaf
