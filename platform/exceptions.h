// The platform's exception classes. Every failure of the engine and of the platform layer is one
// of these (or a class derived from Exception by the engine); each carries only its message.
#pragma once

#include <exception>
#include <string>

namespace bootleaf {

class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& Message() const { return message_; }

 private:
  std::string message_;
};

// Stream and file errors. Messages name the file and the cause ("cannot open 'x': No such file").
class EStreamError : public Exception {
 public:
  using Exception::Exception;
};
class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EReadError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
// Any other file-system failure: directory creation, disk queries, seeks.
class EInOutError : public Exception {
 public:
  using Exception::Exception;
};
class EOutOfMemory : public Exception {
 public:
  EOutOfMemory() : Exception("Out of memory") {}
};

// "what went wrong: strerror(errno)" for the POSIX backend and friends.
std::string SystemErrorText(int error_number);

}  // namespace bootleaf
