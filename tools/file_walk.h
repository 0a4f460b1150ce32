// The walk both tools make over the paths they are given: each path, and with recursion every
// entry below a directory, in sorted order, links followed. Paths stay host paths (UTF-8 here)
// throughout: a name read from a directory is joined as the host gave it, never converted again.
#pragma once

#include <functional>
#include <string>

namespace bootleaf {

enum class TWalkKind {
  File,         // a regular file, or a link to one
  Directory,    // a directory met with recursion off
  Special,      // a FIFO, a device or a socket: no size to record before its data
  BrokenLink,   // a symbolic link to nothing
  LoopingLink,  // a link that never resolves, or one back to a directory being walked
  Missing,      // nothing of that name (error holds the cause)
  Unreadable,   // a directory that cannot be listed, or a name the host refuses (error)
};

// What the walk found at a path. error is the errno of Missing and Unreadable, else 0.
using TWalkVisit = std::function<void(const std::string& path, TWalkKind kind, int error)>;

// Visits path and, when it is a directory and recursive, each entry below it instead (by name,
// byte order, depth first). A directory reached again through a link below itself is reported
// as LoopingLink and not entered, so a walk always ends.
void WalkPaths(const std::string& path, bool recursive, const TWalkVisit& visit);

}  // namespace bootleaf
