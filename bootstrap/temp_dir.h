// Where the temporary files go: the directory TMP names, else the one TEMP names, else the
// platform's default. Every temporary path is that directory followed by a name that begins
// with "\".
#pragma once

#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/exceptions.h"

namespace bootleaf {

// Paths are strings of at most 255 characters.
inline constexpr std::size_t kMaxPathLength = 255;
// The longest name ever appended to the directory ("\woxsetup.bat"). A directory that leaves
// less room is refused, so no temporary path is ever cut short.
inline constexpr std::size_t kLongestTempName = 13;

// The TMP and TEMP candidates of an environment block. An entry matches when its upper-cased
// first 255 characters contain "TMP=", "TEMP=", "TMP =" or "TEMP ="; the value is what
// follows the entry's first "=". Later entries overwrite earlier ones.
struct TTempCandidates {
  std::string tmp, temp;
  // Set when the value came from an entry longer than 255 characters, so it was cut.
  bool tmp_cut = false, temp_cut = false;
};
TTempCandidates FindTempCandidates(const std::vector<std::string>& environment_block);

// The name searched for by the directory test: one trailing "\" dropped, "\*.*" added to a bare
// drive such as "D:".
std::string DirectoryTestPath(const std::string& candidate);
// True when candidate names an existing directory (a search with directories included finds an
// entry that is one). Empty candidates fail.
bool NamesExistingDirectory(const std::string& candidate);

// TMP wins over TEMP; when neither names a directory, environment.DefaultTempDir(). The result
// is returned as found, with no "\" added or removed, except that a relative one is made
// absolute. A candidate is not taken when it was cut, when it leaves no room for the longest
// temporary name within 255 characters (once absolute), when it would name another directory on
// the host (a "\" inside it on POSIX), or when another user could replace entries in it or in
// one of its ancestors, or re-point a link on the way to it (see OnlyOursCanReplaceEntries): the
// flow goes on using the path as returned, so it must keep naming the directory judged.
std::string GetTempDir(TEnvironment& environment);

// No temporary directory was found (the name would land in the root).
class ENoTempDir : public Exception {
 public:
  ENoTempDir() : Exception("No temporary directory") {}
};
// A temporary path that would be longer than 255 characters.
class ETempPathTooLong : public Exception {
 public:
  explicit ETempPathTooLong(const std::string& path)
      : Exception("Output path too long (more than 255 characters): " + path) {}
};

// temp_dir + name, raising ETempPathTooLong rather than cutting the result at 255 characters.
std::string TempPath(const std::string& temp_dir, const std::string& name);

}  // namespace bootleaf
