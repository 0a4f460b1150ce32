// The archiver from the outside: exit codes, messages, listing, selection, damage reports.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>

#include "tests/terminal_run.h"
#include "tests/test_util.h"

namespace bootleaf {
namespace {

using test::Bytes;

// Drives the built parcel program as a child process and checks what a user sees: exit status,
// exact messages, and the bytes and files left behind. Parcel() goes through the shell with no
// terminal, OnTerminal() answers questions on a terminal, and both hand back a TRun; the signal
// test forks and executes parcel itself because it needs the process id. The fixture starts each
// test with a compressible a.txt and an incompressible sub/b.bin, on which the expected sizes and
// methods rest. Steps inside a test usually build on the archive left by the step before, so their
// order matters. Exit status 0 means success, 1 a failure in the work and 2 a wrong command line.
struct TRun {
  // Stays -1 when the shell could not be started or did not exit normally, a value that no test
  // expects, so such a run cannot pass for a success or for an expected failure.
  int status = -1;
  std::string out;  // standard output and standard error together, unless err_file was given
  std::string err;  // standard error when it was kept apart
};

// Runs parcel with args in directory cwd (the test's own when empty). With err_file, standard
// error goes there and comes back in err. With env ("NAME=VALUE ..."), parcel runs with those
// variables set and SOURCE_DATE_EPOCH unset unless env names it. before is a shell command run
// first (a ulimit).
TRun Parcel(const std::string& args, const std::string& cwd = "", const std::string& err_file = "",
            const std::string& env = "", const std::string& before = "") {
  std::string command;
  if (!before.empty()) command.append(before).append(" && ");
  if (!cwd.empty()) command.append("cd '").append(cwd).append("' && ");
  if (!env.empty()) command.append("env -u SOURCE_DATE_EPOCH ").append(env).append(" ");
  command.append(BOOTLEAF_BINARY_DIR).append("/parcel ").append(args);
  command.append(err_file.empty() ? " 2>&1" : " 2>'" + err_file + "'").append(" </dev/null");
  TRun run;
  run.status = test::RunShell(command, run.out);
  if (!err_file.empty()) {
    const Bytes err = test::ReadFileBytes(err_file);
    run.err.assign(err.begin(), err.end());
  }
  return run;
}

// Runs parcel in cwd with standard input from the shell command feed ("cat x.dat |", or
// "< x.dat" after the arguments when feed starts with "<"), TMPDIR set to tmpdir.
TRun ParcelFed(const std::string& feed, const std::string& args, const std::string& cwd,
               const std::string& tmpdir) {
  std::string command = "cd '" + cwd + "' && ";
  const std::string parcel = "env TMPDIR='" + tmpdir + "' " + BOOTLEAF_BINARY_DIR + "/parcel ";
  if (feed.starts_with("<"))
    command += parcel + args + " " + feed;
  else
    command += feed + " " + parcel + args;
  command += " 2>&1";
  TRun run;
  run.status = test::RunShell(command, run.out);
  return run;
}

// Runs parcel in cwd on a terminal of its own (standard input, output and error), with typed
// as the keys pressed; a ^D after them ends the input, so a question too many cannot wait for
// ever. The terminal keeps typed lines until they are read, so all can go at once.
TRun OnTerminal(const std::vector<std::string>& args, const std::string& cwd,
                const std::string& typed = "") {
  // The arguments go to parcel as they are, without a shell, so they need no quoting here.
  std::vector<std::string> argv = {std::string(BOOTLEAF_BINARY_DIR) + "/parcel"};
  argv.insert(argv.end(), args.begin(), args.end());
  test::TTerminalOptions options;
  options.cwd = cwd;
  // A terminal takes ^D as the end of input only at the start of a line, so typed should be empty
  // or end in a newline; after a half line, ^D would merely hand over that half.
  options.typed = typed + "\x04";
  const test::TTerminalRun ran = test::RunOnTerminal(argv, options);
  TRun run;
  run.status = ran.exit_code;
  // A terminal shows both output streams on one screen, so everything lands in out and err stays
  // empty.
  run.out = ran.screen;
  return run;
}

// Turns file content into a string, so that a failed comparison prints readable text.
std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The bytes of one member as the archive stores it: header, name and data.
Bytes MemberBytes(const Bytes& archive, const std::string& name) {
  // The archive's own header takes 21 bytes and the first member follows it. A member is a fixed
  // header of 25 bytes, its name, then its stored data. Name length is at 0 and stored size at 12,
  // both little-endian. With a 5-byte name and 10 stored bytes, the first member runs from 21 to
  // 21 + 25 + 5 + 10 = 61, where the next begins.
  std::size_t at = 21;
  // The condition covers only the fixed header, so the function expects a well-formed archive
  // whose lengths stay within it.
  while (at + 25 <= archive.size()) {
    // Both readers capture at by reference and so work on the member the loop has reached.
    const auto u16 = [&](std::size_t i) { return archive[at + i] | archive[at + i + 1] << 8; };
    // The top byte is made unsigned before its shift by 24, so that a set high bit is not pushed
    // into the sign of an int; the finished value is then converted to signed.
    const auto s32 = [&](std::size_t i) {
      return static_cast<int32_t>(archive[at + i] | archive[at + i + 1] << 8 |
                                  archive[at + i + 2] << 16 |
                                  static_cast<uint32_t>(archive[at + i + 3]) << 24);
    };
    const std::size_t length = u16(0);
    const std::size_t stored = static_cast<std::size_t>(s32(12));
    const std::size_t end = at + 25 + length + stored;
    // The name is compared exactly, in case and separator, unlike the names given to parcel: a
    // member in a directory must be asked for as sub\b.bin, as it is stored.
    if (std::string(archive.begin() + at + 25, archive.begin() + at + 25 + length) == name)
      return Bytes(archive.begin() + at, archive.begin() + end);
    at = end;
  }
  // Two absent members compare equal, so a test that compares members should first know that the
  // one it starts from is not empty.
  return {};
}

// GoogleTest builds a new fixture object for each test, so dir is new too and tests can all use
// names such as x.dat without meeting each other's files.
class ParcelCli : public ::testing::Test {
 protected:
  void SetUp() override {
    // 24 bytes, the length that the raw decoding tests have to pass with -s. The repeated word
    // lets the coding methods shrink it.
    test::WriteFileBytes(dir.File("a.txt"), test::ToBytes("alpha alpha alpha alpha\n"));
    ::mkdir(dir.File("sub").c_str(), 0755);
    // Random bytes do not shrink, which makes parcel store this file as it is; the tests thus have
    // one coded and one stored member.
    test::WriteFileBytes(dir.File("sub/b.bin"), test::RandomBytes(3000, 4));
  }
  // The quoted host path of a name in the test directory, for the shell.
  std::string Q(const std::string& name) {
    // Single quotes keep the shell from interpreting the path; the path must not hold a single
    // quote itself.
    std::string quoted = "'";
    quoted.append(dir.File(name)).append("'");
    return quoted;
  }

  test::TTempDir dir;
};

// Takes one archive through its whole life with absolute paths: a creates it, l describes it, t
// checks it and x restores it.
TEST_F(ParcelCli, CreateListTestExtract) {
  ASSERT_EQ(Parcel("a -m LH5 -r " + Q("x.dat") + " -- " + Q("a.txt") + " " + Q("sub")).status, 0);

  const TRun list = Parcel("l " + Q("x.dat"));
  EXPECT_EQ(list.status, 0) << list.out;
  EXPECT_NE(list.out.find("method LH5"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("LH5 "), std::string::npos) << list.out;  // a.txt shrinks
  EXPECT_NE(list.out.find("NON "), std::string::npos) << list.out;  // random data is stored
  EXPECT_NE(list.out.find("/sub/b.bin"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("2 files"), std::string::npos) << list.out;

  const TRun t = Parcel("t " + Q("x.dat"));
  EXPECT_EQ(t.status, 0) << t.out;
  EXPECT_NE(t.out.find("2 files tested, all OK"), std::string::npos) << t.out;

  const TRun x = Parcel("x -q -p -d " + Q("out") + " " + Q("x.dat"));
  EXPECT_EQ(x.status, 0) << x.out;
  // For a directory /tmp/x the members are named tmp/x/..., so extraction into out rebuilds that
  // whole path below it.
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
  // A selection that matches nothing is a failure with its own message, not an empty success.
  x = Parcel("x -q -d out x.dat nothing", cwd);
  EXPECT_EQ(x.status, 1);
  EXPECT_NE(x.out.find("no entry matched"), std::string::npos) << x.out;
}

TEST_F(ParcelCli, FailuresNameArchiveEntryAndCause) {
  const std::string cwd = dir.Path();
  ASSERT_EQ(Parcel("a -q -m LZH x.dat a.txt", cwd).status, 0);
  Bytes archive = test::ReadFileBytes(dir.File("x.dat"));
  // Skips the 21-byte archive header and goes to offset 17 of the first entry. Flipping one bit is
  // certain to change the sum while the coded data stay intact, so only the check can fail.
  archive[21 + 17] ^= 1;  // the entry's checksum
  test::WriteFileBytes(dir.File("bad.dat"), archive);

  TRun t = Parcel("t bad.dat", cwd);
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out,
            "parcel: bad.dat: entry 'a.txt': Bad checksum during expansion -- data may be "
            "invalid\n");
  // Unlike t, x has a damaged file to account for: it keeps what it expanded and says where.
  TRun x = Parcel("x -q -d out2 -p bad.dat", cwd);
  EXPECT_EQ(x.status, 1);
  EXPECT_NE(x.out.find("bad.dat: entry 'a.txt': Bad checksum during expansion -- data may be "
                       "invalid (the damaged file 'out2/a.txt' was kept)"),
            std::string::npos)
      << x.out;

  // An entry made with a key is refused before anything is written when the key is absent, so no
  // out3/a.txt may appear, whereas a bad checksum leaves its file. The same command with the key
  // then succeeds.
  TRun locked = Parcel("a -q -k 77 locked.dat a.txt", cwd);
  ASSERT_EQ(locked.status, 0) << locked.out;
  x = Parcel("x -q -d out3 -p locked.dat", cwd);
  EXPECT_EQ(x.status, 1);
  EXPECT_NE(x.out.find("entry 'a.txt': File locked -- valid key required"), std::string::npos)
      << x.out;
  EXPECT_FALSE(test::FileExists(dir.File("out3/a.txt")));
  EXPECT_EQ(Parcel("x -q -d out3 -p -k 77 locked.dat", cwd).status, 0);

  // 40 bytes are more than the 21 of an archive header, so it is the content that is refused and
  // not merely the length.
  test::WriteFileBytes(dir.File("junk.dat"), Bytes(40, 'J'));
  t = Parcel("t junk.dat", cwd);
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out, "parcel: junk.dat: Can't recognize compressed file header\n");
  t = Parcel("l missing.dat", cwd);
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out, "parcel: cannot open 'missing.dat': No such file or directory\n");
}

// Separates the two failure statuses: a command line that makes no sense gives 2, while a sensible
// one that cannot be carried out, such as adding a directory without -r, gives 1.
TEST_F(ParcelCli, UsageErrorsExitWithTwo) {
  // In turn: no command, an unknown one, an unknown method, a key of 0, and a decode without the
  // -s that gives the decoded size.
  for (const char* args :
       {"", "z x.dat", "a -m ZIP x.dat a.txt", "a -k 0 x.dat a.txt", "decode -m LZH in out"}) {
    EXPECT_EQ(Parcel(args).status, 2) << args;
  }
  const TRun help = Parcel("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Add FILEs to ARCHIVE"), std::string::npos);
  const TRun dir_without_r = Parcel("a x.dat " + Q("sub"));
  EXPECT_EQ(dir_without_r.status, 1);
  EXPECT_NE(dir_without_r.out.find("is a directory (use -r"), std::string::npos);
}

