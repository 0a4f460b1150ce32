#include "archive/member_names.h"

#include "platform/ascii.h"

namespace bootleaf {
namespace {

// Equal with letter case included, the two separators alike.
bool SameWithCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] == '/' ? '\\' : a[i];
    const char y = b[i] == '/' ? '\\' : b[i];
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::string FoldedName(const std::string& name) {
  std::string folded = AsciiUpper(name);
  for (char& c : folded)
    if (c == '/') c = '\\';
  return folded;
}

void TMemberIndex::Add(const std::string& stored_name) {
  by_folded_[FoldedName(stored_name)].push_back(names_.size());
  names_.push_back(stored_name);
}

std::vector<std::size_t> TMemberIndex::Find(const std::string& name) const {
  const auto found = by_folded_.find(FoldedName(name));
  if (found == by_folded_.end()) return {};
  std::vector<std::size_t> exact;
  for (const std::size_t i : found->second)
    if (SameWithCase(names_[i], name)) exact.push_back(i);
  return exact.empty() ? found->second : exact;
}

}  // namespace bootleaf
