/*
 * Judges a name by a single lstat, without opening the entry.
 */
#include "platform/file_owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/filesys.h"

namespace bootleaf {

std::string ForeignEntryReason(const std::string& path) {
  struct stat st {};
  if (::lstat(HostPath(path).c_str(), &st) != 0) return "";
  // Tested before the owner, so a link of our own is reported too.
  if (S_ISLNK(st.st_mode)) return "it is a symbolic link";
  if (st.st_uid != ::geteuid()) return "it belongs to another user";
  return "";
}

}  // namespace bootleaf
