// The component's direction of processing and the types of its events, apart from the
// component itself: the stream frame fires progress events and needs no more than these.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/stream.h"

namespace bootleaf {

// Direction of processing, as the events see it.
enum class TParcelProcessMode : uint8_t { Compress = 0, Expand = 1 };

using TCompressEvent = std::function<void(TStream& dest, TStream& source, std::string& compress_id,
                                          int32_t& output_size, int32_t& checksum)>;
using TExpandEvent =
    std::function<void(TStream& dest, TStream& source, int32_t source_size, int32_t dest_size,
                       const std::string& compress_id, int32_t& checksum)>;
using TFilenameCheckEvent = std::function<void(std::string& filepath, TParcelProcessMode mode)>;
using TRecognizeEvent = std::function<void(const std::string& compress_id, bool& recognized)>;
using TShowProgressEvent = std::function<void(int32_t& percentage_done)>;

}  // namespace bootleaf
