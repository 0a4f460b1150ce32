// Where the temporary files go, and which of them the cleanup removes.
#include "bootstrap/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>

#include "bootstrap/cleanup.h"
#include "platform/fake/fake_system.h"
#include "platform/filesys.h"
#include "tests/test_util.h"

namespace bootleaf {
namespace {

using ::testing::ElementsAre;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(root.File("tmp").c_str(), 0700);
    ::mkdir(root.File("temp").c_str(), 0700);
    test::WriteFileBytes(root.File("file"), test::ToBytes("x"));
    fake.default_temp_dir = "c:\\temp";
  }
  std::string Dir(const std::string& name) { return root.File(name); }

  test::TTempDir root;
  fake::TFakeSystem fake;
};

TEST_F(TempDir, TmpWinsOverTempAndOnlyExistingDirectoriesCount) {
  const std::string tmp = Dir("tmp"), temp = Dir("temp"), missing = Dir("missing");
  struct Case {
    std::vector<std::string> block;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"TMP=" + tmp, "TEMP=" + temp}, tmp},  // TMP wins when both exist
      {{"TEMP=" + temp, "TMP=" + tmp}, tmp},
      {{"TMP=" + missing, "TEMP=" + temp}, temp},
      {{"TMP=" + Dir("file"), "TEMP=" + temp}, temp},  // a file is no directory
      {{"PATH=/bin"}, "c:\\temp"},
      {{"TMP=" + missing, "TEMP="}, "c:\\temp"},
      {{"tmp=" + tmp}, tmp},  // any letter case; the value keeps its own
      {{"Temp=" + temp}, temp},
      {{"MYTMP=" + tmp}, tmp},                         // the key may stand anywhere
      {{"TMP=" + tmp, "TMP=" + missing}, "c:\\temp"},  // the last match wins
      {{"TMP =" + tmp}, tmp},                          // "TMP =" with the blank
      {{"TMP = " + tmp}, "c:\\temp"},                  // the value keeps its leading blank
      {{"TEMP=" + temp + "\\"}, temp + "\\"},          // kept as found, trailing "\" and all
      {{"X=" + std::string(260, 'a') + "TMP=" + tmp}, "c:\\temp"},  // beyond 255 characters
  };
  for (const Case& c : cases) {
    fake.environment_block = c.block;
    EXPECT_EQ(GetTempDir(fake), c.expected) << ::testing::PrintToString(c.block);
  }
}

TEST_F(TempDir, NeverUsesAPathThatWouldBeCut) {
  // A directory whose name leaves less than 13 characters ("\woxsetup.bat") of the 255.
  std::string deep = root.Path();
  while (deep.size() < 243) {
    deep += "/" + std::string(std::min<std::size_t>(40, 243 - deep.size() - 1), 'd');
    ::mkdir(deep.c_str(), 0700);
  }
  ASSERT_EQ(deep.size(), 243u);
  fake.environment_block = {"TMP=" + deep};
  EXPECT_EQ(GetTempDir(fake), "c:\\temp");
  const std::string fits = deep.substr(0, deep.find_last_of('/'));
  fake.environment_block = {"TMP=" + fits};
  EXPECT_EQ(GetTempDir(fake), fits);

  // An entry longer than 255 characters gives a cut value, which may name another directory:
  // here the first 255 characters end in an existing one.
  const std::string key = std::string(150, 'X') + "TMP=";
  const std::string cut_dir =
      root.Path() + "/" + std::string(255 - key.size() - root.Path().size() - 1, 'c');
  ASSERT_EQ(::mkdir(cut_dir.c_str(), 0700), 0);
  fake.environment_block = {key + cut_dir + "/more"};
  EXPECT_EQ(GetTempDir(fake), "c:\\temp");
  fake.environment_block = {key + cut_dir};  // the same, whole
  EXPECT_EQ(GetTempDir(fake), cut_dir);

  EXPECT_THROW(TempPath(std::string(250, 'a'), "\\wox_s32.exe"), Exception);
  EXPECT_EQ(TempPath("c:\\temp", "\\wox.dat"), "c:\\temp\\wox.dat");
}