// Encodes and decodes without an archive around the data. The caller has to supply the decoded
// size, here the 24 bytes of a.txt.
TEST_F(ParcelCli, RawStreamsRoundTrip) {
  const std::string cwd = dir.Path();
  for (const char* method : {"RLE", "LZH", "LH5"}) {
    const std::string m = method;
    ASSERT_EQ(Parcel("encode -m " + m + " a.txt a." + m, cwd).status, 0) << m;
    ASSERT_EQ(Parcel("decode -m " + m + " -s 24 a." + m + " back." + m, cwd).status, 0) << m;
    EXPECT_EQ(test::ReadFileBytes(dir.File("back." + m)), test::ReadFileBytes(dir.File("a.txt")))
        << m;
    // A target of - sends the data to standard output. Standard error is merged into out here, so
    // the exact comparison also shows that no message was mixed in.
    const TRun piped = Parcel("decode -m " + m + " -s 24 a." + m + " -", cwd);
    EXPECT_EQ(piped.status, 0) << m;
    EXPECT_EQ(piped.out, "alpha alpha alpha alpha\n") << m;
  }
}

// A text whose end is a long run of one byte: the last blocks of its -lh5- stream have one code
// in each tree and make their bytes from their headers alone, after the last byte is fetched.
TEST_F(ParcelCli, LongRunTextRoundTripsInArchivesAndRawStreams) {
  const std::string cwd = dir.Path();
  const Bytes text = test::ReadCorpus("text.txt");
  Bytes long_run;
  while (long_run.size() < 241721) long_run.insert(long_run.end(), text.begin(), text.end());
  long_run.resize(241721);
  long_run.insert(long_run.end(), 999937, ' ');
  test::WriteFileBytes(dir.File("long.txt"), long_run);

  ASSERT_EQ(Parcel("a -q -n -m LH5 rt.dat long.txt", cwd).status, 0);
  const TRun t = Parcel("t rt.dat", cwd);
  EXPECT_EQ(t.status, 0) << t.out;
  const TRun x = Parcel("x -q -d out rt.dat", cwd);
  EXPECT_EQ(x.status, 0) << x.out;
  EXPECT_TRUE(test::ReadFileBytes(dir.File("out/long.txt")) == long_run);
  for (const std::string m : {"LZH", "LH5"}) {
    ASSERT_EQ(Parcel("encode -m " + m + " long.txt long." + m, cwd).status, 0) << m;
    const TRun decoded = Parcel("decode -m " + m + " -s 1241658 long." + m + " back." + m, cwd);
    EXPECT_EQ(decoded.status, 0) << m << decoded.out;
    EXPECT_TRUE(test::ReadFileBytes(dir.File("back." + m)) == long_run) << m;
  }
}

// A raw stream has no checksum; its data and -s must agree: a size the data fall short of, and
// data that go on past the size, are errors, and the output keeps no name.
TEST_F(ParcelCli, DecodeRefusesAStreamThatIsNotItsSize) {
  const std::string cwd = dir.Path();
  for (const std::string m : {"RLE", "LZH", "LH5"}) {
    ASSERT_EQ(Parcel("encode -m " + m + " a.txt a." + m, cwd).status, 0) << m;
    ASSERT_EQ(Parcel("encode -m " + m + " sub/b.bin b." + m, cwd).status, 0) << m;
    const Bytes whole = test::ReadFileBytes(dir.File("b." + m));
    test::WriteFileBytes(dir.File("half." + m), Bytes(whole.begin(), whole.begin() + 1500));
    const struct {
      std::string args;
      int status;
    } cases[] = {
        {"-s 24 a." + m, 0},      {"-s 25 a." + m, 1},  // longer than the data make
        {"-s 100000 a." + m, 1},  {"-s 0 a." + m, 1},   // data for an empty file
        {"-s 3000 half." + m, 1},                       // half a stream
        {"-s 1500 b." + m, 1},                          // half of what the data make
        {"-s 3000 b." + m, 0},
    };
    for (const auto& c : cases) {
      const TRun run = Parcel("decode -m " + m + " " + c.args + " out", cwd);
      EXPECT_EQ(run.status, c.status) << m << " " << c.args << ": " << run.out;
      EXPECT_EQ(test::FileExists(dir.File("out")), c.status == 0) << m << " " << c.args;
      if (c.status != 0) {
        EXPECT_NE(run.out.find("parcel: "), std::string::npos) << run.out;
      }
      ::unlink(dir.File("out").c_str());
    }
  }
}

// A raw stream takes its name only once complete: neither the input itself nor a file a failed
// run would have replaced is lost.
TEST_F(ParcelCli, RawStreamOutputIsReplacedOnlyWhenComplete) {
  const std::string cwd = dir.Path();
  const Bytes original = test::ReadFileBytes(dir.File("a.txt"));
  // Input and output are one file; parcel must notice this and refuse, leaving the content as it
  // was.
  const TRun onto_itself = Parcel("encode -m LH5 a.txt a.txt", cwd);
  EXPECT_EQ(onto_itself.status, 1);
  EXPECT_NE(onto_itself.out.find("it is the archive being read"), std::string::npos)
      << onto_itself.out;
  EXPECT_EQ(test::ReadFileBytes(dir.File("a.txt")), original);

  test::WriteFileBytes(dir.File("keep"), test::ToBytes("kept"));
  // Three bytes that cannot yield the 100 asked for make the decoding fail after it has begun;
  // keep must still hold its old content then.
  test::WriteFileBytes(dir.File("bad.lh5"), Bytes(3, 0xFF));
  const TRun damaged = Parcel("decode -m LH5 -s 100 bad.lh5 keep", cwd);
  EXPECT_EQ(damaged.status, 1) << damaged.out;
  EXPECT_EQ(test::ReadFileBytes(dir.File("keep")), test::ToBytes("kept"));
  // The opposite case: a run that succeeds does replace keep, and decoding it gives back the text
  // of a.txt.
  ASSERT_EQ(Parcel("encode -m LH5 a.txt keep", cwd).status, 0);
  ASSERT_EQ(Parcel("decode -m LH5 -s 24 keep -", cwd).out, "alpha alpha alpha alpha\n");
  for (const std::string& name : test::ListDirectoryNames(cwd))
    EXPECT_EQ(name.find(".bootleaf"), std::string::npos) << name;  // no temporary file left
}

// SOURCE_DATE_EPOCH gives every entry one moment in UTC, so two runs in two time zones give one
// archive; without it the files' times are kept, as the local clock shows them.
TEST_F(ParcelCli, ReproducibleArchivesWithSourceDateEpoch) {
  const std::string cwd = dir.Path();
  // Uses EXPECT and not ASSERT because ASSERT returns without a value, which a function that
  // returns bytes cannot do. The -n starts a new archive each time, so no result depends on the
  // run before.
  const auto archive = [&](const std::string& env) {
    EXPECT_EQ(Parcel("a -q -n x.dat a.txt", cwd, "", env).status, 0) << env;
    return test::ReadFileBytes(dir.File("x.dat"));
  };
  const Bytes utc = archive("TZ=UTC0 SOURCE_DATE_EPOCH=1700000000");
  // JST-9 is the POSIX form for nine hours ahead of UTC. The local clock would show 07:13:20 on
  // the next day, so equal archives prove that the zone played no part.
  EXPECT_EQ(archive("TZ=JST-9 SOURCE_DATE_EPOCH=1700000000"), utc);
  // The first entry's DOS time and date, at 2 and 4 of its header: 2023-11-14 22:13:20.
  const auto at = [&](std::size_t i) { return uint32_t{utc[21 + i]} | uint32_t{utc[22 + i]} << 8; };
  // The date packs as (2023 - 1980) << 9 | 11 << 5 | 14 = 0x576E and the time as 22 << 11 | 13 <<
  // 5 | 20 / 2 = 0xB1AA, since DOS counts seconds in twos.
  EXPECT_EQ(at(4) << 16 | at(2), 0x576EB1AAu);
  // Without the variable the file's own time counts, and SetUp wrote the file just now, far from
  // the fixed moment in 2023.
  EXPECT_NE(archive("TZ=UTC0"), utc);
  // A value that is not a number stops the run; it is not passed over in favour of the files'
  // times.
  const TRun bad = Parcel("a -q -n x.dat a.txt", cwd, "", "SOURCE_DATE_EPOCH=yesterday");
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("SOURCE_DATE_EPOCH is 'yesterday'"), std::string::npos) << bad.out;
}

TEST_F(ParcelCli, VersionUnknownCommandAndUsageErrors) {
  const TRun version = Parcel("--version");
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "parcel " BOOTLEAF_VERSION "\n");
  const TRun unknown = Parcel("list x.dat");
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.out,
            "parcel: unknown command 'list' (commands: a, d, l, p, t, x, encode, "
            "decode; see parcel --help)\n");
  // -k is checked alike wherever it is taken: never cut to 32 bits, never negative.
  for (const char* args :
       {"x -k 99999999999 x.dat", "t -k 99999999999 x.dat", "p -k 0 x.dat", "x -k -5 x.dat",
        "t -k abc x.dat", "x -f --skip-existing x.dat", "-q -v l x.dat", "d x.dat"}) {
    const TRun run = Parcel(args);
    EXPECT_EQ(run.status, 2) << args << ": " << run.out;
    EXPECT_TRUE(run.out.starts_with("parcel: ")) << args << ": " << run.out;
  }
}

// Help and usage errors come partly from the command line library; its placeholders and set
// phrases must not reach the user. The list mixes help with broken command lines, such as an
// option without its value or given twice, so the status is not checked here.
TEST_F(ParcelCli, HelpAndErrorsShowNoLibraryTypeNames) {
  for (const char* args : {"-h", "a -h", "d -h", "x -h", "p -h", "l -h", "t -h", "encode -h",
                           "decode -h", "a", "x a b c -k", "a -m", "x -k 5 -k 6 x.dat"}) {
    const TRun run = Parcel(args);
    // These are searched for in the whole output, case included, so help text that happens to use
    // one of them would fail here too.
    for (const char* internal :
         {"TEXT", "INT", "REQUIRED", "Excludes", " x 2", "At Most", "Subcommand", "SUBCOMMAND"})
      EXPECT_EQ(run.out.find(internal), std::string::npos) << args << " shows " << internal << ":\n"
                                                           << run.out;
  }
  const TRun x_help = Parcel("x -h");
  EXPECT_NE(x_help.out.find("-d,-C,--directory DIR"), std::string::npos) << x_help.out;
  EXPECT_NE(x_help.out.find("ARCHIVE [NAME...]"), std::string::npos) << x_help.out;
}

// The method is accepted in any case but always listed in capitals: lh5 and Lh5 both show as
// "method LH5".
TEST_F(ParcelCli, MethodNamesInAnyCase) {
  const std::string cwd = dir.Path();
  for (const char* m : {"lh5", "Lh5", "rle", "non", "LZH"}) {
    // With -n the archive holds only what this run wrote, so the listed method cannot come from
    // the previous round.
    const TRun run = Parcel(std::string("a -q -n -m ") + m + " x.dat a.txt", cwd);
    EXPECT_EQ(run.status, 0) << m << ": " << run.out;
    EXPECT_NE(Parcel("l x.dat", cwd)
                  .out.find(std::string("method ") +
                            [&] {
                              std::string up = m;
                              // The cast to unsigned char is needed because toupper is undefined
                              // for negative values, which a plain char can have.
                              for (char& c : up)
                                c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                              return up;
                            }()),
              std::string::npos)
        << m;
  }
}

TEST_F(ParcelCli, ExtractMakesDirectoriesAndTakesDashC) {
  const std::string cwd = dir.Path();
  ASSERT_EQ(Parcel("a -q -r x.dat a.txt sub", cwd).status, 0);
  for (const char* option : {"-d", "-C", "--directory"}) {
    // The o in front keeps a target such as o-d/deep/er from being read as an option and gives
    // each spelling its own tree. None of the three levels exists beforehand, so parcel must make
    // them all.
    const std::string target = std::string("o") + option + "/deep/er";
    const TRun x = Parcel(std::string("x -q ") + option + " " + target + " x.dat", cwd);
    EXPECT_EQ(x.status, 0) << option << ": " << x.out;
    EXPECT_EQ(test::ReadFileBytes(dir.File(target + "/sub/b.bin")),
              test::ReadFileBytes(dir.File("sub/b.bin")))
        << option;
  }
}

