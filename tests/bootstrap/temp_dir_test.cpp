// Where the temporary files go, and which of them the cleanup removes.
#include "bootstrap/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bootstrap/cleanup.h"
#include "platform/fake/fake_system.h"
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

TEST_F(TempDir, SearchesTheEnvironmentLikeTheOriginal) {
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
