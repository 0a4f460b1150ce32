// The name a file is stored under, as both tools take it from a path given on the command line:
// as tar does, leading "/", "./" and "../" components are dropped, and the rest is kept.
#pragma once

#include <string>

namespace bootleaf {

struct TStrippedName {
  std::string stored;   // host form, "/" separated
  std::string removed;  // what was cut off the front that changes the name ("./" does not)
};

TStrippedName StripLeading(const std::string& path);

}  // namespace bootleaf