// The archive stores sub\b.bin, but the user types and sees sub/b.bin.
TEST_F(ParcelCli, NamesTakeAndShowSlashes) {
  const std::string cwd = dir.Path();
  ASSERT_EQ(Parcel("a -q -r x.dat a.txt sub", cwd).status, 0);
  const TRun list = Parcel("l x.dat", cwd);
  // The two spaces before and the newline after pin the whole name, so a longer path ending in
  // sub/b.bin would not match.
  EXPECT_NE(list.out.find("  sub/b.bin\n"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find('\\'), std::string::npos) << list.out;
  const TRun x = Parcel("x -q -d out x.dat sub/b.bin", cwd);
  EXPECT_EQ(x.status, 0) << x.out;
  EXPECT_TRUE(test::FileExists(dir.File("out/sub/b.bin")));
  EXPECT_FALSE(test::FileExists(dir.File("out/a.txt")));
}

// What happens to an existing output file, without a terminal.
TEST_F(ParcelCli, ExistingFilesAreNeverReplacedSilently) {
  const std::string cwd = dir.Path();
  ASSERT_EQ(Parcel("a -q x.dat a.txt", cwd).status, 0);
  struct Case {
    const char* options;
    int status;
    const char* kept_or_new;  // the content of out/a.txt afterwards
    const char* message;      // on standard error
  } cases[] = {
      {"", 1, "mine\n",
       "parcel: 'out/a.txt' exists; not overwritten (use -f to overwrite or --skip-existing)\n"},
      {"--skip-existing", 0, "mine\n", ""},
      {"-f", 0, "alpha alpha alpha alpha\n", ""},
      {"--overwrite", 0, "alpha alpha alpha alpha\n", ""},
  };
  // out/a.txt is put back before each case, so a case that overwrites it does not affect the next.
  // From the second case on, mkdir fails because the directory exists, and that is ignored.
  for (const Case& c : cases) {
    ::mkdir(dir.File("out").c_str(), 0755);
    test::WriteFileBytes(dir.File("out/a.txt"), test::ToBytes("mine\n"));
    const TRun x = Parcel(std::string("x -q -d out ") + c.options + " x.dat", cwd, dir.File("err"));
    EXPECT_EQ(x.status, c.status) << c.options;
    EXPECT_EQ(x.err, c.message) << c.options;
    EXPECT_EQ(Text(test::ReadFileBytes(dir.File("out/a.txt"))), c.kept_or_new) << c.options;
  }
}

// On a terminal parcel asks for each existing file; the answers decide file by file.
TEST_F(ParcelCli, ExistingFilesAskOnATerminal) {
  const std::string cwd = dir.Path();
  ASSERT_EQ(Parcel("a -q -r x.dat a.txt sub", cwd).status, 0);
  const Bytes a_new = test::ReadFileBytes(dir.File("a.txt"));
  const Bytes b_new = test::ReadFileBytes(dir.File("sub/b.bin"));
  const Bytes a_mine = test::ToBytes("mine\n"), b_mine = test::ToBytes("mine too\n");
  struct Case {
    const char* answers;
    int status;
    bool a_replaced, b_replaced, asked_for_b;
  } cases[] = {
      {"n\nA\n", 0, false, true, true},
      {"y\nN\n", 0, true, false, true},
      {"maybe\ny\nn\n", 0, true, false, true},  // an answer it does not know is asked again
      {"q\n", 1, false, false, false},
  };
  // On one thread, and with the entries written at once, where each question still comes in
  // its turn and holds back what follows it.
  for (const Case& c : cases)
    for (const char* jobs : {"-j1", "-j8"}) {
      ::mkdir(dir.File("out").c_str(), 0755);
      ::mkdir(dir.File("out/sub").c_str(), 0755);
      test::WriteFileBytes(dir.File("out/a.txt"), a_mine);
      test::WriteFileBytes(dir.File("out/sub/b.bin"), b_mine);

      const TRun run = OnTerminal({"x", "-q", jobs, "-d", "out", "x.dat"}, cwd, c.answers);
      const std::string& seen = run.out;
      EXPECT_EQ(run.status, c.status) << jobs << " " << c.answers << seen;
      EXPECT_NE(seen.find("parcel: overwrite 'out/a.txt'? [y]es, [n]o, [A]ll, [N]one, [q]uit: "),
                std::string::npos)
          << seen;
      EXPECT_EQ(seen.find("overwrite 'out/sub/b.bin'?") != std::string::npos, c.asked_for_b)
          << c.answers << seen;
      EXPECT_EQ(test::ReadFileBytes(dir.File("out/a.txt")), c.a_replaced ? a_new : a_mine)
          << c.answers;
      EXPECT_EQ(test::ReadFileBytes(dir.File("out/sub/b.bin")), c.b_replaced ? b_new : b_mine)
          << c.answers;
    }
}

// Changing an archive copies the members it does not touch as they are stored. A locked member
// makes this visible: it could not be recoded without its key.
TEST_F(ParcelCli, AddReplacesAndKeepsOtherMembersByteForByte) {
  const std::string cwd = dir.Path();
  ASSERT_EQ(Parcel("a -q -k 77 x.dat a.txt", cwd).status, 0);
  const Bytes first = MemberBytes(test::ReadFileBytes(dir.File("x.dat")), "a.txt");
  // MemberBytes returns nothing for a missing member, so without this check the later comparisons
  // could pass on two empty results.
  ASSERT_FALSE(first.empty());

  // Added with another method and without the key: a.txt's stored bytes are not recoded.
  ASSERT_EQ(Parcel("a -q -m RLE -r x.dat sub", cwd).status, 0);
  EXPECT_EQ(MemberBytes(test::ReadFileBytes(dir.File("x.dat")), "a.txt"), first);
  const TRun list = Parcel("l x.dat", cwd);
  EXPECT_NE(list.out.find("2 files"), std::string::npos) << list.out;

  test::WriteFileBytes(dir.File("sub/b.bin"), test::ToBytes("new content\n"));
  const TRun replaced = Parcel("a x.dat sub/b.bin", cwd);
  EXPECT_EQ(replaced.status, 0) << replaced.out;
  EXPECT_EQ(replaced.out, "x.dat: 0 files added, 1 replaced, 2 files in the archive\n");
  // b.bin was added without a key, and giving one does not get in the way of reading it.
  EXPECT_EQ(Parcel("p -k 77 x.dat sub/b.bin", cwd).out, "new content\n");
  EXPECT_EQ(MemberBytes(test::ReadFileBytes(dir.File("x.dat")), "a.txt"), first);

  // With -n the existing members are dropped, which is why one file remains where there were two.
  const TRun fresh = Parcel("a -n x.dat a.txt", cwd);
  EXPECT_EQ(fresh.out, "x.dat: 1 file added, 0 replaced, 1 file in the archive\n");
}

TEST_F(ParcelCli, AddNeverReplacesAFileThatIsNoArchive) {
  const std::string cwd = dir.Path();
  // One text is shorter than the 21-byte archive header and the other is 40 bytes long, so both a
  // file too short to be an archive and one with a wrong header are tried.
  for (const char* content : {"notes", "a longer text that is no archive at all\n"}) {
    test::WriteFileBytes(dir.File("notes.txt"), test::ToBytes(content));
    const TRun run = Parcel("a notes.txt a.txt", cwd);
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_NE(run.out.find("(use -n to replace it)"), std::string::npos) << run.out;
    EXPECT_EQ(Text(test::ReadFileBytes(dir.File("notes.txt"))), content);
  }
}

TEST_F(ParcelCli, DeleteRemovesMembersOrNothing) {
  const std::string cwd = dir.Path();
  ASSERT_EQ(Parcel("a -q -r x.dat a.txt sub", cwd).status, 0);
  const Bytes before = test::ReadFileBytes(dir.File("x.dat"));
  // a.txt exists and comes first, yet it must survive: all names are matched before anything is
  // removed.
  const TRun typo = Parcel("d x.dat a.txt sub/nope", cwd);
  EXPECT_EQ(typo.status, 1);
  EXPECT_EQ(typo.out, "parcel: x.dat: no entry named 'sub/nope'; nothing deleted\n");
  EXPECT_EQ(test::ReadFileBytes(dir.File("x.dat")), before);

  // The name matches in any case, and the message shows it as it is stored, not as it was typed.
  const TRun d = Parcel("d -v x.dat A.TXT", cwd);
  EXPECT_EQ(d.status, 0) << d.out;
  EXPECT_EQ(d.out, "deleted a.txt\nx.dat: 1 file deleted, 1 file in the archive\n");
  EXPECT_EQ(MemberBytes(test::ReadFileBytes(dir.File("x.dat")), "sub\\b.bin"),
            MemberBytes(before, "sub\\b.bin"));
  // The full listing also shows that neither run left a temporary file.
  EXPECT_EQ(test::ListDirectoryNames(dir.Path()),
            (std::vector<std::string>{"a.txt", "sub", "x.dat"}));
}

TEST_F(ParcelCli, PrintWritesEntriesToStandardOutput) {
  const std::string cwd = dir.Path();
  test::WriteFileBytes(dir.File("c.txt"), test::ToBytes("charlie\n"));
  ASSERT_EQ(Parcel("a -q -k 5 x.dat a.txt c.txt", cwd).status, 0);
  // Standard error is kept apart so that out holds the data of the entries alone, joined with
  // nothing between them.
  const TRun all = Parcel("p -k 5 x.dat", cwd, dir.File("err"));
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.out, "alpha alpha alpha alpha\ncharlie\n");
  EXPECT_EQ(Parcel("p -k 5 x.dat C.TXT", cwd).out, "charlie\n");
  const TRun no_key = Parcel("p x.dat c.txt", cwd, dir.File("err"));
  EXPECT_EQ(no_key.status, 1);
  EXPECT_EQ(no_key.err, "parcel: x.dat: entry 'c.txt': File locked -- valid key required\n");
  EXPECT_EQ(Parcel("p -k 5 x.dat nothing", cwd).status, 1);
}

// One line of summary on success for every command; -q nothing; -v each name.
TEST_F(ParcelCli, OutputIsOneSummaryLineQuietOrVerbose) {
  const std::string cwd = dir.Path();
  struct Case {
    const char* args;
    const char* out;
  } cases[] = {
      {"a -r x.dat a.txt sub", "x.dat: 2 files added, 0 replaced, 2 files in the archive\n"},
      {"-q a x.dat a.txt", ""},
      {"a -v x.dat a.txt",
       "replaced a.txt\nx.dat: 0 files added, 1 replaced, 2 files in the archive\n"},
      {"t x.dat", "x.dat: 2 files tested, all OK\n"},
      {"t -v x.dat", "OK a.txt\nOK sub/b.bin\nx.dat: 2 files tested, all OK\n"},
      {"t -q x.dat", ""},
      {"x -d o1 x.dat", "x.dat: 2 files extracted\n"},
      {"x -v -d o2 x.dat", "o2/a.txt\no2/sub/b.bin\nx.dat: 2 files extracted\n"},
      {"x -q -d o3 x.dat", ""},
      {"x --skip-existing -d o3 x.dat", "x.dat: 0 files extracted, 2 existing kept\n"},
      {"d -q x.dat sub/b.bin", ""},
      {"encode -m lh5 a.txt a.lh5", "a.txt: 24 bytes encoded with LH5 to 19 bytes in 'a.lh5'\n"},
      {"decode -m LH5 -s 24 a.lh5 back",
       "a.lh5: 19 bytes decoded with LH5 to 24 bytes in 'back'\n"},
      {"-q encode -m RLE a.txt a.rle", ""},
      {"encode -m 2 a.txt a.lzh", "a.txt: 24 bytes encoded with LZH to 9 bytes in 'a.lzh'\n"},
  };
  for (const Case& c : cases) {
    const TRun run = Parcel(c.args, cwd, dir.File("err"));
    EXPECT_EQ(run.status, 0) << c.args << ": " << run.err;
    EXPECT_EQ(run.out, c.out) << c.args;
    EXPECT_EQ(run.err, "") << c.args;
  }
}

