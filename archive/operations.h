// The work behind TParcel's operations, for the engine's own units: TParcel's members (all in
// parcel.cpp) are the facade and call these. The component is passed whole where the work
// reads its properties and handlers when they are used, so that a handler may change them
// during the call; current_name is the component's record of the entry being processed.
#pragma once

#include <cstdint>
#include <string>

#include "archive/parcel.h"

namespace bootleaf {

// driver.cpp: expands the archive at source's position into parcel's TargetPath.
void ExpandArchiveEntries(TParcel& parcel, std::string& current_name, TStream& source,
                          TStringList* names);
bool NameInList(const TStringList& list, const std::string& name);
// The bytes free for the file at path, and those it holds already.
int32_t SpaceAvailable(const std::string& path);
void CreateDirectoryPath(const std::string& dir);
bool PathIsDirectory(const std::string& path);

// writer.cpp: the archive of existing (null: none) with changes, at dest's position.
void WriteUpdatedArchive(TParcel& parcel, std::string& current_name, TStream& dest,
                         TStream* existing, const TArchiveChanges& changes, uint8_t method,
                         TStringList* deleted);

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

}  // namespace bootleaf
