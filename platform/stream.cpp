/*
 * Moves bytes between streams in loops built on the virtual Read, Write and Seek, and implements
 * the in-memory streams and the summing sink. Read and Write may handle fewer bytes than asked, so
 * ReadBuffer and WriteBuffer repeat them until the count is met, and treat 0 as failure. CopyFrom
 * is built on that pair. Both memory streams share one seek rule, which allows a position past the
 * end.
 */
#include "platform/stream.h"

#include <algorithm>
#include <cstring>

#include "platform/exceptions.h"

namespace bootleaf {

// Measures by seeking to the end and back, so the stream must be able to seek.
int64_t TStream::Size() {
  const int64_t here = Position();
  const int64_t end = Seek(0, TSeekOrigin::End);
  Seek(here, TSeekOrigin::Beginning);
  return end;
}

void TStream::ReadBuffer(void* buffer, std::size_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const std::size_t n = Read(out + done, count - done);
    if (n == 0) throw EReadError(Name() + ": unexpected end of data");
    done += n;
  }
}

void TStream::WriteBuffer(const void* buffer, std::size_t count) {
  const auto* in = static_cast<const uint8_t*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const std::size_t n = Write(in + done, count - done);
    if (n == 0) throw EWriteError(Name() + ": write failed");
    done += n;
  }
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  // 8192 matches the frame's block size: the stored method touches streams the same way.
  uint8_t block[8192];
  // A count of 20000 goes in blocks of 8192, 8192 and 3616; zero or less copies nothing.
  int64_t left = count;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<int64_t>(left, sizeof block));
    source.ReadBuffer(block, want);
    WriteBuffer(block, want);
    left -= static_cast<int64_t>(want);
  }
  return count;
}

namespace {
int64_t Resolve(int64_t offset, TSeekOrigin origin, std::size_t position, std::size_t size) {
  int64_t base = 0;
  if (origin == TSeekOrigin::Current) base = static_cast<int64_t>(position);
  if (origin == TSeekOrigin::End) base = static_cast<int64_t>(size);
  const int64_t target = base + offset;
  if (target < 0) throw EInOutError("<memory>: seek before the start");
  return target;
}
}  // namespace

std::size_t TMemoryStream::Read(void* buffer, std::size_t count) {
  // After a seek past the end, the subtraction below would wrap around without this test.
  if (position_ >= bytes_.size()) return 0;
  const std::size_t n = std::min(count, bytes_.size() - position_);
  std::memcpy(buffer, bytes_.data() + position_, n);
  position_ += n;
  return n;
}

std::size_t TMemoryStream::Write(const void* buffer, std::size_t count) {
  // Writing past the end fills the gap with zeros: 2 bytes at position 6 of a 4-byte stream make
  // 8, with bytes 4 and 5 zero.
  if (position_ + count > bytes_.size()) bytes_.resize(position_ + count);
  std::memcpy(bytes_.data() + position_, buffer, count);
  position_ += count;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  position_ = static_cast<std::size_t>(Resolve(offset, origin, position_, bytes_.size()));
  return static_cast<int64_t>(position_);
}

void TMemoryStream::SetSize(int64_t size) {
  bytes_.resize(static_cast<std::size_t>(size));
  position_ = std::min(position_, bytes_.size());
}

std::size_t TBorrowedStream::Read(void* buffer, std::size_t count) {
  if (position_ >= size_) return 0;
  const std::size_t n = std::min(count, size_ - position_);
  std::memcpy(buffer, data_ + position_, n);
  position_ += n;
  return n;
}

// Taking 0 bytes makes WriteBuffer raise EWriteError.
std::size_t TBorrowedStream::Write(const void*, std::size_t) { return 0; }

int64_t TBorrowedStream::Seek(int64_t offset, TSeekOrigin origin) {
  position_ = static_cast<std::size_t>(Resolve(offset, origin, position_, size_));
  return static_cast<int64_t>(position_);
}

void TBorrowedStream::SetSize(int64_t) { throw EWriteError("<memory>: read-only stream"); }

std::size_t TSumSink::Write(const void* buffer, std::size_t count) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  // The sum wraps modulo 2^32.
  for (std::size_t i = 0; i < count; ++i) sum_ += bytes[i];
  // WriteBuffer passes on the whole block or throws, so returning count holds for the target too.
  if (forward_ != nullptr) forward_->WriteBuffer(buffer, count);
  count_ += static_cast<int64_t>(count);
  return count;
}

}  // namespace bootleaf