// Stored names must be relative, so a leading / or any run of leading ../ is taken off, and the
// warning quotes exactly what was removed. The commands run in sub so that .. has somewhere to go.
TEST_F(ParcelCli, LeadingSlashAndDotDotAreStrippedWithAWarning) {
  const std::string sub = dir.File("sub");
  struct Case {
    std::string arg;
    std::string stored;
    std::string warning;
  } cases[] = {
      {"../a.txt", "a.txt", "parcel: warning: removing leading '../' from '../a.txt'\n"},
      {"../../" + dir.Path().substr(1) + "/a.txt", "", ""},  // filled below
      {dir.File("a.txt"), dir.Path().substr(1) + "/a.txt",
       "parcel: warning: removing leading '/' from '" + dir.File("a.txt") + "'\n"},
      {"b.bin", "b.bin", ""},
  };
  // From the sub-directory, "../../../<dir>/a.txt" climbs to / first; how far depends on the
  // depth of the temporary directory, so take the case from the path itself.
  std::string up;
  // One ../ for each slash in the path: /tmp/x/sub has three, and ../../../ leads from there to
  // the root, after which tmp/x/a.txt names the file again.
  for (char c : sub) up += c == '/' ? "../" : "";
  cases[1] = {up + dir.Path().substr(1) + "/a.txt", dir.Path().substr(1) + "/a.txt",
              "parcel: warning: removing leading '" + up + "' from '" + up + dir.Path().substr(1) +
                  "/a.txt'\n"};
  for (const Case& c : cases) {
    const TRun run = Parcel("a -n ../y.dat '" + c.arg + "'", sub, dir.File("err"));
    EXPECT_EQ(run.status, 0) << c.arg << ": " << run.err;
    EXPECT_EQ(run.err, c.warning) << c.arg;
    // The two spaces and the newline enclose the stored name, so a remaining prefix would show.
    EXPECT_NE(Parcel("l y.dat", dir.Path()).out.find("  " + c.stored + "\n"), std::string::npos)
        << c.arg;
  }
  // Only leading steps are taken off; a .. further inside the name ends in status 1.
  const TRun inner = Parcel("a -n ../y.dat 'x/../../a.txt'", sub);
  EXPECT_EQ(inner.status, 1) << inner.out;
}

// A crafted name can neither forge a line nor drive the terminal: l, -v and messages escape it.
TEST_F(ParcelCli, ControlCharactersInNamesAreEscaped) {
  // The newline would start a line that looks like a message of parcel, \x1b[31m would turn the
  // terminal red and \a would ring its bell. shown is the same name as printed: \n and \a as
  // letters, the escape character as octal \033.
  const std::string evil = "ok\nparcel- forged\x1b[31m\a";  // no ":", which names a drive
  const std::string shown = "ok\\nparcel- forged\\033[31m\\a";
  test::TArchiveBuilder builder;
  builder.Stored(evil, test::ToBytes("data"));
  test::WriteFileBytes(dir.File("evil.dat"), builder.Build());
  // The sum is off by one, and the method is no longer the stored one, so the entry is expanded
  // and checked, and the error message has to print its name.
  builder.entries[0].checksum += 1;  // damaged: the message names the entry
  builder.entries[0].method = kMethodRunLength;
  test::WriteFileBytes(dir.File("bad.dat"), builder.Build());
  const std::string cwd = dir.Path();
  struct Case {
    const char* args;
    int status;
  } cases[] = {{"l evil.dat", 0},
               {"t -v evil.dat", 0},
               {"x -v -d out evil.dat", 0},
               {"t bad.dat", 1},
               {"p bad.dat", 1}};
  for (const Case& c : cases) {
    const TRun run = Parcel(c.args, cwd);
    EXPECT_EQ(run.status, c.status) << c.args << ": " << run.out;
    // Three checks: the escaped name is there, no raw escape character got through, and no line
    // begins with the forged text.
    EXPECT_NE(run.out.find(shown), std::string::npos) << c.args << ": " << run.out;
    EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << c.args;
    EXPECT_EQ(run.out.find("\nparcel- forged"), std::string::npos) << c.args;
  }

  // The progress bar on a terminal: an entry that is coded, so that the bar is drawn for it.
  test::TArchiveBuilder coded;
  coded.Packed(evil, test::ToBytes(std::string(3000, 'z')), kMethodLZH);
  test::WriteFileBytes(dir.File("coded.dat"), coded.Build());
  const TRun bar = OnTerminal({"t", "coded.dat"}, cwd);
  EXPECT_EQ(bar.status, 0) << bar.out;
  EXPECT_NE(bar.out.find(shown + " [####"), std::string::npos) << bar.out;
  // Looks only for the colour sequence from the name, since this check should not depend on what
  // the progress bar itself sends to the terminal.
  EXPECT_EQ(bar.out.find("\x1b[31m"), std::string::npos) << bar.out;
  EXPECT_EQ(bar.out.find('\a'), std::string::npos) << bar.out;
}

// The new archive is written beside the old one and takes its name at the end. A file that happens
// to be called x.dat.part must not be touched, and a run that fails on missing.txt must leave
// x.dat as it was.
TEST_F(ParcelCli, SideFileHasAUniqueNameAndIsGoneAfterwards) {
  const std::string cwd = dir.Path();
  test::WriteFileBytes(dir.File("x.dat.part"), test::ToBytes("someone's file"));
  ASSERT_EQ(Parcel("a -q x.dat a.txt", cwd).status, 0);
  EXPECT_EQ(Text(test::ReadFileBytes(dir.File("x.dat.part"))), "someone's file");
  const Bytes archive = test::ReadFileBytes(dir.File("x.dat"));
  EXPECT_EQ(Parcel("a -q x.dat a.txt missing.txt", cwd).status, 1);
  EXPECT_EQ(test::ReadFileBytes(dir.File("x.dat")), archive);
  EXPECT_EQ(test::ListDirectoryNames(cwd),
            (std::vector<std::string>{"a.txt", "sub", "x.dat", "x.dat.part"}));
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("x.dat").c_str(), &st), 0);
  // umask can be read only by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the expected mode is 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);  // not mkstemp's 0600
}

// SIGINT, SIGTERM or SIGQUIT while a new file is being written (the archive by a, a member by x)
// removes it, and what had the name stays as it was.
TEST_F(ParcelCli, NewFilesAreRemovedOnSigintSigtermAndSigquit) {
  const std::string cwd = dir.Path();
  ASSERT_EQ(Parcel("a -q x.dat a.txt", cwd).status, 0);
  const Bytes archive = test::ReadFileBytes(dir.File("x.dat"));
  // Bytes that code and expand slowly enough that parcel is caught while it writes; it is
  // stopped there, so the signal arrives while the new file exists, however fast or loaded the
  // machine is.
  Bytes big = test::RandomBytes(16 << 20, 5);
  for (uint8_t& b : big) b = static_cast<uint8_t>(b % 200);
  test::WriteFileBytes(dir.File("big.bin"), big);
  ASSERT_EQ(Parcel("a -q -m LZH big.dat big.bin", cwd).status, 0);
  // Three such entries written at once: each file is in place whole or not at all.
  ASSERT_EQ(::link(dir.File("big.bin").c_str(), dir.File("big2.bin").c_str()), 0);
  ASSERT_EQ(::link(dir.File("big.bin").c_str(), dir.File("big3.bin").c_str()), 0);
  ASSERT_EQ(Parcel("a -q -m LZH three.dat big.bin big2.bin big3.bin", cwd).status, 0);
  ASSERT_EQ(::mkdir(dir.File("out").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.File("out3").c_str(), 0755), 0);
  const auto temporaries = [&](const std::string& where) {
    std::vector<std::string> found;
    for (const std::string& name : test::ListDirectoryNames(where))
      if (name.starts_with(".bootleaf-")) found.push_back(name);
    return found;
  };
  const struct {
    std::vector<const char*> args;
    std::string where, made;                 // the directory watched, the file a finished run makes
    std::vector<std::string> whole_or_none;  // files a run on threads may have put in place
  } runs[] = {{{"a", "-q", "-m", "LH5", "x.dat", "big.bin"}, cwd, "", {}},
              {{"x", "-q", "-d", "out", "big.dat"}, dir.File("out"), dir.File("out/big.bin"), {}},
              {{"x", "-q", "-j", "3", "-d", "out3", "three.dat"},
               dir.File("out3"),
               dir.File("out3/big3.bin"),
               {dir.File("out3/big.bin"), dir.File("out3/big2.bin")}}};
  for (const auto& run : runs) {
    for (int sig : {SIGINT, SIGTERM, SIGQUIT}) {
      bool caught = false;
      for (int attempt = 0; attempt < 20 && !caught; ++attempt) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
          if (::chdir(cwd.c_str()) != 0) ::_exit(99);
          const rlimit no_core{0, 0};  // SIGQUIT would dump one
          ::setrlimit(RLIMIT_CORE, &no_core);
          ::signal(sig, SIG_DFL);  // a run in the background may have it ignored, which is kept
          const std::string parcel = std::string(BOOTLEAF_BINARY_DIR) + "/parcel";
          std::vector<char*> argv{const_cast<char*>("parcel")};
          for (const char* arg : run.args) argv.push_back(const_cast<char*>(arg));
          argv.push_back(nullptr);
          ::execv(parcel.c_str(), argv.data());
          ::_exit(98);
        }
        bool exited = false;
        int raw = 0;
        while (!exited && temporaries(run.where).empty())
          exited = ::waitpid(child, &raw, WNOHANG) == child;
        if (!exited) {
          ::kill(child, SIGSTOP);
          ::waitpid(child, &raw, WUNTRACED);
          caught = WIFSTOPPED(raw) && !temporaries(run.where).empty();  // else it just finished
          ::kill(child, sig);
          ::kill(child, SIGCONT);
          ASSERT_EQ(::waitpid(child, &raw, 0), child);
        }
        if (caught) {
          EXPECT_TRUE(WIFSIGNALED(raw) && WTERMSIG(raw) == sig) << run.args[0] << sig;
        }
        EXPECT_TRUE(temporaries(run.where).empty()) << run.args[0] << sig;
        for (const std::string& file : run.whole_or_none) {
          if (test::FileExists(file)) {
            EXPECT_TRUE(test::ReadFileBytes(file) == big) << file << " cut, signal " << sig;
          }
          ::unlink(file.c_str());
        }
        if (!caught) {  // undo a run that finished
          if (run.made.empty()) {
            ASSERT_EQ(Parcel("a -q -n x.dat a.txt", cwd).status, 0);
          } else {
            ::unlink(run.made.c_str());
          }
        }
      }
      EXPECT_TRUE(caught) << "parcel " << run.args[0] << " was never caught writing, signal "
                          << sig;
      EXPECT_EQ(test::ReadFileBytes(dir.File("x.dat")), archive) << sig;
      if (!run.made.empty()) {
        EXPECT_FALSE(test::FileExists(run.made)) << sig;
      }
    }
  }
}

// A FIFO has no size to record before its data: it is passed over, and nothing waits on it.
TEST_F(ParcelCli, FifosAreNotAdded) {
  const std::string cwd = dir.Path();
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  // Passing over the FIFO is a warning and not a failure: a.txt is still added and the status is
  // 0, whereas a missing file gives 1.
  const TRun run = Parcel("a x.dat a.txt fifo", cwd, dir.File("err"));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "parcel: warning: 'fifo' is not a regular file: not added\n");
  EXPECT_EQ(Parcel("l x.dat", cwd).out.find("fifo"), std::string::npos);
}

// The stored method carries a sum the engine never checks: t and p check it, x warns.
TEST_F(ParcelCli, StoredEntriesWithAWrongSumAreDamage) {
  test::TArchiveBuilder builder;
  builder.Stored("good.txt", test::ToBytes("good\n"));
  builder.Stored("bad.bin", test::ToBytes("bytes overwritten\n"));
  // entries follows the order of the Stored calls, so this is bad.bin. Only the recorded sum
  // changes and the data stay readable.
  builder.entries[1].checksum += 8;
  test::WriteFileBytes(dir.File("s.dat"), builder.Build());
  const std::string cwd = dir.Path();
  const char* damage =
      "parcel: s.dat: entry 'bad.bin': Bad checksum during expansion -- data may "
      "be invalid\n";
  const TRun t = Parcel("t s.dat", cwd, dir.File("err"));
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.err, damage);
  const TRun p = Parcel("p s.dat bad.bin", cwd, dir.File("err"));
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.err, damage);
  // x still writes the doubtful file, names where it went and extracts the good one too, but ends
  // with status 1 so that a script notices.
  const TRun x = Parcel("x -d out s.dat", cwd, dir.File("err"));
  EXPECT_EQ(x.status, 1);
  EXPECT_EQ(x.err,
            "parcel: warning: s.dat: entry 'bad.bin': stored data do not match the "
            "checksum (written as 'out/bad.bin')\n");
  EXPECT_EQ(Text(test::ReadFileBytes(dir.File("out/bad.bin"))), "bytes overwritten\n");
  EXPECT_EQ(Text(test::ReadFileBytes(dir.File("out/good.txt"))), "good\n");
}

