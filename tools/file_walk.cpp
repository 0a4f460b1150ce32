/*
 * Classifies a path by stat and reports it to the visitor, or descends into it when it is a
 * directory and recursion is on. WalkPaths starts each walk with an empty stack of open
 * directories; Walk pushes and pops it around the descent to catch cycles.
 */
#include "tools/file_walk.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace bootleaf {
namespace {

using TDirectoryId = std::pair<dev_t, ino_t>;

void Walk(const std::string& path, bool recursive, std::vector<TDirectoryId>& open_directories,
          const TWalkVisit& visit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved first, because the lstat below can overwrite errno.
    const int e = errno;
    struct stat link {};
    const bool is_link = ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    if (is_link && e == ELOOP) return visit(path, TWalkKind::LoopingLink, 0);
    if (is_link && e == ENOENT) return visit(path, TWalkKind::BrokenLink, 0);
    return visit(path, e == ENOENT || e == ENOTDIR ? TWalkKind::Missing : TWalkKind::Unreadable, e);
  }
  if (S_ISREG(st.st_mode)) return visit(path, TWalkKind::File, 0);
  if (!S_ISDIR(st.st_mode)) return visit(path, TWalkKind::Special, 0);
  if (!recursive) return visit(path, TWalkKind::Directory, 0);

  const TDirectoryId id{st.st_dev, st.st_ino};
  // The stack holds just the directories above this one, so two sibling links to one directory are
  // both walked.
  if (std::find(open_directories.begin(), open_directories.end(), id) != open_directories.end())
    return visit(path, TWalkKind::LoopingLink, 0);
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return visit(path, TWalkKind::Unreadable, errno);
  // Names are gathered and the handle closed before descending, so deep trees don't hold a
  // descriptor per level.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());

  open_directories.push_back(id);
  // Keeps "/" from giving "//etc".
  const std::string parent = path.ends_with("/") ? path : path + "/";
  for (const std::string& name : names) Walk(parent + name, true, open_directories, visit);
  open_directories.pop_back();
}

}  // namespace

void WalkPaths(const std::string& path, bool recursive, const TWalkVisit& visit) {
  std::vector<TDirectoryId> open_directories;
  Walk(path, recursive, open_directories, visit);
}

}  // namespace bootleaf
