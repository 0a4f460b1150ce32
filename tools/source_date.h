// Reproducible archives: SOURCE_DATE_EPOCH, when set, is the one date and time every entry gets,
// so the same files give the same bytes on any day and in any time zone.
#pragma once

#include <cstdint>
#include <optional>

namespace bootleaf {

// The DOS date-time (in UTC) of SOURCE_DATE_EPOCH; empty when it is unset or empty. A value
// that is not a number of seconds raises Exception with a message naming it.
std::optional<uint32_t> SourceDateEpoch();

}  // namespace bootleaf