// The side files new files are written to before they take their names.
std::vector<std::string> SideFiles(const std::string& where) {
  std::vector<std::string> found;
  for (const std::string& name : test::ListDirectoryNames(where))
    if (name.starts_with(".bootleaf-")) found.push_back(name);
  return found;
}

// A write that fails (the file size limit here, a full disk alike) never replaces a file: with
// -f, after "yes" at the prompt, or in the archive a rewrites; the message says what became of
// the name.
TEST_F(ParcelCli, FailedWriteLeavesTheExistingFile) {
  const std::string cwd = dir.Path();
  test::WriteFileBytes(dir.File("big.bin"), test::RandomBytes(3 << 20, 8));
  ASSERT_EQ(Parcel("a -q -m RLE big.dat big.bin", cwd).status, 0);
  const Bytes archive = test::ReadFileBytes(dir.File("big.dat"));
  ::mkdir(dir.File("out").c_str(), 0755);
  // 1000 blocks: 512 000 bytes for sh, 1 024 000 for bash; less than either file either way.
  const std::string limit = "ulimit -f 1000";

  TRun x = Parcel("x -q -f -d out big.dat", cwd, dir.File("err"), "", limit);
  EXPECT_EQ(x.status, 1);
  EXPECT_EQ(x.err, "parcel: big.dat: entry 'big.bin': cannot write 'out/big.bin': " +
                       std::string(std::strerror(EFBIG)) + " ('out/big.bin' was not written)\n");
  EXPECT_FALSE(test::FileExists(dir.File("out/big.bin")));

  test::WriteFileBytes(dir.File("out/big.bin"), test::ToBytes("older"));
  x = Parcel("x -q -f -d out big.dat", cwd, dir.File("err"), "", limit);
  EXPECT_EQ(x.status, 1);
  EXPECT_NE(x.err.find(" ('out/big.bin' was left as it was)\n"), std::string::npos) << x.err;
  EXPECT_EQ(Text(test::ReadFileBytes(dir.File("out/big.bin"))), "older");

  test::TTerminalOptions options;
  options.cwd = cwd;
  options.typed = "y\n\x04";
  const test::TTerminalRun asked = test::RunOnTerminal(
      {"/bin/sh", "-c", limit + " && exec " BOOTLEAF_BINARY_DIR "/parcel x -d out big.dat"},
      options);
  EXPECT_EQ(asked.exit_code, 1) << asked.screen;
  EXPECT_NE(asked.screen.find("overwrite 'out/big.bin'?"), std::string::npos) << asked.screen;
  EXPECT_NE(asked.screen.find("was left as it was"), std::string::npos) << asked.screen;
  EXPECT_EQ(Text(test::ReadFileBytes(dir.File("out/big.bin"))), "older");
  EXPECT_TRUE(SideFiles(dir.File("out")).empty());

  const TRun a = Parcel("a -q -m NON big.dat a.txt big.bin", cwd, dir.File("err"), "", limit);
  EXPECT_EQ(a.status, 1);
  EXPECT_NE(a.err.find(std::string(std::strerror(EFBIG)) + " ('big.dat' was left as it was)\n"),
            std::string::npos)
      << a.err;
  EXPECT_EQ(test::ReadFileBytes(dir.File("big.dat")), archive);
  EXPECT_TRUE(SideFiles(cwd).empty());
}

// Every kind of damage that keeps a file says so; a failure that keeps the name's old file says
// that instead.
TEST_F(ParcelCli, EachFailureSaysWhatBecameOfTheFile) {
  Bytes text;
  for (int i = 0; i < 400; ++i) text = text + test::ToBytes("line " + std::to_string(i) + "\n");
  const std::string kept = " (the damaged file 'out/e.bin' was kept)";
  struct Case {
    const char* what;
    std::function<void(test::TArchiveBuilder&)> build;
    std::string message;
  } cases[] = {
      {"bad checksum",
       [&](test::TArchiveBuilder& b) {
         b.Packed("e.bin", text, kMethodLZH);
         b.entries[0].checksum ^= 1;
       },
       "Bad checksum during expansion -- data may be invalid" + kept},
      {"size mismatch",
       [&](test::TArchiveBuilder& b) {
         // The data make more than the header says: the zeros of the last run that it cuts
         // leave the sum as it was, so only the size tells.
         b.Packed("e.bin", test::ToBytes("head") + Bytes(100000, 0), kMethodRunLength);
         b.entries[0].expanded_size -= 1000;
       },
       "Expanded size differs from the entry header -- data may be invalid" + kept},
      {"stored data ended",
       [&](test::TArchiveBuilder& b) {
         b.Packed("e.bin", text, kMethodLZH);
         b.entries[0].stored.resize(b.entries[0].stored.size() / 2);
       },
       "Stored data ended before the entry was complete -- data may be invalid" + kept},
      {"bad decode table",
       [&](test::TArchiveBuilder& b) {
         b.Packed("e.bin", text, kMethodLZH5);
         b.entries[0].stored[3] = 0xFF;
       },
       "Bad decode table in archive!" + kept},
      {"wrong key",
       [&](test::TArchiveBuilder& b) {
         b.Packed("e.bin", text, kMethodLZH);
         b.entries[0].lock_flag = 1;
       },
       "File locked -- valid key required ('out/e.bin' was not written)"},
  };
  const std::string cwd = dir.Path();
  for (const Case& c : cases) {
    ::unlink(dir.File("out/e.bin").c_str());
    test::TArchiveBuilder builder;
    c.build(builder);
    test::WriteFileBytes(dir.File("e.dat"), builder.Build());
    const TRun x = Parcel("x -q -d out e.dat", cwd, dir.File("err"));
    EXPECT_EQ(x.status, 1) << c.what;
    EXPECT_EQ(x.err, "parcel: e.dat: entry 'e.bin': " + c.message + "\n") << c.what;
  }
}

// Expanded data may reach the terminal whatever stands between (a pager, tee), so p draws no bar
// into them; t, which writes no data, does.
TEST_F(ParcelCli, PrintNeverShowsProgress) {
  const std::string cwd = dir.Path();
  test::WriteFileBytes(dir.File("c.txt"), test::ToBytes(std::string(30000, 'c')));
  ASSERT_EQ(Parcel("a -q -m LZH c.dat c.txt", cwd).status, 0);
  test::TTerminalOptions options;
  options.cwd = cwd;
  const test::TTerminalRun piped = test::RunOnTerminal(
      {"/bin/sh", "-c", BOOTLEAF_BINARY_DIR "/parcel p c.dat | wc -c"}, options);
  EXPECT_EQ(piped.exit_code, 0);
  EXPECT_EQ(piped.screen.find("c.txt ["), std::string::npos) << piped.screen;
  EXPECT_NE(piped.screen.find("30000"), std::string::npos) << piped.screen;
  const TRun tested = OnTerminal({"t", "c.dat"}, cwd);
  EXPECT_NE(tested.out.find("c.txt ["), std::string::npos) << tested.out;
}

// -j takes a count of threads, said as such; each command that codes takes it alike.
TEST_F(ParcelCli, JobsTakeOneToTheMost) {
  const std::string cwd = dir.Path();
  for (const char* args : {"a -j 0 x.dat a.txt", "a -j 257 x.dat a.txt", "a -j two x.dat a.txt",
                           "a -j 3x x.dat a.txt", "encode -m LZH -j -1 a.txt a.lzh"}) {
    const TRun run = Parcel(args, cwd, dir.File("err"));
    EXPECT_EQ(run.status, 2) << args;
    EXPECT_EQ(run.err, "parcel: -j takes 1 to 256 (see parcel --help)\n") << args;
  }
  EXPECT_EQ(Parcel("a -q -j 256 x.dat a.txt", cwd).status, 0);
  EXPECT_EQ(Parcel("encode -m LH5 -j 1 a.txt a.lh5", cwd).status, 0);
}

// Threads that cannot start (their stacks do not fit the address space allowed) leave parcel to
// code on fewer, or on one, to the same archive; memory that runs out is one line, exit 1, and
// no side file. Not under AddressSanitizer, whose shadow memory fits no such limit.
TEST_F(ParcelCli, ThreadsAndMemoryThatRunOut) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool kLimitsAddressSpace = false;
#else
  constexpr bool kLimitsAddressSpace = true;
#endif
  const std::string cwd = dir.Path();
  Bytes text;
  while (text.size() < (1500u << 10)) text = text + test::ReadCorpus("text.txt");
  test::WriteFileBytes(dir.File("t.txt"), text);
  for (const char* method : {"LZH", "LH5"}) {
    SCOPED_TRACE(method);
    ASSERT_EQ(Parcel(std::string("a -q -n -j 1 -m ") + method + " one.dat t.txt", cwd).status, 0);
    if (!kLimitsAddressSpace) continue;
    const TRun run = Parcel(std::string("a -q -n -j 64 -m ") + method + " many.dat t.txt", cwd,
                            dir.File("err"), "", "ulimit -v 60000");
    if (run.status == 0) {
      EXPECT_EQ(run.err, "");
      EXPECT_EQ(test::ReadFileBytes(dir.File("many.dat")),
                test::ReadFileBytes(dir.File("one.dat")));
    } else {
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err,
                "parcel: many.dat: entry 't.txt': Out of memory ('many.dat' was not written)\n");
    }
    ::unlink(dir.File("many.dat").c_str());
    EXPECT_TRUE(SideFiles(cwd).empty());
  }
}

// Three entries that each method codes (runs for RLE): cut at every byte, the archive fails
// both its test and its extraction, whether the cut falls in a header, a name or the data.
TEST_F(ParcelCli, AnArchiveCutAtAnyByteFailsTestAndExtraction) {
  const std::string cwd = dir.Path();
  test::WriteFileBytes(dir.File("r1"), test::ToBytes(std::string(90, 'a') + "\n"));
  test::WriteFileBytes(dir.File("r2"),
                       test::ToBytes(std::string(40, 'b') + "-" + std::string(40, 'c')));
  test::WriteFileBytes(dir.File("r3"), test::ToBytes(std::string(70, 'd')));
  for (const char* method : {"NON", "RLE", "LZH", "LH5"}) {
    ASSERT_EQ(Parcel(std::string("a -q -n -m ") + method + " whole.dat r1 r2 r3", cwd).status, 0);
    const Bytes whole = test::ReadFileBytes(dir.File("whole.dat"));
    const std::string listing = Parcel("l whole.dat", cwd).out;
    std::size_t coded = 0;  // rows whose method column shows the method
    for (std::size_t at = 0;
         (at = listing.find(std::string(" ") + method + "  ", at)) != std::string::npos; ++at)
      ++coded;
    EXPECT_EQ(coded, 3u) << method << " codes every entry:\n" << listing;
    test::TTempDir cuts;
    for (std::size_t size = 0; size <= whole.size(); ++size)
      test::WriteFileBytes(cuts.File(std::to_string(size)),
                           Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size)));
    // One shell for all the runs, which names the commands that succeed (Parcel's line starts
    // with the program, so a quiet listing comes first).
    const std::string parcel = std::string(BOOTLEAF_BINARY_DIR) + "/parcel";
    const TRun run = Parcel("l -q whole.dat; cd '" + cuts.Path() + "' && for f in *; do " + parcel +
                                " t $f >/dev/null 2>&1 && echo t$f; " + parcel +
                                " x -q -d o$f $f >/dev/null 2>&1 && echo x$f; done",
                            cwd);
    const std::string end = std::to_string(whole.size());
    EXPECT_EQ(run.out, "t" + end + "\nx" + end + "\n") << method;
  }
}

TEST_F(ParcelCli, AFileTooShortForAnArchiveHeaderIsNoArchive) {
  const std::string cwd = dir.Path();
  const struct {
    std::size_t size;
    const char* shown;
  } files[] = {{0, "0 bytes"}, {1, "1 byte"}, {17, "17 bytes"}, {20, "20 bytes"}};
  for (const auto& f : files) {
    test::WriteFileBytes(dir.File("notes.txt"), Bytes(f.size, 'n'));
    for (const char* command : {"t", "l", "p", "x -d out"}) {
      const TRun run = Parcel(std::string(command) + " notes.txt", cwd);
      EXPECT_EQ(run.status, 1) << command << " " << f.size;
      EXPECT_EQ(run.out, std::string("parcel: 'notes.txt' is not an archive (") + f.shown +
                             ", shorter than an archive header)\n")
          << command;
    }
  }
  EXPECT_FALSE(test::FileExists(dir.File("out")));
}

