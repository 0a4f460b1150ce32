// The archiver from the outside: exit codes, messages, listing, selection, damage reports.
#include <sys/wait.h>

#include <cstdio>
#include <gtest/gtest.h>

#include "tests/test_util.h"

namespace bootleaf {
namespace {

using test::Bytes;

struct TRun {
  int status = -1;
  std::string out;  // standard output and standard error together
};

// Runs parcel with args in directory cwd (the test's own when empty).
TRun Parcel(const std::string& args, const std::string& cwd = "") {
  std::string command;
  if (!cwd.empty()) command.append("cd '").append(cwd).append("' && ");
  command.append(BOOTLEAF_BINARY_DIR).append("/parcel ").append(args).append(" 2>&1 </dev/null");
  TRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  const int raw = ::pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

class ParcelCli : public ::testing::Test {
 protected:
  void SetUp() override {
    test::WriteFileBytes(dir.File("a.txt"), test::ToBytes("alpha alpha alpha alpha\n"));
    ::mkdir(dir.File("sub").c_str(), 0755);
    test::WriteFileBytes(dir.File("sub/b.bin"), test::RandomBytes(3000, 4));
  }
  // The quoted host path of a name in the test directory, for the shell.
  std::string Q(const std::string& name) {
    std::string quoted = "'";
    quoted.append(dir.File(name)).append("'");
    return quoted;
  }

  test::TTempDir dir;
};

TEST_F(ParcelCli, CreateListTestExtract) {
  ASSERT_EQ(Parcel("a -m LH5 -r " + Q("x.dat") + " -- " + Q("a.txt") + " " + Q("sub")).status, 0);

  const TRun list = Parcel("l " + Q("x.dat"));
  EXPECT_EQ(list.status, 0) << list.out;
  EXPECT_NE(list.out.find("method LH5"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("LH5 "), std::string::npos) << list.out;      // a.txt shrinks
  EXPECT_NE(list.out.find("NON "), std::string::npos) << list.out;      // random data is stored
  EXPECT_NE(list.out.find("\\sub\\b.bin"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("2 files"), std::string::npos) << list.out;

  const TRun t = Parcel("t " + Q("x.dat"));
  EXPECT_EQ(t.status, 0) << t.out;
  EXPECT_NE(t.out.find("2 files tested, all OK"), std::string::npos) << t.out;

  const TRun x = Parcel("x -q -p -d " + Q("out") + " " + Q("x.dat"));
  EXPECT_EQ(x.status, 0) << x.out;
  const std::string stored_dir = dir.Path().substr(1);  // names are stored without the leading /
  EXPECT_EQ(test::ReadFileBytes(dir.File("out/" + stored_dir + "/sub/b.bin")),
            test::ReadFileBytes(dir.File("sub/b.bin")));
}

TEST_F(ParcelCli, NamesSelectEntriesInAnyCase) {
  const std::string cwd = dir.Path();
  ASSERT_EQ(Parcel("a -q -r x.dat a.txt sub", cwd).status, 0);
  TRun x = Parcel("x -q -p -d out x.dat 'SUB\\B.BIN'", cwd);
  EXPECT_EQ(x.status, 0) << x.out;
  EXPECT_TRUE(test::FileExists(dir.File("out/sub/b.bin")));
  EXPECT_FALSE(test::FileExists(dir.File("out/a.txt")));
  x = Parcel("x -q -d out x.dat nothing", cwd);
  EXPECT_EQ(x.status, 1);
  EXPECT_NE(x.out.find("no entry matched"), std::string::npos) << x.out;
}

TEST_F(ParcelCli, FailuresNameArchiveEntryAndCause) {
  const std::string cwd = dir.Path();
  ASSERT_EQ(Parcel("a -q -m LZH x.dat a.txt", cwd).status, 0);
  Bytes archive = test::ReadFileBytes(dir.File("x.dat"));
  archive[21 + 17] ^= 1;  // the entry's checksum
  test::WriteFileBytes(dir.File("bad.dat"), archive);

  TRun t = Parcel("t bad.dat", cwd);
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out, "parcel: bad.dat: entry 'a.txt': Bad checksum during expansion -- data may be "
                   "invalid\n");
  TRun x = Parcel("x -q -d out2 -p bad.dat", cwd);
  EXPECT_EQ(x.status, 1);
  EXPECT_NE(x.out.find("bad.dat: entry 'a.txt': Bad checksum during expansion -- data may be "
                       "invalid (the damaged file 'out2\\a.txt' was kept)"),
            std::string::npos)
      << x.out;

  TRun locked = Parcel("a -q -k 77 locked.dat a.txt", cwd);
  ASSERT_EQ(locked.status, 0) << locked.out;
  x = Parcel("x -q -d out3 -p locked.dat", cwd);
  EXPECT_EQ(x.status, 1);
  EXPECT_NE(x.out.find("entry 'a.txt': File locked -- valid key required"), std::string::npos)
      << x.out;
  EXPECT_FALSE(test::FileExists(dir.File("out3/a.txt")));
  EXPECT_EQ(Parcel("x -q -d out3 -p -k 77 locked.dat", cwd).status, 0);

  test::WriteFileBytes(dir.File("junk.dat"), Bytes(40, 'J'));
  t = Parcel("t junk.dat", cwd);
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out, "parcel: junk.dat: Can't recognize compressed file header\n");
  t = Parcel("l missing.dat", cwd);
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out, "parcel: cannot open 'missing.dat': No such file or directory\n");
}

TEST_F(ParcelCli, UsageErrorsExitWithTwo) {
  for (const char* args : {"", "z x.dat", "a -m ZIP x.dat a.txt", "a -k 0 x.dat a.txt",
                           "decode -m LZH in out"}) {
    EXPECT_EQ(Parcel(args).status, 2) << args;
  }
  const TRun help = Parcel("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Create ARCHIVE"), std::string::npos);
  const TRun dir_without_r = Parcel("a x.dat " + Q("sub"));
  EXPECT_EQ(dir_without_r.status, 1);
  EXPECT_NE(dir_without_r.out.find("is a directory (use -r"), std::string::npos);
}

TEST_F(ParcelCli, RawStreamsRoundTrip) {
  const std::string cwd = dir.Path();
  for (const char* method : {"RLE", "LZH", "LH5"}) {
    const std::string m = method;
    ASSERT_EQ(Parcel("encode -m " + m + " a.txt a." + m, cwd).status, 0) << m;
    ASSERT_EQ(Parcel("decode -m " + m + " -s 24 a." + m + " back." + m, cwd).status, 0) << m;
    EXPECT_EQ(test::ReadFileBytes(dir.File("back." + m)), test::ReadFileBytes(dir.File("a.txt")))
        << m;
    const TRun piped = Parcel("decode -m " + m + " -s 24 a." + m + " -", cwd);
    EXPECT_EQ(piped.status, 0) << m;
    EXPECT_EQ(piped.out, "alpha alpha alpha alpha\n") << m;
  }
}

}  // namespace
}  // namespace bootleaf
