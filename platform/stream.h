// Byte streams. The engine touches sources and destinations only through TStream, in blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bootleaf {

enum class TSeekOrigin { Beginning, Current, End };

class TStream {
 public:
  virtual ~TStream() = default;

  // Reads up to count bytes; returns how many were delivered, 0 at the end.
  virtual std::size_t Read(void* buffer, std::size_t count) = 0;
  // Writes up to count bytes; returns how many were taken.
  virtual std::size_t Write(const void* buffer, std::size_t count) = 0;
  // Moves the position and returns the new one; raises EInOutError when it cannot.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual int64_t Size();
  // Cuts or extends the stream to size bytes.
  virtual void SetSize(int64_t size) = 0;
  // A name for messages ("archive.dat", "<memory>").
  virtual std::string Name() const = 0;

  int64_t Position() { return Seek(0, TSeekOrigin::Current); }
  void SetPosition(int64_t position) { Seek(position, TSeekOrigin::Beginning); }

  // Exactly count bytes or EReadError / EWriteError.
  void ReadBuffer(void* buffer, std::size_t count);
  void WriteBuffer(const void* buffer, std::size_t count);
  // Copies exactly count bytes from source; a short source raises EReadError. Returns count.
  int64_t CopyFrom(TStream& source, int64_t count);
};

// A growable in-memory stream; used for tests, fuzzing and small payloads.
class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  TMemoryStream(const void* data, std::size_t size)
      : bytes_(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size) {}

  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(bytes_.size()); }
  void SetSize(int64_t size) override;
  std::string Name() const override { return "<memory>"; }

  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  std::vector<uint8_t>& Bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  std::size_t position_ = 0;
};

// A read-only view of bytes owned elsewhere (fuzzing, in-memory archives).
class TBorrowedStream : public TStream {
 public:
  TBorrowedStream(const void* data, std::size_t size)
      : data_(static_cast<const uint8_t*>(data)), size_(size) {}

  std::size_t Read(void* buffer, std::size_t count) override;
  std::size_t Write(const void* buffer, std::size_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t Size() override { return static_cast<int64_t>(size_); }
  void SetSize(int64_t size) override;
  std::string Name() const override { return "<memory>"; }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

// A write-only destination that keeps the count and the byte sum of what it is given, and hands
// the bytes on to another stream when one is named (else drops them): testing an archive
// expands without writing, and the stored method has no sum the engine checks.
class TSumSink : public TStream {
 public:
  explicit TSumSink(TStream* forward = nullptr) : forward_(forward) {}

  std::size_t Read(void*, std::size_t) override { return 0; }
  std::size_t Write(const void* buffer, std::size_t count) override;
  int64_t Seek(int64_t, TSeekOrigin) override { return count_; }  // stays at the end
  int64_t Size() override { return count_; }
  void SetSize(int64_t) override {}
  std::string Name() const override { return forward_ != nullptr ? forward_->Name() : "<sink>"; }

  uint32_t Sum() const { return sum_; }
  int64_t Count() const { return count_; }
  void Reset() {
    sum_ = 0;
    count_ = 0;
  }

 private:
  TStream* forward_;
  uint32_t sum_ = 0;
  int64_t count_ = 0;
};

// The engine's string list: names to select, paths written.
class TStringList {
 public:
  void Add(std::string item) { items_.push_back(std::move(item)); }
  std::size_t Count() const { return items_.size(); }
  const std::string& operator[](std::size_t i) const { return items_[i]; }
  std::string& operator[](std::size_t i) { return items_[i]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::string> items_;
};

}  // namespace bootleaf
