// How a name, given by a user or by a program, picks members of an archive. Stored names match
// in any letter case, since Windows, where archives are expanded, cannot hold two files whose
// names differ only so. An archive from another writer may still hold such a pair; a name equal
// to one of them exactly then takes that one alone, so that each can be reached.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace bootleaf {

// The key under which names that match in any letter case meet: ASCII letters upper-cased, and
// "/" read as the "\" the archive separates with.
std::string FoldedName(const std::string& name);

// True when pattern takes name, both compared folded (FoldedName): "*" stands for any run of
// characters, separators included, "?" for any one character. A name below a directory that the
// pattern takes counts too, so "src", "src/" and "s*/" take everything under src.
bool NameMatches(const std::string& pattern, const std::string& name);

// The members of an archive by name, found in constant time (an update of many files asks once
// per file).
class TMemberIndex {
 public:
  // The next member in archive order; its index is the count of those added before.
  void Add(const std::string& stored_name);
  std::size_t Count() const { return names_.size(); }
  const std::string& Name(std::size_t index) const { return names_[index]; }

  // The members name takes, in archive order: those equal to it with letter case included ("/"
  // and "\" alike) when there are any, else all that equal it in any letter case. Empty when
  // none does.
  std::vector<std::size_t> Find(const std::string& name) const;

  // The members a name typed by a user takes, in archive order: Find's when it finds any, so
  // that a name holding "*" or "?" still reaches the member of that name alone; else those the
  // name takes as a pattern or a directory (NameMatches).
  std::vector<std::size_t> Select(const std::string& name) const;

 private:
  std::vector<std::string> names_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_folded_;
};

}  // namespace bootleaf
