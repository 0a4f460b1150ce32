// The work behind TParcel's operations, for the engine's own units: TParcel's members (in
// parcel.cpp, and writer.cpp for writing) are the facade and call these. The component is passed
// whole where the work reads its properties and handlers when they are used, so that a handler may
// change them during the call; current_name is the component's record of the entry being processed.
#pragma once

#include <cstdint>
#include <string>

#include "archive/parcel.h"

namespace bootleaf {

// driver.cpp: expands the archive at source's position into parcel's TargetPath.
void ExpandArchiveEntries(TParcel& parcel, std::string& current_name, TStream& source,
                          TStringList* names);

// parcel.cpp: one method coder's run over source_size bytes, as ProcessStream, with the bytes
// the coder may write given outright rather than taken from CompressionMargin (the writer's
// fallback writes without a limit). stopped receives, also when the coder raises, whether the
// progress handler asked to stop.
int32_t RunMethod(const TParcel& parcel, TStream& dest, TStream& source, int32_t source_size,
                  int32_t expanded_size, uint8_t method, int32_t& checksum,
                  TParcelProcessMode direction, bool keyed, int32_t output_allowance,
                  bool& stopped);
// The bytes a compressing coder may write: source size less CompressionMargin, wrapping.
int32_t CompressingAllowance(const TParcel& parcel, int32_t source_size);
// False for a method number no coder runs, and for the custom method without OnExpand.
bool CanExpand(const TParcel& parcel, uint8_t method);
// Characters up to and including the last separator or ':'; empty when there is none.
std::string DirectoryPart(const std::string& path);

}  // namespace bootleaf
