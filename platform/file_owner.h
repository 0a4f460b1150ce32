// Files in a directory that other users may write: before the bootstrapper writes into a
// temporary file of a fixed name or starts one, it makes sure the name is not somebody else's.
#pragma once

#include <string>

namespace bootleaf {

// Why the entry at path (an engine path) must not be used: "it is a symbolic link" or "it
// belongs to another user". Empty when there is no entry, or a file or directory of our own.
// The link itself is examined, not what it points to.
std::string ForeignEntryReason(const std::string& path);

}  // namespace bootleaf
