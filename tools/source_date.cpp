/*
 * Passes the environment's text to DosDateTimeFromEpochText and turns an empty result into an
 * exception, so a malformed date stops the caller instead of passing for an unset one.
 */
#include "tools/source_date.h"

#include <cstdlib>
#include <string>

#include "archive/parcel.h"

namespace bootleaf {

std::optional<uint32_t> SourceDateEpoch() {
  const char* value = std::getenv("SOURCE_DATE_EPOCH");
  if (value == nullptr || *value == 0) return std::nullopt;
  const std::optional<uint32_t> date_time = DosDateTimeFromEpochText(value);
  if (!date_time)
    throw Exception("SOURCE_DATE_EPOCH is '" + std::string(value) +
                    "'; it must be a number of seconds since 1970-01-01 00:00:00 UTC");
  return date_time;
}

}  // namespace bootleaf
