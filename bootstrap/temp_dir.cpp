#include "bootstrap/temp_dir.h"

#include "platform/ascii.h"
#include "platform/filesys.h"

namespace bootleaf {
namespace {

// On success candidate is made absolute: the cleanup changes the current directory, and every
// name the flow uses must still mean the same then.
bool Usable(std::string& candidate, bool cut) {
  if (cut || !MeansTheSameOnHost(candidate)) return false;
  std::string absolute;
  if (!MakeAbsolutePath(candidate, absolute)) return false;
  if (absolute.size() + kLongestTempName > kMaxPathLength) return false;
  if (!NamesExistingDirectory(absolute)) return false;
  // Fixed names in a directory where others may rename or replace entries, or reached through a
  // link others may re-point, could be swapped between the check of a file and its use (the
  // setup program started, the archive read).
  std::string directory = absolute;
  if (directory.size() > 1 && directory.back() == '\\') directory.pop_back();
  if (!OnlyOursCanReplaceEntries(directory)) return false;
  candidate = absolute;
  return true;
}

}  // namespace

TTempCandidates FindTempCandidates(const std::vector<std::string>& environment_block) {
  TTempCandidates found;
  for (const std::string& entry : environment_block) {
    const bool cut = entry.size() > kMaxPathLength;
    const std::string e = entry.substr(0, kMaxPathLength);
    const std::string u = AsciiUpper(e);
    const auto equals = e.find('=');
    const std::string value = equals == std::string::npos ? std::string() : e.substr(equals + 1);
    const auto take = [&](std::string& candidate, bool& candidate_cut) {
      candidate = value;
      candidate_cut = cut;
    };
    if (u.find("TMP=") != std::string::npos) take(found.tmp, found.tmp_cut);
    if (u.find("TEMP=") != std::string::npos) take(found.temp, found.temp_cut);
    if (u.find("TMP =") != std::string::npos) take(found.tmp, found.tmp_cut);
    if (u.find("TEMP =") != std::string::npos) take(found.temp, found.temp_cut);
  }
  return found;
}

std::string DirectoryTestPath(const std::string& candidate) {
  std::string path = candidate;
  if (!path.empty() && path.back() == '\\') path.pop_back();
  if (path.size() == 2 && path[1] == ':') path += "\\*.*";
  return path;
}

bool NamesExistingDirectory(const std::string& candidate) {
  if (candidate.empty()) return false;
  uint16_t attributes = 0;
  return FindFirst(DirectoryTestPath(candidate), kAttrDirectory, attributes) &&
         (attributes & kAttrDirectory) != 0;
}

std::string GetTempDir(TEnvironment& environment) {
  TTempCandidates c = FindTempCandidates(environment.EnvironmentBlock());
  std::string result = "%";  // no candidate chosen yet
  if (Usable(c.temp, c.temp_cut)) result = c.temp;
  if (Usable(c.tmp, c.tmp_cut)) result = c.tmp;
  if (result == "%") result = environment.DefaultTempDir();
  return result;
}

std::string TempPath(const std::string& temp_dir, const std::string& name) {
  std::string path = temp_dir + name;
  if (path.size() > kMaxPathLength) throw ETempPathTooLong(path);
  return path;
}

}  // namespace bootleaf
