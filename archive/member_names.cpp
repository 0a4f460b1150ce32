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

// Glob matching of folded texts. On a mismatch the last "*" takes one character more: each
// "*" only ever moves forward, so a match costs at most pattern times name steps.
bool Matches(const std::string& pattern, const std::string& text, std::size_t text_end) {
  std::size_t p = 0, t = 0;
  std::size_t star = std::string::npos, star_text = 0;
  while (t < text_end) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

bool NameMatches(const std::string& pattern, const std::string& name) {
  std::string folded_pattern = FoldedName(pattern);
  while (folded_pattern.size() > 1 && folded_pattern.back() == '\\') folded_pattern.pop_back();
  const std::string folded = FoldedName(name);
  if (Matches(folded_pattern, folded, folded.size())) return true;
  // The directories the name lies in, nearest the root first: "A", then "A\B" for "A\B\C".
  for (std::size_t at = folded.find('\\'); at != std::string::npos; at = folded.find('\\', at + 1))
    if (at > 0 && Matches(folded_pattern, folded, at)) return true;
  return false;
}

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

std::vector<std::size_t> TMemberIndex::Select(const std::string& name) const {
  std::vector<std::size_t> taken = Find(name);
  if (!taken.empty()) return taken;
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (NameMatches(name, names_[i])) taken.push_back(i);
  return taken;
}

}  // namespace bootleaf
