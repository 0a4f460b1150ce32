// How names and patterns typed by a user pick the members of an archive.
#include "archive/member_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace bootleaf {
namespace {

TEST(MemberNames, PatternsAndDirectories) {
  const struct {
    const char* pattern;
    const char* name;
    bool matches;
  } cases[] = {
      {"*.txt", "a.txt", true},
      {"*.TXT", "docs\\Read.Me.txt", true},  // any case, "*" across separators
      {"*.txt", "a.txt.bak", false},
      {"?.txt", "a.txt", true},
      {"?.txt", "ab.txt", false},
      {"a*b*c", "aXbYbZc", true},   // the first "b" taken by "*" too
      {"a*b*c", "aXbYc\\d", true},  // below the directory "aXbYc", which the pattern takes
      {"*", "anything\\at\\all", true},
      {"", "a", false},
      {"src/", "SRC\\main.cpp", true},  // a directory prefix, "/" for "\"
      {"src", "src\\deep\\main.cpp", true},
      {"src\\", "src", true},
      {"src/", "srcfile", false},
      {"src/", "other\\src\\main.cpp", false},  // prefixes start at the root
      {"s*/", "sub\\x", true},
      {"s?b\\x", "SUB\\X", true},
      {"[ab]", "a", false},  // no character classes: "[" is itself
      {"[ab]", "[AB]", true},
      {"*x*", "abc", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NameMatches(c.pattern, c.name), c.matches) << c.pattern << " / " << c.name;
}

// A name equal to a member is that member alone, even when it reads as a pattern; with none
// equal it selects as a pattern.
TEST(MemberNames, SelectKeepsTheExactNameFirst) {
  TMemberIndex members;
  for (const char* name : {"a*", "ab", "AB", "dir\\x", "dir\\y", "dirt"}) members.Add(name);
  const struct {
    const char* name;
    std::vector<std::size_t> taken;
  } cases[] = {
      {"a*", {0}},        // the member named so, not the three it would match
      {"A*", {0}},        // any case, as Find
      {"ab", {1}},        // the exact name of a pair differing in case
      {"aB", {1, 2}},     // neither exactly: both
      {"a?", {0, 1, 2}},  // a pattern
      {"dir", {3, 4}},    // a directory, without "dirt"
      {"DIR/", {3, 4}},  {"dir*", {3, 4, 5}}, {"*\\y", {4}}, {"zzz", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(members.Select(c.name), c.taken) << c.name;
  // Find, used where a name is no pattern (an update's replaced members), stays exact.
  EXPECT_TRUE(members.Find("a?").empty());
}

}  // namespace
}  // namespace bootleaf
