/*
 * Peels one prefix per pass until none is left: "/.././a" gives stored "a" and removed "/../".
 */
#include "tools/stored_name.h"

namespace bootleaf {

TStrippedName StripLeading(const std::string& path) {
  TStrippedName r{path, ""};
  for (;;) {
    if (r.stored.starts_with("/")) {
      r.removed += '/';
      r.stored.erase(0, 1);
    } else if (r.stored.starts_with("./")) {
      r.stored.erase(0, 2);  // "./" names the same file: nothing to warn about
    } else if (r.stored.starts_with("../")) {
      r.removed += "../";
      r.stored.erase(0, 3);
    } else if (r.stored == "..") {
      // Only a whole ".." matches here; "..a" is kept, while "../.." ends with stored empty.
      r.removed += "..";
      r.stored.clear();
    } else {
      return r;
    }
  }
}

}  // namespace bootleaf
