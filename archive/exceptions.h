// The archive engine's exception classes, each with its one fixed message.
#pragma once

#include <string>

#include "platform/exceptions.h"

namespace bootleaf {

class EInsufficientDiskSpace : public Exception {
 public:
  explicit EInsufficientDiskSpace(const std::string& path)
      : Exception("Not enough disk space to expand " + path) {}
};
class EUnrecognizedCompressionMethod : public Exception {
 public:
  explicit EUnrecognizedCompressionMethod(const std::string& id)
      : Exception("Unrecognized compression method: \"" + id + "\" in header") {}
};
class EInvalidHeaderArchiveType : public Exception {
 public:
  EInvalidHeaderArchiveType() : Exception("Archive type must be caMulti") {}
};
class EInvalidHeader : public Exception {
 public:
  EInvalidHeader() : Exception("Can't recognize compressed file header") {}
};
class EBadChecksum : public Exception {
 public:
  EBadChecksum() : Exception("Bad checksum during expansion -- data may be invalid") {}
};
class EInvalidKey : public Exception {
 public:
  EInvalidKey() : Exception("File locked -- valid key required") {}
};
class ELZHBadDecodeTable : public Exception {
 public:
  ELZHBadDecodeTable() : Exception("Bad decode table in archive!") {}
};
class EUnableToCompress : public Exception {
 public:
  EUnableToCompress() : Exception("Could not compress data") {}
};

// Stored names decide where files land: these refuse the ones that would leave the target.
class EUnsafeEntryName : public Exception {
 public:
  explicit EUnsafeEntryName(const std::string& name)
      : Exception("Entry name '" + name + "' is absolute or leaves the target directory") {}
};
class EPathTooLong : public Exception {
 public:
  explicit EPathTooLong(const std::string& path)
      : Exception("Output path too long (more than 255 characters): " + path) {}
};
class EInvalidEntryHeader : public Exception {
 public:
  explicit EInvalidEntryHeader(unsigned name_length)
      : Exception("Invalid entry header: name length " + std::to_string(name_length) +
                  " exceeds 255") {}
};

}  // namespace bootleaf
