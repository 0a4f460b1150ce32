// Reading LHA archives: finding the first member (behind a self-extracting stub too), walking
// the members, and expanding a member's data through the engine's coders with its size and
// CRC-16 checked. Only the tools link this; the installer stub reads its own format alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "archive/lha/lha_header.h"
#include "archive/parcel.h"
#include "platform/stream.h"

namespace bootleaf {

// A self-extracting archive's first header lies behind its stub; real PE stubs reach past
// 20 KB, and none of the suite's beyond 64 KiB.
inline constexpr int64_t kLhaStubScanSize = 256 * 1024;

enum class TLhaMethodKind : uint8_t { Stored, Lzh, Lzh5, Lzss, Directory, Unsupported };

// How the engine handles header's method; Unsupported for the ones it cannot decode.
TLhaMethodKind LhaMethodKind(const TLhaHeader& header);
// The method as listed: "-lh5-", and "-lh7- (LHARK)" for LHARK's own -lh7-.
std::string LhaMethodName(const TLhaHeader& header);

class ELhaUnsupportedMethod : public Exception {
 public:
  explicit ELhaUnsupportedMethod(const std::string& name)
      : Exception("method " + name + " is not supported") {}
};
class ELhaBadCrc : public Exception {
 public:
  ELhaBadCrc() : Exception("CRC-16 does not match -- data may be invalid") {}
};
class ELhaDataCutShort : public Exception {
 public:
  ELhaDataCutShort() : Exception("the archive ends inside the member's data") {}
};
// The -lh1- coder counts in 32 bits: its members of 2 GiB or more are listed, not decoded (no
// archiver in the suite wrote one).
class ELhaMemberTooLarge : public Exception {
 public:
  explicit ELhaMemberTooLarge(const std::string& method)
      : Exception(method + " members of 2 GiB or more can only be listed") {}
};
class ELhaSizeMismatch : public Exception {
 public:
  ELhaSizeMismatch() : Exception("expanded size differs from the header -- data may be invalid") {}
};

// Where the first member header of source is: at its start or within the first
// kLhaStubScanSize bytes. Empty when there is none: source is no LHA archive.
std::optional<int64_t> FindLhaStart(TStream& source);

// The members of an archive in order. Each Next seeks past the previous member's data.
class TLhaReader {
 public:
  TLhaReader(TStream& source, int64_t start) : source_(source), next_(start) {}
  // False at the end of the archive. Raises ELhaBadHeader for a damaged header, and
  // ELhaDataCutShort when the file ends before the member's data do.
  bool Next(TLhaHeader& header);

 private:
  TStream& source_;
  int64_t next_;
};

// Expands header's member, source standing at its data, into dest; checks the size and the
// CRC-16. Directories expand to nothing. parcel's OnShowProgress sees the coded methods' refills.
void ExpandLhaMember(TParcel& parcel, TStream& source, const TLhaHeader& header, TStream& dest);

}  // namespace bootleaf