// Fixed names in a directory where others may rename or replace entries can be swapped between
// the check of a file and its use, so such a directory is passed over like a missing one.
TEST_F(TempDir, DirectoryOthersCouldReplaceEntriesInIsPassedOver) {
  const bool root_user = ::geteuid() == 0;
  struct Case {
    const char* what;
    mode_t parent_mode, mode;
    bool foreign_owner;  // the directory belongs to another user (needs root to arrange)
    bool taken;
  };
  const Case cases[] = {
      {"private", 0700, 0700, false, true},
      {"shared with the sticky bit", 0700, 01777, false, true},
      {"writable by others", 0700, 0777, false, false},
      {"writable by the group", 0700, 0770, false, false},
      {"private below a directory others may write", 0777, 0700, false, false},
      {"private below a sticky shared directory", 01777, 0700, false, true},
      {"of another user", 0700, 0700, true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    if (c.foreign_owner && !root_user) {
      std::cout << "skipped '" << c.what << "': giving a directory to another user needs root\n";
      continue;
    }
    const std::string parent = Dir("p" + std::to_string(n++));
    const std::string dir = parent + "/t";
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    ASSERT_EQ(::chmod(parent.c_str(), c.parent_mode), 0);
    if (c.foreign_owner) {
      ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    }
    fake.environment_block = {"TMP=" + dir, "TEMP=" + Dir("temp")};
    EXPECT_EQ(GetTempDir(fake), c.taken ? dir : Dir("temp")) << c.what;
    EXPECT_EQ(OnlyOursCanReplaceEntries(dir), c.taken) << c.what;
  }
  // A link to a private directory is judged by where it leads, and by the directories the link
  // itself lies in.
  ASSERT_EQ(::symlink(Dir("tmp").c_str(), Dir("link").c_str()), 0);
  fake.environment_block = {"TMP=" + Dir("link")};
  EXPECT_EQ(GetTempDir(fake), Dir("link"));
  ASSERT_EQ(::symlink(Dir("p2/t").c_str(), Dir("tmp/to-shared").c_str()), 0);
  fake.environment_block = {"TMP=" + Dir("tmp/to-shared"), "TEMP=" + Dir("temp")};
  EXPECT_EQ(GetTempDir(fake), Dir("temp"));
}

// Whether a process of another user (uid and gid 65534) can put a link of its own at path.
bool AnotherUserCanRepoint(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const std::string theirs = path + ".theirs";
    ::_exit(::symlink("/", theirs.c_str()) == 0 && ::rename(theirs.c_str(), path.c_str()) == 0 ? 0
                                                                                               : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The flow goes on using TMP as it reads, so a link on the way is re-read at every use: TMP is
// taken only where no other user can re-point a link on it. A link to our private directory,
// by where the link lies.
TEST_F(TempDir, ALinkOnTheWayIsTakenOnlyWhereNoOtherUserCanRepointIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user (uid 65534)";
  ASSERT_EQ(::chmod(root.Path().c_str(), 0711), 0);  // the other user may pass through
  const struct {
    const char* what;
    mode_t mode;         // of the directory the link lies in
    gid_t group;         // of that directory
    bool their_link;     // the link belongs to the other user
    const char* suffix;  // behind the link in TMP
    bool taken;
  } cases[] = {
      {"in a private directory", 0700, 0, false, "", true},
      {"in a private directory, a path behind it", 0700, 0, false, "/sub", true},
      {"in a directory of their group, not sticky", 02775, 65534, false, "", false},
      {"in a directory others may write, not sticky", 0777, 0, false, "", false},
      {"in a sticky directory, ours", 01777, 0, false, "", true},
      {"in a sticky directory, theirs", 01777, 0, true, "", false},
  };
  ASSERT_EQ(::mkdir(Dir("tmp/sub").c_str(), 0700), 0);
  int n = 0;
  for (const auto& c : cases) {
    const std::string where = Dir("l" + std::to_string(n++));
    const std::string link = where + "/tmp";
    ASSERT_EQ(::mkdir(where.c_str(), 0700), 0);
    ASSERT_EQ(::symlink(Dir("tmp").c_str(), link.c_str()), 0);
    if (c.their_link) {
      ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::chown(where.c_str(), 0, c.group), 0);
    ASSERT_EQ(::chmod(where.c_str(), c.mode), 0);
    fake.environment_block = {"TMP=" + link + c.suffix, "TEMP=" + Dir("temp")};
    EXPECT_EQ(GetTempDir(fake), c.taken ? link + c.suffix : Dir("temp")) << c.what;
    // Against what the other user can really do (which changes the link, so last).
    EXPECT_EQ(AnotherUserCanRepoint(link), !c.taken) << c.what;
  }
}

// Links inside links: each is judged where it lies, relative targets and ".." as the kernel
// reads them.
TEST_F(TempDir, EveryLinkOfAChainIsJudgedWhereItLies) {
  ASSERT_EQ(::mkdir(Dir("open").c_str(), 0700), 0);
  ASSERT_EQ(::chmod(Dir("open").c_str(), 0777), 0);
  ASSERT_EQ(::symlink(Dir("tmp").c_str(), Dir("open/to-tmp").c_str()), 0);
  ASSERT_EQ(::symlink(Dir("open/to-tmp").c_str(), Dir("hop").c_str()), 0);  // ours, to theirs
  ASSERT_EQ(::symlink("tmp", Dir("relative").c_str()), 0);
  ASSERT_EQ(::symlink("../tmp", Dir("temp/up").c_str()), 0);
  ASSERT_EQ(::symlink("relative", Dir("twice").c_str()), 0);
  ASSERT_EQ(::symlink("loop", Dir("loop").c_str()), 0);
  const struct {
    std::string tmp;
    bool taken;
  } cases[] = {
      {Dir("relative"), true},
      {Dir("twice"), true},
      {Dir("temp/up"), true},
      {Dir("temp/up/../temp"), true},
      {Dir("open/to-tmp"), false},
      {Dir("hop"), false},  // the second link lies where others may write
      {Dir("loop"), false},
  };
  for (const auto& c : cases) {
    fake.environment_block = {"TMP=" + c.tmp, "TEMP=" + Dir("temp")};
    EXPECT_EQ(GetTempDir(fake), c.taken ? c.tmp : Dir("temp")) << c.tmp;
  }
}

// Whether a process of another user (uid and gid 65534) can move path aside.
bool AnotherUserCanMove(const std::string& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    ::_exit(::rename(path.c_str(), (path + ".moved").c_str()) == 0 ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  const bool moved = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (moved) (void)::rename((path + ".moved").c_str(), path.c_str());
  return moved;
}

// The check against what another user can really do: a directory is taken exactly when that
// user can neither move our file in it nor the directory itself.
TEST_F(TempDir, TakenExactlyWhereAnotherUserCannotMoveOurFiles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user (uid 65534)";
  ASSERT_EQ(::chmod(root.Path().c_str(), 0711), 0);  // the other user may pass through
  const struct {
    const char* what;
    mode_t parent_mode, mode;
    bool their_group, their_directory;
    bool taken;
  } cases[] = {
      {"private", 0711, 0700, false, false, true},
      {"shared with the sticky bit", 0711, 01777, false, false, true},
      {"writable by others", 0711, 0777, false, false, false},
      {"writable by their group", 0711, 0770, true, false, false},
      {"below a directory they may write", 0777, 0711, false, false, false},
      {"below a sticky shared directory", 01777, 0711, false, false, true},
      {"theirs", 0711, 0700, false, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string parent = Dir("q" + std::to_string(n++));
    const std::string dir = parent + "/t";
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    test::WriteFileBytes(dir + "/setup.inf", {});
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    ASSERT_EQ(::chmod(parent.c_str(), c.parent_mode), 0);
    if (c.their_group || c.their_directory) {
      ASSERT_EQ(::chown(dir.c_str(), c.their_directory ? 65534 : 0, 65534), 0);
    }
    const bool movable = AnotherUserCanMove(dir + "/setup.inf") || AnotherUserCanMove(dir);
    EXPECT_EQ(movable, !c.taken) << c.what;
    fake.environment_block = {"TMP=" + dir, "TEMP=" + Dir("temp")};
    EXPECT_EQ(GetTempDir(fake), c.taken ? dir : Dir("temp")) << c.what;
  }
}

TEST_F(TempDir, BackslashInsideAValueIsPassedOverOnPosix) {
  // "a\b" would read as "a/b", a directory the value does not name.
  ASSERT_EQ(::mkdir(Dir("a").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Dir("a/b").c_str(), 0700), 0);
  const struct {
    std::string value, expected;
  } cases[] = {
      {Dir("a") + "\\b", Dir("temp")},
      {Dir("a") + "\\b\\", Dir("temp")},
      {Dir("a/b"), Dir("a/b")},
      {Dir("a/b") + "\\", Dir("a/b") + "\\"},  // one at the end only ends the name
  };
  for (const auto& c : cases) {
    fake.environment_block = {"TEMP=" + Dir("temp"), "TMP=" + c.value};
    EXPECT_EQ(GetTempDir(fake), c.expected) << c.value;
  }
}

TEST_F(TempDir, RelativeValueIsMadeAbsolute) {
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  ASSERT_EQ(::chdir(root.Path().c_str()), 0);
  fake.environment_block = {"TMP=tmp"};
  const std::string chosen = GetTempDir(fake);
  fake.environment_block = {"TMP=./missing", "TEMP=temp"};
  const std::string temp = GetTempDir(fake);
  ASSERT_EQ(::chdir(here), 0);
  char real_root[4096];
  ASSERT_NE(::realpath(root.Path().c_str(), real_root), nullptr);
  EXPECT_EQ(chosen, std::string(real_root) + "/tmp");
  EXPECT_EQ(temp, std::string(real_root) + "/temp");

  // So the cleanup, which changes to "C:\" (the root here) first, deletes our files and not
  // those of another directory.
  test::WriteFileBytes(Dir("tmp/setup.inf"), {});
  DeleteTempFiles(chosen);
  ASSERT_EQ(::chdir(here), 0);
  EXPECT_FALSE(test::FileExists(Dir("tmp/setup.inf")));
}

TEST(TempDirTest, DirectoryTestPath) {
  EXPECT_EQ(DirectoryTestPath("C:\\TEMP\\"), "C:\\TEMP");
  EXPECT_EQ(DirectoryTestPath("C:\\TEMP"), "C:\\TEMP");
  EXPECT_EQ(DirectoryTestPath("D:"), "D:\\*.*");
  EXPECT_EQ(DirectoryTestPath("D:\\"), "D:\\*.*");
  EXPECT_EQ(DirectoryTestPath("\\"), "");
  EXPECT_FALSE(NamesExistingDirectory(""));
}

TEST(Cleanup, DeletesTheTwentyEightNamesAndNothingElse) {
  std::vector<std::string> expected = {"\\zdata1.dsk", "\\wox_u16.ex_", "\\wox_u32.ex_",
                                       "\\woxlst.dat"};
  for (int n = 0; n <= 12; ++n) expected.push_back("\\wox" + std::to_string(n) + ".bmp");
  for (const char* name :
       {"\\regsvri.ex_", "\\wox.mid", "\\wox.wav", "\\wox.avi", "\\wox.txt", "\\wox.reg",
        "\\setup.inf", "\\wox_s16.exe", "\\wox_s32.exe", "\\wox_uxx.ex_", "\\wox_x32.ex_"})
    expected.push_back(name);
  EXPECT_EQ(std::vector<std::string>(kTempFileNames.begin(), kTempFileNames.end()), expected);

  test::TTempDir dir;
  for (const char* name : kTempFileNames) test::WriteFileBytes(dir.File(name + 1), {});
  for (const char* name : {"woxsetup.bat", "wox.dat", "wox13.bmp", "other.txt"})
    test::WriteFileBytes(dir.File(name), {});
  ::mkdir(dir.File("wox.wav.d").c_str(), 0700);
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  // Engine paths: the directory and names joined with "\".
  std::string engine_dir = dir.Path();
  DeleteTempFiles(engine_dir);
  char after[4096];
  ASSERT_NE(::getcwd(after, sizeof after), nullptr);
  EXPECT_STREQ(after, "/");  // "C:\" on this host
  ASSERT_EQ(::chdir(here), 0);
  EXPECT_THAT(test::ListDirectoryNames(dir.Path()),
              ElementsAre("other.txt", "wox.dat", "wox.wav.d", "wox13.bmp", "woxsetup.bat"));
  DeleteTempFiles(engine_dir);  // all missing now: nothing to report
}

}  // namespace
}  // namespace bootleaf