// Method 9, or the custom method (no handler here): an entry whose data nothing expands.
TEST_F(ParcelCli, EntriesOfUnknownMethodsAreErrorsNamingEntryAndMethod) {
  const std::string cwd = dir.Path();
  for (const uint8_t method : {uint8_t{9}, uint8_t{kMethodCustom}}) {
    test::TArchiveBuilder builder;
    builder.Stored("first.txt", test::ToBytes("first\n"));
    builder.Add({"wox_s32.exe", test::ToBytes("xx"), 1000000, method, 0});
    test::WriteFileBytes(dir.File("m.dat"), builder.Build());
    const std::string cause =
        method == 9 ? "uses method 9, which this program does not know"
                    : "uses the custom method (3), and no OnExpand handler expands it";
    const TRun t = Parcel("t m.dat", cwd);
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out, "parcel: m.dat: entry 'wox_s32.exe': The entry " + cause + "\n");
    test::TTempDir out;
    const TRun x = Parcel("x -q -d '" + out.Path() + "' m.dat", cwd);
    EXPECT_EQ(x.status, 1);
    EXPECT_EQ(x.out, "parcel: m.dat: entry 'wox_s32.exe': Entry 'wox_s32.exe' " + cause + " ('" +
                         out.File("wox_s32.exe") + "' was not written)\n");
    EXPECT_TRUE(test::FileExists(out.File("first.txt")));
    EXPECT_FALSE(test::FileExists(out.File("wox_s32.exe")));
    EXPECT_EQ(Parcel("l m.dat", cwd).status, 0);  // a listing shows it as it is
  }
}

// A total of 0 ends an archive before its first entry: a reader never sees what follows.
TEST_F(ParcelCli, OnlyEmptyFilesAreRefusedAndDataPastTheLastEntryIsReported) {
  const std::string cwd = dir.Path();
  test::WriteFileBytes(dir.File("e1"), Bytes{});
  test::WriteFileBytes(dir.File("e2"), Bytes{});
  const TRun empty = Parcel("a -n x.dat e1 e2", cwd);
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out,
            "parcel: x.dat: An archive of only empty files cannot be written: it would read as "
            "an empty archive (its header's total is 0) ('x.dat' was not written)\n");
  EXPECT_FALSE(test::FileExists(dir.File("x.dat")));
  EXPECT_EQ(Parcel("a -q x.dat e1 a.txt", cwd).status, 0);  // with data they are reached

  test::TArchiveBuilder builder;
  builder.Stored("e1", Bytes{}).Stored("e2", Bytes{});
  test::WriteFileBytes(dir.File("zero.dat"), builder.Build(0));
  const std::string following =
      "54 bytes follow the archive header (not part of the archive: its header counts no more)";
  const TRun l = Parcel("l zero.dat", cwd, dir.File("err"));
  EXPECT_EQ(l.status, 0);
  EXPECT_NE(l.out.find("0 files"), std::string::npos) << l.out;
  EXPECT_EQ(l.err, "parcel: warning: zero.dat: " + following + "\n");
  const TRun t = Parcel("t zero.dat", cwd);
  EXPECT_EQ(t.status, 1);
  EXPECT_EQ(t.out, "parcel: zero.dat: 0 files tested, OK, but " + following + "\n");

  // Other data behind a whole archive are reported the same way.
  Bytes two = test::ReadFileBytes(dir.File("x.dat"));
  two.insert(two.end(), {'m', 'o', 'r', 'e'});
  test::WriteFileBytes(dir.File("two.dat"), two);
  const TRun l2 = Parcel("l -q two.dat", cwd);
  EXPECT_EQ(l2.status, 0);
  EXPECT_EQ(l2.out,
            "parcel: warning: two.dat: 4 bytes follow the last entry (not part of the archive: "
            "its header counts no more)\n");
  EXPECT_EQ(Parcel("t two.dat", cwd).status, 1);
  // An update rewrites the archive alone, and says what it leaves out.
  const TRun a = Parcel("a -q two.dat sub/b.bin", cwd);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.out,
            "parcel: warning: two.dat: 4 bytes follow the last entry (not part of the archive: "
            "its header counts no more); the new archive leaves them out\n");
  EXPECT_EQ(Parcel("t two.dat", cwd).status, 0);
}

// The archive's names match in any letter case, and Windows holds one of such a pair.
TEST_F(ParcelCli, NamesDifferingOnlyInCaseAreRefusedAndTheExactOneIsTaken) {
  const std::string cwd = dir.Path();
  ::mkdir(dir.File("inc").c_str(), 0755);
  test::WriteFileBytes(dir.File("inc/xt_connmark.h"), test::ToBytes("lower\n"));
  test::WriteFileBytes(dir.File("inc/xt_CONNMARK.h"), test::ToBytes("upper\n"));
  ASSERT_EQ(Parcel("a -q x.dat a.txt", cwd).status, 0);
  const Bytes before = test::ReadFileBytes(dir.File("x.dat"));
  const TRun a = Parcel("a -r x.dat inc", cwd);
  EXPECT_EQ(a.status, 1);
  EXPECT_EQ(a.out,
            "parcel: 'inc/xt_CONNMARK.h' and 'inc/xt_connmark.h' differ only in letter case, and "
            "an archive cannot hold both (its names match in any case); nothing written\n");
  EXPECT_EQ(test::ReadFileBytes(dir.File("x.dat")), before);
  EXPECT_EQ(Parcel("a -q x.dat a.txt ./a.txt", cwd).status, 0);  // one file named twice

  // From another writer: both, and names with either separator.
  test::TArchiveBuilder builder;
  builder.Stored("Read.me", test::ToBytes("upper\n"))
      .Stored("read.me", test::ToBytes("lower\n"))
      .Stored("dir/fwd", test::ToBytes("forward\n"))
      .Stored("dir\\back", test::ToBytes("back\n"));
  test::WriteFileBytes(dir.File("dup.dat"), builder.Build());
  const struct {
    const char* names;
    const char* printed;
  } cases[] = {
      {"read.me", "lower\n"},
      {"Read.me", "upper\n"},
      {"READ.ME", "upper\nlower\n"},
      {"dir/fwd", "forward\n"},
      {"dir/back 'DIR\\FWD'", "forward\nback\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parcel(std::string("p dup.dat ") + c.names, cwd).out, c.printed) << c.names;
    test::TTempDir out;
    const TRun x = Parcel("x -q -d '" + out.Path() + "' dup.dat " + c.names, cwd);
    EXPECT_EQ(x.status, 0) << c.names << ": " << x.out;
    std::string extracted;
    for (const char* name : {"Read.me", "read.me", "dir/fwd", "dir/back"})
      if (test::FileExists(out.File(name))) extracted += Text(test::ReadFileBytes(out.File(name)));
    EXPECT_EQ(extracted, c.printed) << c.names;
  }
  const TRun d = Parcel("d -v dup.dat read.me dir/back", cwd);
  EXPECT_EQ(d.status, 0) << d.out;
  EXPECT_EQ(
      d.out,
      "deleted read.me\ndeleted dir/back\ndup.dat: 2 files deleted, 2 files in the archive\n");
  EXPECT_EQ(Parcel("p dup.dat", cwd).out, "upper\nforward\n");
}

// Names the host gives in UTF-8 are taken as they are, and shown once converted.
TEST_F(ParcelCli, AccentedNamesAreAddedRecursivelyAndShownAsTheyAre) {
  const std::string cwd = dir.Path();
  ::mkdir(dir.File("asciidir").c_str(), 0755);
  test::WriteFileBytes(dir.File("asciidir/na\xc3\xafve.txt"), test::ToBytes("naive\n"));
  const TRun a = Parcel("a -r x.dat asciidir", cwd);
  EXPECT_EQ(a.status, 0) << a.out;
  EXPECT_NE(Parcel("l x.dat", cwd).out.find("  asciidir/na\xc3\xafve.txt\n"), std::string::npos);
  EXPECT_EQ(Parcel("p x.dat 'asciidir/NA\xc3\xafVE.TXT'", cwd).out, "naive\n");
  test::WriteFileBytes(dir.File("caf\xc3\xa9"), test::ToBytes("a file, not a directory"));
  const TRun x = Parcel("x -q -d 'caf\xc3\xa9/o' x.dat", cwd);
  EXPECT_EQ(x.status, 1);
  EXPECT_NE(x.out.find("'caf\xc3\xa9"), std::string::npos) << x.out;
  EXPECT_EQ(x.out.find("\xc3\x83"), std::string::npos) << x.out;  // "Ã": converted twice
}

// A link that leads nowhere is passed over with a warning; the rest is written, and the exit
// status says that something was not.
TEST_F(ParcelCli, DanglingAndLoopingLinksAreSkippedWithAWarning) {
  const std::string cwd = dir.Path();
  ASSERT_EQ(::symlink("nowhere", dir.File("sub/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("self", dir.File("sub/self").c_str()), 0);
  ASSERT_EQ(::symlink("..", dir.File("sub/up").c_str()), 0);  // back above sub
  test::TTempDir elsewhere;  // for standard error: not below sub/up
  const TRun run = Parcel("a -r x.dat sub", cwd, elsewhere.File("err"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "parcel: warning: 'sub/dangling' is a symbolic link to nothing: not added\n"
            "parcel: warning: 'sub/self' is a symbolic link that loops: not added\n"
            "parcel: warning: 'sub/up/sub' is a symbolic link that loops: not added\n");
  EXPECT_EQ(run.out, "x.dat: 2 files added, 0 replaced, 2 files in the archive\n");
  const std::string listing = Parcel("l x.dat", cwd).out;
  EXPECT_NE(listing.find("  sub/b.bin\n"), std::string::npos) << listing;
  EXPECT_NE(listing.find("  sub/up/a.txt\n"), std::string::npos) << listing;
}

// A file whose size is a guess (those of /sys say 4096) gives less than its size: an error,
// and the archive stays as it was.
TEST_F(ParcelCli, AFileThatShrinksWhileReadLeavesTheArchiveAsItWas) {
  std::string guessed;
  for (const char* f : {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/kernel/profiling",
                        "/sys/kernel/uevent_seqnum"}) {
    struct stat st {};
    if (::stat(f, &st) == 0 && st.st_size == 4096 && ::access(f, R_OK) == 0) guessed = f;
  }
  if (guessed.empty()) GTEST_SKIP() << "no file of /sys with a guessed size here";
  const std::string cwd = dir.Path();
  ASSERT_EQ(Parcel("a -q x.dat a.txt", cwd).status, 0);
  const Bytes before = test::ReadFileBytes(dir.File("x.dat"));
  const TRun run = Parcel("a -q x.dat " + guessed, cwd);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("'" + guessed + "' shrank by "), std::string::npos) << run.out;
  EXPECT_EQ(test::ReadFileBytes(dir.File("x.dat")), before);
}

// The files below a directory, by path, depth first in name order; none when it is missing.
std::vector<std::string> FilesBelow(const std::string& path) {
  std::vector<std::string> files;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return files;
  if (!S_ISDIR(st.st_mode)) return {path};
  for (const std::string& name : test::ListDirectoryNames(path))
    for (const std::string& file : FilesBelow(path + "/" + name)) files.push_back(file);
  return files;
}

// A raw stream written to standard output has no summary after it: it would join the data.
TEST_F(ParcelCli, RawStreamsOnStandardOutputEndWithNoSummary) {
  const std::string cwd = dir.Path();
  ASSERT_EQ(Parcel("encode -m LH5 a.txt a.lh5", cwd).status, 0);
  const TRun piped = Parcel("encode -m LH5 a.txt -", cwd, dir.File("err"));
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(Bytes(piped.out.begin(), piped.out.end()), test::ReadFileBytes(dir.File("a.lh5")));
  const TRun back = Parcel("decode -m LH5 -s 24 a.lh5 -", cwd, dir.File("err"));
  EXPECT_EQ(back.out, "alpha alpha alpha alpha\n");
  EXPECT_EQ(back.err, "");
  // The raw streams code with RLE, LZH and LH5 alone, by name or number.
  const TRun stored = Parcel("encode -m NON a.txt a.non", cwd);
  EXPECT_EQ(stored.status, 2);
  EXPECT_EQ(stored.out, "parcel: unknown method 'NON' (RLE, LZH or LH5) (see parcel --help)\n");
  EXPECT_EQ(Parcel("encode -m 0 a.txt a.non", cwd).status, 2);
  EXPECT_EQ(Parcel("a -m 3 x.dat a.txt", cwd).out,
            "parcel: unknown method '3' (NON, RLE, LZH or LH5) (see parcel --help)\n");
}

// "-" reads the archive from standard input, piped or redirected from a file, for every command
// that reads; the copy it needs is left nowhere.
TEST_F(ParcelCli, DashReadsTheArchiveFromStandardInput) {
  const std::string cwd = dir.Path();
  test::TTempDir tmp;
  ASSERT_EQ(Parcel("a -q -r x.dat a.txt sub", cwd).status, 0);
  ASSERT_EQ(Parcel("a -q -m LH5 -r x.lzh a.txt sub", cwd).status, 0);
  const struct {
    const char* feed;
    const char* args;
    const char* out;
  } cases[] = {
      {"< x.dat", "t -", "standard input: 2 files tested, all OK\n"},
      {"cat x.dat |", "t -v -", "OK a.txt\nOK sub/b.bin\nstandard input: 2 files tested, all OK\n"},
      {"cat x.dat |", "x -C out -", "standard input: 2 files extracted\n"},
      {"cat x.dat |", "p - A.TXT", "alpha alpha alpha alpha\n"},
      {"cat x.dat |", "l -b -", "a.txt\nsub/b.bin\n"},
      {"cat x.dat |", "t - nothing", "parcel: no entry matched the names given\n"},
      {"cat x.lzh |", "x -C lha -", "standard input: 2 files extracted\n"},
      {"< x.lzh", "p - a.txt", "alpha alpha alpha alpha\n"},
      {"< x.lzh", "p - 'A*'", "alpha alpha alpha alpha\n"},
      {"< x.lzh", "t - 'sub/'", "standard input: 1 file tested, all OK\n"},
      {"printf VELK |", "t -",
       "parcel: 'standard input' is not an archive (4 bytes, shorter than an archive header)\n"},
  };
  for (const auto& c : cases) {
    const TRun run = ParcelFed(c.feed, c.args, cwd, tmp.Path());
    EXPECT_EQ(run.out, c.out) << c.feed << " " << c.args;
    EXPECT_EQ(run.status, std::string(c.out).starts_with("parcel:") ? 1 : 0) << c.args;
  }
  EXPECT_EQ(test::ReadFileBytes(dir.File("out/sub/b.bin")),
            test::ReadFileBytes(dir.File("sub/b.bin")));
  EXPECT_EQ(test::ReadFileBytes(dir.File("lha/sub/b.bin")),
            test::ReadFileBytes(dir.File("sub/b.bin")));
  EXPECT_TRUE(test::ListDirectoryNames(tmp.Path()).empty());

  // What the LHA commands do not take is refused, not ignored.
  EXPECT_EQ(Parcel("l -b x.lzh", cwd).out,
            "parcel: LHA archives are listed whole: -b and names are not taken for them (see "
            "parcel --help)\n");
  const TRun excluding = Parcel("x --exclude '*.bin' -d o x.lzh", cwd);
  EXPECT_EQ(excluding.out, "x.lzh: 1 file extracted\n");
  EXPECT_EQ(FilesBelow(dir.File("o")), std::vector<std::string>{dir.File("o/a.txt")});
  EXPECT_EQ(Parcel("a --exclude '*.bin' y.lzh a.txt", cwd).out,
            "parcel: --exclude is not taken for LHA archives (see parcel --help)\n");
  // Without a name of its own, the copy of a pipe has nowhere to go.
  const TRun nowhere = ParcelFed("< x.dat", "t -", cwd, dir.File("missing"));
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_TRUE(nowhere.out.starts_with("parcel: cannot copy standard input to '" +
                                      dir.File("missing") + "/parcel-stdin-"))
      << nowhere.out;
  EXPECT_TRUE(nowhere.out.ends_with("': No such file or directory\n")) << nowhere.out;

  // Writing needs a file to go back in: one line says so.
  const TRun add = Parcel("a - a.txt", cwd);
  EXPECT_EQ(add.status, 2);
  EXPECT_EQ(add.out,
            "parcel: a cannot write an archive to standard output ('-'): its header is rewritten "
            "once the entries are written, which needs a file (see parcel --help)\n");
  const TRun del = Parcel("d - a.txt", cwd);
  EXPECT_EQ(del.status, 2);
  EXPECT_EQ(del.out,
            "parcel: d rewrites the archive in its file, and '-' names none (see parcel --help)\n");
  // A terminal has no archive to give.
  const TRun typed = OnTerminal({"t", "-"}, cwd);
  EXPECT_EQ(typed.status, 1);
  EXPECT_NE(typed.out.find("parcel: standard input is a terminal: '-' reads the archive from a "
                           "pipe or file"),
            std::string::npos)
      << typed.out;
}

// NAME arguments take "*" and "?" in any letter case and directories with what lies below;
// a name equal to a member takes that member alone, "*" in it or not.
TEST_F(ParcelCli, PatternsAndDirectoriesSelectEntries) {
  const std::string cwd = dir.Path();
  test::WriteFileBytes(dir.File("sub/c.txt"), test::ToBytes("charlie\n"));
  test::WriteFileBytes(dir.File("a*"), test::ToBytes("star\n"));
  ASSERT_EQ(Parcel("a -q -r x.dat a.txt 'a*' sub", cwd).status, 0);
  const struct {
    const char* args;
    const char* out;
  } lists[] = {
      {"l -b x.dat", "a.txt\na*\nsub/b.bin\nsub/c.txt\n"},
      {"l -b x.dat '*.TXT'", "a.txt\nsub/c.txt\n"},
      {"l -b x.dat 'a*'", "a*\n"},  // the member of that name, not the pattern's two
      {"l -b x.dat 'A?'", "a*\n"},
      {"l -b x.dat 'a?txt'", "a.txt\n"},
      {"l -b x.dat SUB/", "sub/b.bin\nsub/c.txt\n"},
      {"l -b x.dat 'sub' 'sub/b.bin'", "sub/b.bin\nsub/c.txt\n"},  // each once, archive order
      {"l -b x.dat 's*/*.bin'", "sub/b.bin\n"},
      {"-q l -b x.dat", ""},
      {"t x.dat 'sub\\*'", "x.dat: 2 files tested, all OK\n"},
      {"p x.dat '*c.txt'", "charlie\n"},
  };
  for (const auto& c : lists) {
    const TRun run = Parcel(c.args, cwd);
    EXPECT_EQ(run.status, 0) << c.args << ": " << run.out;
    EXPECT_EQ(run.out, c.out) << c.args;
  }
  const TRun listed = Parcel("l x.dat 'sub/'", cwd);
  EXPECT_NE(listed.out.find("sub/c.txt\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find(" 2 files\n"), std::string::npos) << listed.out;  // the total of those
  EXPECT_EQ(listed.out.find("a.txt"), std::string::npos) << listed.out;
  const TRun none = Parcel("l -b x.dat '*.c'", cwd);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "parcel: no entry matched the names given\n");

  const TRun x = Parcel("x -q -d out x.dat '*.txt'", cwd);
  EXPECT_EQ(x.status, 0) << x.out;
  EXPECT_TRUE(test::FileExists(dir.File("out/a.txt")));
  EXPECT_TRUE(test::FileExists(dir.File("out/sub/c.txt")));
  EXPECT_FALSE(test::FileExists(dir.File("out/sub/b.bin")));
  EXPECT_FALSE(test::FileExists(dir.File("out/a*")));

  // d deletes what each name takes, by the members' own names; one name that takes none
  // deletes nothing.
  const TRun typo = Parcel("d x.dat 'sub/' '*.c'", cwd);
  EXPECT_EQ(typo.status, 1);
  EXPECT_EQ(typo.out, "parcel: x.dat: no entry named '*.c'; nothing deleted\n");
  const TRun d = Parcel("d x.dat 'a*' 'sub/'", cwd);
  EXPECT_EQ(d.status, 0) << d.out;
  EXPECT_EQ(d.out, "x.dat: 3 files deleted, 1 file in the archive\n");
  EXPECT_EQ(Parcel("l -b x.dat", cwd).out, "a.txt\n");
}

// --exclude leaves out what its patterns take: files to add by their stored names, entries to
// extract by theirs; repeatable, and with or without NAME arguments.
TEST_F(ParcelCli, ExcludeLeavesOutWhatItsPatternsTake) {
  const std::string cwd = dir.Path();
  test::WriteFileBytes(dir.File("sub/c.txt"), test::ToBytes("charlie\n"));
  ::mkdir(dir.File("sub/deep").c_str(), 0755);
  test::WriteFileBytes(dir.File("sub/deep/d.txt"), test::ToBytes("delta\n"));
  const TRun add = Parcel("a -r --exclude '*.BIN' --exclude sub/deep x.dat a.txt sub", cwd);
  EXPECT_EQ(add.status, 0) << add.out;
  EXPECT_EQ(add.out, "x.dat: 2 files added, 0 replaced, 2 files in the archive\n");
  EXPECT_EQ(Parcel("l -b x.dat", cwd).out, "a.txt\nsub/c.txt\n");

  ASSERT_EQ(Parcel("a -q -n -r y.dat a.txt sub", cwd).status, 0);
  const struct {
    const char* args;
    const char* out;
    std::vector<const char*> made;
  } cases[] = {
      {"x -d o1 --exclude 'sub/' y.dat", "y.dat: 1 file extracted\n", {"o1/a.txt"}},
      {"x -d o2 --exclude '*.txt' --exclude '*.bin' y.dat", "y.dat: 0 files extracted\n", {}},
      {"x -d o3 --exclude '*/d*' y.dat sub",
       "y.dat: 2 files extracted\n",
       {"o3/sub/b.bin", "o3/sub/c.txt"}},
  };
  for (const auto& c : cases) {
    const TRun run = Parcel(c.args, cwd);
    EXPECT_EQ(run.status, 0) << c.args << ": " << run.out;
    EXPECT_EQ(run.out, c.out) << c.args;
    const std::string target = std::string(c.args).substr(5, 2);
    std::vector<std::string> expected;
    for (const char* made : c.made) expected.push_back(dir.File(made));
    EXPECT_EQ(FilesBelow(dir.File(target)), expected) << c.args;
  }
}

// The bare listing prints names escaped as the table does, one a line, for scripts.
TEST_F(ParcelCli, BareListingEscapesNames) {
  const std::string cwd = dir.Path();
  test::WriteFileBytes(dir.File("two\nlines"), test::ToBytes("x\n"));
  ASSERT_EQ(Parcel("a -q x.dat a.txt 'two\nlines'", cwd).status, 0);
  EXPECT_EQ(Parcel("l -b x.dat", cwd).out, "a.txt\ntwo\\nlines\n");
}

// The completion offers the archive's members, in any letter case, from the bare listing.
TEST_F(ParcelCli, CompletionOffersMembersInAnyCase) {
  const std::string cwd = dir.Path();
  test::WriteFileBytes(dir.File("sub/Mixed Case.txt"), test::ToBytes("m\n"));
  ASSERT_EQ(Parcel("a -q -r x.dat a.txt sub", cwd).status, 0);
  const auto complete = [&](const std::string& line) {
    const std::string script = dir.File("complete.sh");
    test::WriteFileBytes(script, test::ToBytes("PATH='" + std::string(BOOTLEAF_BINARY_DIR) +
                                               "':$PATH\n"
                                               "source '" +
                                               std::string(BOOTLEAF_SOURCE_DIR) +
                                               "/tools/completion/parcel.bash'\n"
                                               "COMP_LINE=\"" +
                                               line +
                                               "\"\n"
                                               "read -ra COMP_WORDS <<< \"$COMP_LINE\"\n"
                                               "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')\n"
                                               "COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
                                               "_parcel\n"
                                               "printf '%s\\n' \"${COMPREPLY[@]}\"\n"));
    std::string out;
    test::RunShell("cd '" + cwd + "' && bash '" + script + "' 2>&1", out);
    return out;
  };
  EXPECT_EQ(complete("parcel x x.dat SUB/M"), "sub/Mixed Case.txt\n");
  EXPECT_EQ(complete("parcel p x.dat A"), "a.txt\n");
  EXPECT_EQ(complete("parcel d -v x.dat sub/b"), "sub/b.bin\n");
}

}  // namespace
}  // namespace bootleaf

namespace bootleaf {
namespace {

// Thirty files for the runs of entries at once: stored-size random ones, text of growing length,
// one over a megabyte (p expands it in its turn, alone), and some in directories two deep.
// Returns their names, separated by spaces, each with a space in front.
std::string WriteThirtyFiles(const test::TTempDir& dir) {
  const Bytes text = test::ReadCorpus("text.txt");
  std::string names;
  for (int i = 0; i < 30; ++i) {
    Bytes content;
    if (i == 12) {
      while (content.size() <= (1u << 20)) content.insert(content.end(), text.begin(), text.end());
    } else if (i % 3 == 0) {
      content = test::RandomBytes(static_cast<std::size_t>(i) * 200 + 1, static_cast<uint32_t>(i));
    } else {
      content.assign(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                                      text.size(), i * 900u)));
    }
    std::string name = std::string("e").append(std::to_string(i));
    if (i % 5 == 3) {
      const std::string sub = std::string("s").append(std::to_string(i % 2));
      ::mkdir(dir.File(sub).c_str(), 0755);
      ::mkdir(dir.File(sub + "/t").c_str(), 0755);
      name = sub + "/t/" + name;
    }
    test::WriteFileBytes(dir.File(name), content);
    names.append(" ").append(name);
  }
  return names;
}

// An archive whole, with a byte flipped and cut at several places, landing in headers, names
// and data alike: what each copy is, and its bytes.
std::vector<std::pair<std::string, Bytes>> DamagedCopies(const std::string& method,
                                                         const Bytes& whole) {
  std::vector<std::pair<std::string, Bytes>> copies;
  for (const double at : {-1.0, 0.001, 0.006, 0.02, 0.3, 0.55, 0.61, 0.9, 0.999}) {
    for (const bool cut : {false, true}) {
      if (at < 0 && cut) continue;
      Bytes damaged = whole;
      const auto where = static_cast<std::size_t>(at * static_cast<double>(whole.size()));
      if (at >= 0 && cut) damaged.resize(where);
      if (at >= 0 && !cut) damaged[where] ^= 0x5A;
      copies.emplace_back(
          method + (at < 0 ? " whole" : (cut ? " cut at " : " flipped at ") + std::to_string(at)),
          damaged);
    }
  }
  return copies;
}

// t and p expand entries on threads; what they print, the entry a failure names and the status
// are those of one thread, for whole archives and for damage anywhere in them.
TEST_F(ParcelCli, TestAndPrintOnThreadsSayWhatOneThreadSays) {
  const std::string cwd = dir.Path();
  const std::string names = WriteThirtyFiles(dir);
  for (const char* method : {"NON", "LZH", "LH5"}) {
    ASSERT_EQ(Parcel(std::string("a -q -n -m ") + method + " whole.dat" + names, cwd).status, 0);
    for (const auto& [what, damaged] :
         DamagedCopies(method, test::ReadFileBytes(dir.File("whole.dat")))) {
      test::WriteFileBytes(dir.File("d.dat"), damaged);
      const std::pair<const char*, const char*> commands[] = {
          {"-v t", ""}, {"p", ""}, {"p", " e4 e12 e20"}};
      for (const auto& command_and_chosen : commands) {
        const char* command = command_and_chosen.first;
        const auto run = [&](const char* jobs) {
          return Parcel(std::string(command) + " -j" + jobs + " d.dat" + command_and_chosen.second,
                        cwd);
        };
        const TRun one = run("1");
        for (const char* jobs : {"3", "8"}) {
          const TRun many = run(jobs);
          EXPECT_EQ(many.status, one.status) << what << ": " << command << " -j" << jobs;
          EXPECT_TRUE(many.out == one.out) << what << ": " << command << " -j" << jobs << "\n"
                                           << many.out.substr(0, 2000) << "\n---\n"
                                           << one.out.substr(0, 2000);
        }
      }
    }
  }
}

// Every entry below root by its path: its kind and permissions, and for a file its time (one
// the archive gave) and bytes, for a link where it leads. A side file left behind shows as an entry
// of its own.
std::map<std::string, std::string> TreeOf(const std::string& root) {
  std::map<std::string, std::string> tree;
  std::function<void(const std::string&)> walk = [&](const std::string& below) {
    for (const std::string& name : test::ListDirectoryNames(root + below)) {
      const std::string path = below + "/" + name;
      struct stat st {};
      if (::lstat((root + path).c_str(), &st) != 0) continue;
      std::string facts = std::to_string(st.st_mode);
      if (S_ISREG(st.st_mode)) {
        const Bytes bytes = test::ReadFileBytes(root + path);
        // The archives here date their entries before 2010; a file of a damaged entry has the
        // moment it was written instead, which no two runs share.
        constexpr time_t k2010 = 1262304000;
        facts.append(st.st_mtime < k2010 ? " " + std::to_string(st.st_mtime) + " " : " now ");
        facts.append(bytes.begin(), bytes.end());
      } else if (S_ISLNK(st.st_mode)) {
        char target[256] = {};
        facts.append(" -> ").append(target, ::readlink((root + path).c_str(), target, 255));
      }
      tree[path] = facts;
      if (S_ISDIR(st.st_mode)) walk(path);
    }
  };
  struct stat st {};
  if (::lstat(root.c_str(), &st) == 0) walk("");
  return tree;
}

// The paths two trees of TreeOf do not agree on, for a message.
std::string Differences(const std::map<std::string, std::string>& a,
                        const std::map<std::string, std::string>& b) {
  std::string paths;
  for (const auto& [path, facts] : a)
    if (!b.contains(path) || b.at(path) != facts) paths += " " + path;
  for (const auto& [path, facts] : b)
    if (!a.contains(path)) paths += " " + path + " (missing)";
  return paths;
}

// x writes entries on threads and puts them in place in archive order: the tree it leaves
// (a damaged entry's file kept as far as it was written, nothing of the entries after a
// failure, no side file), what it prints and its status are those of one thread.
TEST_F(ParcelCli, ExtractOnThreadsLeavesWhatOneThreadLeaves) {
  const std::string cwd = dir.Path();
  const std::string names = WriteThirtyFiles(dir);
  const std::string out = dir.File("out");
  for (const char* method : {"NON", "LZH", "LH5"}) {
    ASSERT_EQ(Parcel(std::string("a -q -n -m ") + method + " whole.dat" + names, cwd, "",
                     "SOURCE_DATE_EPOCH=1000000000")
                  .status,
              0);
    for (const auto& [what, damaged] :
         DamagedCopies(method, test::ReadFileBytes(dir.File("whole.dat")))) {
      test::WriteFileBytes(dir.File("d.dat"), damaged);
      for (const char* chosen : {"", " e4 s1/ e20"}) {
        const auto run = [&](const char* jobs, std::map<std::string, std::string>& tree) {
          std::filesystem::remove_all(out);
          const TRun ran = Parcel(std::string("x -v -j") + jobs + " -d out d.dat" + chosen, cwd);
          tree = TreeOf(out);
          return ran;
        };
        std::map<std::string, std::string> one_tree, many_tree;
        const TRun one = run("1", one_tree);
        for (const char* jobs : {"3", "8"}) {
          const TRun many = run(jobs, many_tree);
          EXPECT_EQ(many.status, one.status) << what << chosen << " -j" << jobs;
          EXPECT_TRUE(many.out == one.out) << what << chosen << " -j" << jobs << "\n"
                                           << many.out.substr(0, 2000) << "\n---\n"
                                           << one.out.substr(0, 2000);
          EXPECT_TRUE(many_tree == one_tree)
              << what << chosen << " -j" << jobs << ":" << Differences(many_tree, one_tree);
        }
      }
    }
  }
}

// What earlier entries leave decides what later ones meet: a name written twice (the second
// replaces the first, or is refused, also when the first is read-only), a file where a later
// entry needs a directory and the other way round, a link planted where an entry goes, a target
// that does not exist yet, files there already, and more threads than entries. Each lands as on
// one thread.
TEST_F(ParcelCli, ExtractOnThreadsMeetsWhatEarlierEntriesLeft) {
  const std::string cwd = dir.Path();
  const std::string out = dir.File("out");
  const std::string elsewhere = dir.File("elsewhere");
  const Bytes one = test::ToBytes("first\n"), two = test::ToBytes("second\n");
  const Bytes mine = test::ToBytes("mine\n");
  const auto archive = [](std::vector<std::pair<std::string, Bytes>> files, uint16_t first_attr) {
    test::TArchiveBuilder builder;
    for (const auto& [name, content] : files) builder.Packed(name, content, 2);
    builder.entries[0].attributes = first_attr;
    return builder.Build();
  };
  const Bytes padding = test::RandomBytes(5000, 9);
  struct Case {
    const char* what;
    Bytes archive;
    const char* options;
    std::function<void()> before;  // what is there before x runs
  };
  const auto nothing = [] {};
  const auto planted = [&] {
    ::mkdir(out.c_str(), 0755);
    ::mkdir(elsewhere.c_str(), 0755);
    ASSERT_EQ(::symlink(elsewhere.c_str(), (out + "/sub").c_str()), 0);
  };
  const auto existing = [&] {
    ::mkdir(out.c_str(), 0755);
    test::WriteFileBytes(out + "/b", mine);
  };
  const Case cases[] = {
      {"twice", archive({{"a", one}, {"p1", padding}, {"a", two}}, 0x20), "", nothing},
      {"twice, -f", archive({{"a", one}, {"p1", padding}, {"a", two}}, 0x20), " -f", nothing},
      {"twice, kept", archive({{"a", one}, {"a", two}}, 0x20), " --skip-existing", nothing},
      {"twice, read-only first", archive({{"a", one}, {"p1", padding}, {"a", two}}, 0x21), " -f",
       nothing},
      {"file then directory", archive({{"a", one}, {"p1", padding}, {"a\\b", two}}, 0x20), "",
       nothing},
      {"directory then file", archive({{"a\\b", one}, {"p1", padding}, {"a", two}}, 0x20), " -f",
       nothing},
      {"link planted", archive({{"a", one}, {"sub\\x", two}, {"z", padding}}, 0x20), "", planted},
      {"existing kept", archive({{"a", one}, {"b", two}, {"c", padding}}, 0x20), "", existing},
      {"existing, -f", archive({{"a", one}, {"b", two}, {"c", padding}}, 0x20), " -f", existing},
      {"deeper target", archive({{"a", one}, {"d\\e\\f", two}}, 0x20), "", nothing},
  };
  for (const Case& c : cases) {
    test::WriteFileBytes(dir.File("c.dat"), c.archive);
    const std::string where = std::string(c.what) == "deeper target" ? "out/new/deeper" : "out";
    const auto run = [&](const char* jobs, std::map<std::string, std::string>& tree) {
      std::filesystem::remove_all(out);
      std::filesystem::remove_all(elsewhere);
      c.before();
      const TRun ran =
          Parcel(std::string("x -v -j") + jobs + c.options + " -d " + where + " c.dat", cwd);
      tree = TreeOf(out);
      for (const auto& [path, facts] : TreeOf(elsewhere)) tree["elsewhere" + path] = facts;
      return ran;
    };
    std::map<std::string, std::string> one_tree, many_tree;
    const TRun alone = run("1", one_tree);
    for (const char* jobs : {"3", "8", "64"}) {
      const TRun many = run(jobs, many_tree);
      EXPECT_EQ(many.status, alone.status) << c.what << " -j" << jobs;
      EXPECT_EQ(many.out, alone.out) << c.what << " -j" << jobs;
      EXPECT_TRUE(many_tree == one_tree)
          << c.what << " -j" << jobs << ":" << Differences(many_tree, one_tree);
    }
    if (std::string(c.what) == "link planted") {
      EXPECT_TRUE(TreeOf(elsewhere).empty()) << "written through the link";
      EXPECT_EQ(alone.status, 1) << alone.out;
    }
  }
}

}  // namespace
}  // namespace bootleaf
