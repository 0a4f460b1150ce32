// Whole installers: packed with bootleaf-pack from the built stub, run as child processes with
// TMP pointing at a fresh directory, a real setup program started and waited for. Standard
// output is no terminal here, so message boxes arrive as lines on standard error; one test runs
// the installer in a pseudo-terminal and reads the window it draws, and some start it as a
// desktop would, with a display and a stand-in for a terminal emulator.
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <map>
#include <sstream>

#include "tests/bootstrap/boot_test_util.h"
#include "tests/terminal_run.h"

namespace bootleaf {
namespace {

using test::ToBytes;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using TEnv = std::map<std::string, std::string>;

// The environment of a child: PATH and HOME from ours unless the test gives them, then what the
// test gives.
std::vector<std::string> ChildEnvironment(const TEnv& extra) {
  std::vector<std::string> env;
  for (const char* name : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(name); v != nullptr && extra.count(name) == 0)
      env.push_back(std::string(name) + "=" + v);
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

struct TChildResult {
  int exit_code = -1;
  std::string out, err;
};

std::string Slurp(const std::string& path) {
  const test::Bytes b = test::ReadFileBytes(path);
  return std::string(b.begin(), b.end());
}

// Runs argv in directory cwd with standard input from /dev/null and the output in files.
TChildResult RunChild(const std::vector<std::string>& argv, const TEnv& extra,
                      const test::TTempDir& scratch, const std::string& cwd) {
  const std::string out = scratch.File("child.out"), err = scratch.File("child.err");
  std::vector<std::string> env = ChildEnvironment(extra);
  std::vector<char*> args, envp;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(::open("/dev/null", O_RDONLY), 0);
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  TChildResult result;
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = Slurp(out);
  result.err = Slurp(err);
  return result;
}

// The setup program of these tests: records how it was started and what it found.
constexpr const char* kSetupScript =
    "#!/bin/sh\n"
    "d=$(dirname \"$0\")\n"
    "{ echo \"program=$0\"; echo \"arguments=$#\"; echo \"files=$(ls \"$d\" | tr '\\n' ' ')\";\n"
    "  echo \"mode=$(stat -c %a \"$d\")\"; } > \"$BOOTLEAF_TEST_MARKER\"\n";

const char* kTexts =
    "CancelCaption=Cancel\n"
    "IntroText=This prepares the installation of the test product.\n"
    "NeedWin32Text=This setup needs 32-bit support.\n"
    "ExpandErrorText=The setup files could not be unpacked.\n"
    "BusyText=Unpacking the setup files...\n"
    "LaunchErrorText=The setup program could not be started: \n"
    "WindowCaption=Test Product Setup\n";

class Installer : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir(work.File("files").c_str(), 0700);
    ::mkdir(work.File("cwd").c_str(), 0700);
    test::WriteFileBytes(work.File("texts.ini"), ToBytes(kTexts));
    test::WriteFileBytes(work.File("files/wox_s32.exe"), ToBytes(kSetupScript));
    test::WriteFileBytes(work.File("files/setup.inf"), ToBytes("[setup]\n"));
    test::WriteFileBytes(work.File("files/readme.txt"), test::ReadCorpus("text.txt"));
    test::WriteFileBytes(work.File("data"), test::RandomBytes(5000, 3));
  }

  // Packs the named files of files/ with method (with force, despite the packer's objections);
  // returns the installer's path.
  std::string Pack(const std::vector<std::string>& names, const char* method = "LZH",
                   bool force = false, const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {BOOTLEAF_PACK,
                                     "-o",
                                     work.File("setup"),
                                     "--texts",
                                     work.File("texts.ini"),
                                     "--data",
                                     work.File("data"),
                                     "-m",
                                     method,
                                     "--files"};
    argv.insert(argv.end(), names.begin(), names.end());  // stored as given: run in files/
    if (force) argv.push_back("--force");
    argv.insert(argv.end(), options.begin(), options.end());
    const TChildResult r = RunChild(argv, {}, work, work.File("files"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return work.File("setup");
  }

  TChildResult RunInstaller(const std::string& installer, TEnv env) {
    env["BOOTLEAF_TEST_MARKER"] = Marker();
    return RunChild({installer}, env, work, work.File("cwd"));
  }

  std::string Marker() const { return work.File("marker"); }
  std::string MarkerText() const { return test::FileExists(Marker()) ? Slurp(Marker()) : ""; }

  test::TTempDir work;
};

// The methods the packer compresses with, expanded by the stub as it ships (built for size).
class InstallerMethod : public Installer, public ::testing::WithParamInterface<const char*> {
 protected:
  // The method column of the packer's --info line for the entry name.
  std::string MethodOf(const std::string& installer, const std::string& name) {
    const TChildResult r = RunChild({BOOTLEAF_PACK, "--info", installer}, {}, work, work.Path());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
      if (f.size() == 8 && f[7] == name) return f[2];
    }
    return "(no entry " + name + ")";
  }
};

TEST_P(InstallerMethod, RunsTheSetupProgramAndCleansUp) {
  const std::string installer = Pack({"wox_s32.exe", "setup.inf", "readme.txt"}, GetParam());
  // The packer takes another method for an entry that this one does not shrink; this one does.
  EXPECT_EQ(MethodOf(installer, "readme.txt"), GetParam());
  const std::string tmp = work.File("tmp");
  ::mkdir(tmp.c_str(), 0700);
  const TChildResult r = RunInstaller(installer, {{"TMP", tmp}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(MarkerText(),
            "program=" + tmp +
                "/wox_s32.exe\narguments=0\n"
                "files=readme.txt setup.inf wox.dat wox_s32.exe zdata1.dsk \nmode=700\n");
  // The listed names and wox.dat are gone; the file of another name stays, unchanged.
  EXPECT_THAT(test::ListDirectoryNames(tmp), ElementsAre("readme.txt"));
  EXPECT_EQ(test::ReadFileBytes(tmp + "/readme.txt"), test::ReadCorpus("text.txt"));
}

INSTANTIATE_TEST_SUITE_P(Installer, InstallerMethod, ::testing::Values("LZH", "LH5"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(Installer, ATempDirWithShellCharactersStartsOnlyTheSetupProgram) {
  const std::string installer = Pack({"wox_s32.exe"}, "RLE");
  const std::string tmp = work.File("a b;touch pwned;$(touch pwned2) 'x'");
  ::mkdir(tmp.c_str(), 0700);
  const TChildResult r = RunInstaller(installer, {{"TEMP", tmp}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(MarkerText(), HasSubstr("program=" + tmp + "/wox_s32.exe\narguments=0\n"));
  EXPECT_THAT(test::ListDirectoryNames(work.File("cwd")), ElementsAre());
  EXPECT_THAT(test::ListDirectoryNames(tmp), ElementsAre());
}

TEST_F(Installer, WithoutTmpOrTempUsesAPrivateDirectoryAndRemovesIt) {
  const std::string installer = Pack({"wox_s32.exe", "setup.inf"}, "RLE");
  const std::string base = work.File("base");
  ::mkdir(base.c_str(), 0755);
  const TChildResult r = RunInstaller(installer, {{"TMPDIR", base}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  const std::string marker = MarkerText();
  EXPECT_THAT(marker, HasSubstr("program=" + base + "/bootleaf-"));
  EXPECT_THAT(marker, HasSubstr("mode=700\n"));
  EXPECT_THAT(test::ListDirectoryNames(base), ElementsAre());  // emptied, then removed
}

// TMP values the installer must not take as they read: a directory where others may rename our
// files (so what is started could be swapped after its check), a "\" that names another
// directory here, and a relative name that the cleanup would read from "/".
struct UnsafeTmp {
  const char* name;
  const char* tmp;          // under the test's directory, or as it is if relative
  bool relative;            // the installer starts in cwd/
  const char* program_dir;  // under the test's directory; empty: the private default under base
  const char* emptied;      // under the test's directory: left with none of the files
};
void PrintTo(const UnsafeTmp& c, std::ostream* os) { *os << c.name; }

class InstallerUnsafeTmp : public Installer, public ::testing::WithParamInterface<UnsafeTmp> {};

TEST_P(InstallerUnsafeTmp, IsPassedOverOrMadeAbsolute) {
  const UnsafeTmp& c = GetParam();
  const std::string installer = Pack({"wox_s32.exe", "setup.inf"}, "RLE");
  const std::string base = work.File("base");
  ::mkdir(base.c_str(), 0755);
  ::mkdir(work.File("shared").c_str(), 0700);
  ::chmod(work.File("shared").c_str(), 0777);
  ::mkdir(work.File("a").c_str(), 0700);
  ::mkdir(work.File("a/b").c_str(), 0700);
  ::mkdir(work.File("cwd/rel").c_str(), 0700);
  // A link to our own directory, lying in a directory of a group (which another member could
  // re-point during the wait) and in a private one.
  ::mkdir(work.File("team").c_str(), 0700);
  ::chmod(work.File("team").c_str(), 02775);
  ::symlink(work.File("a/b").c_str(), work.File("team/tmp").c_str());
  ::symlink(work.File("a/b").c_str(), work.File("a/tmp").c_str());
  const std::string tmp = c.relative ? c.tmp : work.File(c.tmp);
  const TChildResult r = RunInstaller(installer, {{"TMP", tmp}, {"TMPDIR", base}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  const std::string expected =
      c.program_dir[0] == '\0' ? base + "/bootleaf-" : work.File(c.program_dir) + "/";
  EXPECT_THAT(MarkerText(), HasSubstr("program=" + expected));
  EXPECT_THAT(test::ListDirectoryNames(work.File(c.emptied)), ElementsAre());
  EXPECT_THAT(test::ListDirectoryNames(base), ElementsAre());
}

INSTANTIATE_TEST_SUITE_P(
    Installer, InstallerUnsafeTmp,
    ::testing::Values(UnsafeTmp{"WritableByOthersNotSticky", "shared", false, "", "shared"},
                      UnsafeTmp{"ABackslashInside", "a\\b", false, "", "a/b"},
                      UnsafeTmp{"Relative", "rel", true, "cwd/rel", "cwd/rel"},
                      UnsafeTmp{"ALinkInADirectoryOfAGroup", "team/tmp", false, "", "a/b"},
                      UnsafeTmp{"ALinkInAPrivateDirectory", "a/tmp", false, "a/tmp", "a/b"}),
    [](const auto& info) { return std::string(info.param.name); });

// Whether a process runs the program at path (as /proc tells its running file).
bool SomeProcessRuns(const std::string& path) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool found = false;
  while (dirent* e = ::readdir(proc)) {
    char target[4096];
    const std::string exe = std::string("/proc/") + e->d_name + "/exe";
    const ssize_t n = ::readlink(exe.c_str(), target, sizeof target);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path) found = true;
  }
  ::closedir(proc);
  return found;
}

// The installer reads its payload from the file it was started from, even when another user
// replaces that file during the two-second wait by one of the same layout carrying their
// setup program: renamed away and a new file put at its name, or deleted and a file put at
// "NAME (deleted)", which is how the kernel then spells the running file's name.
TEST_F(Installer, RunsItsOwnPayloadWhenItsFileIsReplacedDuringTheWait) {
  const std::string theirs = "#!/bin/sh\necho evil > \"$BOOTLEAF_TEST_MARKER\"\n";
  const std::string ours = "#!/bin/sh\necho ours > \"$BOOTLEAF_TEST_MARKER\"\n";
  test::WriteFileBytes(work.File("files/wox_s32.exe"), ToBytes(theirs));
  ASSERT_EQ(::rename(Pack({"wox_s32.exe"}, "RLE").c_str(), work.File("theirs").c_str()), 0);
  test::WriteFileBytes(work.File("files/wox_s32.exe"), ToBytes(ours));
  const std::string tmp = work.File("tmp");
  ::mkdir(tmp.c_str(), 0700);
  for (const char* renamed_to : {"setup.old", ""}) {
    SCOPED_TRACE(renamed_to[0] != '\0' ? "renamed" : "deleted");
    const std::string installer = Pack({"wox_s32.exe"}, "RLE");
    // The same layout: the same sizes everywhere.
    ASSERT_EQ(test::ReadFileBytes(installer).size(),
              test::ReadFileBytes(work.File("theirs")).size());
    const std::string replacement = renamed_to[0] != '\0' ? installer : installer + " (deleted)";
    // Once the installer runs, well inside the two seconds before its payload is carved.
    const pid_t other = ::fork();
    if (other == 0) {
      for (int i = 0; i < 150 && !SomeProcessRuns(installer); ++i) ::usleep(10'000);
      ::usleep(300'000);
      const bool moved = renamed_to[0] != '\0'
                             ? ::rename(installer.c_str(), work.File(renamed_to).c_str()) == 0
                             : ::unlink(installer.c_str()) == 0;
      const test::Bytes bytes = test::ReadFileBytes(work.File("theirs"));
      test::WriteFileBytes(replacement, bytes);
      ::chmod(replacement.c_str(), 0755);
      ::_exit(moved ? 0 : 1);
    }
    const TChildResult r = RunInstaller(installer, {{"TMP", tmp}});
    int status = 0;
    ASSERT_EQ(::waitpid(other, &status, 0), other);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(MarkerText(), "ours\n");
    ::unlink(Marker().c_str());
  }
}

// Ways that end with one message line, or none, and no setup program.
struct Ending {
  const char* name;
  const char* files;    // of files/, comma-separated; empty: the bare stub, no payload
  bool damage;          // replace the archive by bytes that are none
  const char* planted;  // a file of another user left in the temporary directory
  const char* err;      // %T is the temporary directory
};
void PrintTo(const Ending& c, std::ostream* os) { *os << c.name; }

class InstallerEnds : public Installer, public ::testing::WithParamInterface<Ending> {};

TEST_P(InstallerEnds, WithOneMessageLineAndExitCodeZero) {
  const Ending& c = GetParam();
  if (c.planted[0] != '\0' && ::geteuid() != 0) GTEST_SKIP() << "needs root to plant a file";
  const std::string tmp = work.File("tmp");
  ::mkdir(tmp.c_str(), 0700);
  std::string installer = BOOTLEAF_STUB;
  if (c.files[0] != '\0') {
    std::vector<std::string> names;
    for (std::string rest = c.files; !rest.empty();) {
      const auto comma = rest.find(',');
      names.push_back(rest.substr(0, comma));
      rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    }
    installer = Pack(names, "LZH", true);
  }
  if (c.damage) {
    test::WriteFileBytes(work.File("garbage"), test::RandomBytes(3000, 7));
    const TChildResult packed =
        RunChild({BOOTLEAF_PACK, "-o", work.File("setup"), "--texts", work.File("texts.ini"),
                  "--archive", work.File("garbage"), "--force"},
                 {}, work, work.Path());
    ASSERT_EQ(packed.exit_code, 0) << packed.err;
    installer = work.File("setup");
    EXPECT_EQ(RunChild({BOOTLEAF_PACK, "--check", installer}, {}, work, work.Path()).exit_code, 1);
  }
  if (c.planted[0] != '\0') {
    const std::string planted = tmp + "/" + c.planted;
    test::WriteFileBytes(planted, ToBytes(kSetupScript));
    ::chmod(planted.c_str(), 0755);
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  }
  const TChildResult r = RunInstaller(installer, {{"TMP", tmp}});
  EXPECT_EQ(r.exit_code, 0);
  std::string expected = c.err;
  if (const auto at = expected.find("%T"); at != std::string::npos) expected.replace(at, 2, tmp);
  EXPECT_EQ(r.err, expected);
  EXPECT_EQ(MarkerText(), "");
  EXPECT_THAT(test::ListDirectoryNames(tmp), ElementsAre());
}

INSTANTIATE_TEST_SUITE_P(
    Installer, InstallerEnds,
    ::testing::Values(
        Ending{"NoPayload", "", false, "", ""},
        Ending{"DamagedArchive", "", true, "", "Setup: The setup files could not be unpacked.\n"},
        Ending{"NoSetupProgram", "setup.inf", false, "",
               "Setup: The setup program could not be started: 2\n"},
        Ending{"SetupProgramOfAnotherUser", "setup.inf", false, "wox_s32.exe",
               "Setup: Refusing to use '%T/wox_s32.exe': it belongs to another user. Set TMP to "
               "a directory of your own and start setup again.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The installer in a pseudo-terminal of 80 x 24: everything it writes, until it ends. Sends
// Enter once a message box has appeared.
test::TTerminalRun RunInTerminal(const std::string& installer, const TEnv& extra) {
  const std::vector<std::string> env = ChildEnvironment(extra);
  test::TTerminalOptions options;
  options.env = &env;
  bool answered = false;
  options.respond = [&answered](const std::string& screen) {
    if (answered || screen.find("[ OK ]") == std::string::npos) return std::string();
    answered = true;
    return std::string("\r");
  };
  return test::RunOnTerminal({installer}, options);
}

TEST_F(Installer, DrawsTheWindowInATerminal) {
  const std::string installer = Pack({"wox_s32.exe", "readme.txt"});
  const std::string tmp = work.File("tmp");
  ::mkdir(tmp.c_str(), 0700);
  // A display and an emulator on PATH change nothing when the installer has a terminal.
  ::mkdir(work.File("bin").c_str(), 0700);
  test::WriteFileBytes(work.File("bin/xterm"), ToBytes("#!/bin/sh\necho started > \"$0.ran\"\n"));
  ::chmod(work.File("bin/xterm").c_str(), 0755);
  const char* path = std::getenv("PATH");
  const test::TTerminalRun run = RunInTerminal(
      installer, {{"TMP", tmp},
                  {"TERM", "xterm"},
                  {"LANG", "C.UTF-8"},
                  {"BOOTLEAF_TEST_MARKER", Marker()},
                  {"DISPLAY", ":99"},
                  {"PATH", work.File("bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin")}});
  EXPECT_FALSE(test::FileExists(work.File("bin/xterm.ran")));
  EXPECT_EQ(run.exit_code, 0);
  for (const char* seen : {"+- Test Product Setup -", "This prepares the installation of",
                           "Unpacking the setup files...", "[ Cancel ]", "( Cancel )", " [busy] -+",
                           "\xE2\x96\x80"})  // the picture, in half blocks
    EXPECT_THAT(run.screen, HasSubstr(seen));
  // The gauge filled to its end, with no percentage text.
  EXPECT_THAT(run.screen, HasSubstr(std::string(37, '#')));
  EXPECT_EQ(run.screen.find('%'), std::string::npos);
  EXPECT_THAT(MarkerText(), HasSubstr("program=" + tmp + "/wox_s32.exe"));
  EXPECT_THAT(test::ListDirectoryNames(tmp), ElementsAre("readme.txt"));
}

TEST_F(Installer, ShowsAMessageBoxInTheTerminalUntilEnter) {
  test::WriteFileBytes(work.File("garbage"), test::RandomBytes(3000, 7));
  const TChildResult packed =
      RunChild({BOOTLEAF_PACK, "-o", work.File("setup"), "--texts", work.File("texts.ini"),
                "--archive", work.File("garbage"), "--force"},
               {}, work, work.Path());
  ASSERT_EQ(packed.exit_code, 0);
  const std::string tmp = work.File("tmp");
  ::mkdir(tmp.c_str(), 0700);
  const test::TTerminalRun run =
      RunInTerminal(work.File("setup"), {{"TMP", tmp}, {"TERM", "xterm"}, {"NO_COLOR", "1"}});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_THAT(run.screen, HasSubstr("+- Setup -"));
  EXPECT_THAT(run.screen, HasSubstr("| ! The setup files could not be unpacked."));
  EXPECT_THAT(run.screen, HasSubstr("[ OK ]"));
  EXPECT_EQ(run.screen.find("\x1b[4"), std::string::npos);  // NO_COLOR: no colours
  EXPECT_THAT(test::ListDirectoryNames(tmp), ElementsAre());
}

// A stand-in for a terminal emulator: records how it was started, then runs the program it was
// given (the argument that begins with /proc/), unless told only to record.
constexpr const char* kEmulatorScript =
    "#!/bin/sh\n"
    "PATH=\"$BOOTLEAF_TEST_PATH\"\n"
    "{ echo \"emulator=${0##*/}\"; echo \"arguments=$*\"; echo \"marker=$BOOTLEAF_IN_TERMINAL\"; }"
    " >> \"$BOOTLEAF_TEST_EMULATOR\"\n"
    "[ -n \"$BOOTLEAF_TEST_ONLY_RECORD\" ] && exit 0\n"
    "[ -n \"$BOOTLEAF_TEST_REPLACE\" ] && { rm -f \"$BOOTLEAF_TEST_REPLACE\"; echo broken > "
    "\"$BOOTLEAF_TEST_REPLACE\"; }\n"
    "while [ $# -gt 0 ] && [ \"${1#/proc/}\" = \"$1\" ]; do shift; done\n"
    "exec \"$@\"\n";

constexpr const char* kEmulatorNames[] = {"x-terminal-emulator", "xdg-terminal-exec",
                                          "gnome-terminal",      "konsole",
                                          "xfce4-terminal",      "xterm"};

// Started from a desktop: a display, no terminal. The installer's PATH holds only the stand-ins
// asked for and links to the tools the setup program uses, so that no emulator of the machine
// is found.
class InstallerDoubleClicked : public Installer {
 protected:
  void SetUp() override {
    Installer::SetUp();
    ::mkdir(work.File("bin").c_str(), 0700);
    ::mkdir(work.File("tools").c_str(), 0700);
    const char* path = std::getenv("PATH");
    for (const char* tool : {"dirname", "ls", "tr", "stat"}) {
      std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
      for (std::string d; std::getline(dirs, d, ':');)
        if (::access((d + "/" + tool).c_str(), X_OK) == 0) {
          ::symlink((d + "/" + tool).c_str(), work.File(std::string("tools/") + tool).c_str());
          break;
        }
    }
  }
  void Emulators(const std::vector<std::string>& names) {
    for (const std::string& name : names) {
      test::WriteFileBytes(work.File("bin/" + name), ToBytes(kEmulatorScript));
      ::chmod(work.File("bin/" + name).c_str(), 0755);
    }
  }
  TChildResult Start(const std::string& installer, TEnv env) {
    const std::string tmp = work.File("tmp");
    ::mkdir(tmp.c_str(), 0700);
    env["TMP"] = tmp;
    env["PATH"] = work.File("bin") + ":" + work.File("tools");
    env["BOOTLEAF_TEST_PATH"] = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    env["BOOTLEAF_TEST_EMULATOR"] = Record();
    return RunInstaller(installer, env);
  }
  std::string Record() const { return work.File("emulator"); }
  std::string RecordText() const { return test::FileExists(Record()) ? Slurp(Record()) : ""; }
};

TEST_F(InstallerDoubleClicked, RunsItsRunningImageOnceInATerminalAndWaits) {
  const std::string installer = Pack({"wox_s32.exe", "setup.inf"}, "LH5");
  Emulators({"xterm"});
  // The file at the installer's path is replaced before the emulator starts the program: the
  // run in the terminal is the running image all the same, never what the path names now.
  const TChildResult r =
      Start(installer, {{"DISPLAY", ":99"}, {"BOOTLEAF_TEST_REPLACE", installer}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(test::ReadFileBytes(installer), ToBytes("broken\n"));
  // One emulator started, once: the run inside carries the marker and needs no other.
  EXPECT_THAT(RecordText(), ::testing::MatchesRegex("emulator=xterm\narguments=-e "
                                                    "/proc/[0-9]+/fd/[0-9]+\nmarker=1\n"));
  const std::string tmp = work.File("tmp");
  // The emulator was waited for: the setup program ran and the files are gone when it ends.
  EXPECT_THAT(MarkerText(), HasSubstr("program=" + tmp + "/wox_s32.exe\narguments=0\n"));
  EXPECT_THAT(test::ListDirectoryNames(tmp), ElementsAre());
}

// A virtual X display for the test's life: Xvfb with the number it picked itself.
class TVirtualDisplay {
 public:
  TVirtualDisplay() {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(pipe_fds[0]);
      ::dup2(::open("/dev/null", O_WRONLY), 2);
      const std::string fd = std::to_string(pipe_fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten",
               "tcp", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipe_fds[1]);
    char number[16] = {};
    const ssize_t n = ::read(pipe_fds[0], number, sizeof number - 1);  // written once it runs
    ::close(pipe_fds[0]);
    if (n > 0) name_ = ":" + std::string(number, static_cast<std::size_t>(n) - 1);
  }
  ~TVirtualDisplay() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  const std::string& Name() const { return name_; }  // empty: none started

 private:
  pid_t pid_ = -1;
  std::string name_;
};

TEST_F(InstallerDoubleClicked, RunsInARealXtermUnderXvfb) {
  std::string xterm;
  std::istringstream dirs(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
  for (std::string d; xterm.empty() && std::getline(dirs, d, ':');)
    if (::access((d + "/xterm").c_str(), X_OK) == 0) xterm = d + "/xterm";
  if (xterm.empty()) GTEST_SKIP() << "xterm is not installed";
  ASSERT_EQ(::symlink(xterm.c_str(), work.File("bin/xterm").c_str()), 0);
  const std::string installer = Pack({"wox_s32.exe", "readme.txt"});
  // A real X server and terminal on a busy machine: one that did not come up in time to run
  // the installer at all gets a second display, once; the second try must hold.
  TChildResult r;
  for (int attempt = 0; attempt < 2 && MarkerText().empty(); ++attempt) {
    const TVirtualDisplay display;
    if (display.Name().empty()) GTEST_SKIP() << "Xvfb is not installed";
    r = Start(installer, {{"DISPLAY", display.Name()}});
  }
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("Setup:")));  // xterm may warn of its fonts
  // Run inside xterm, the installer had its terminal: the setup program ran from there, was
  // waited for, and the files went.
  const std::string tmp = work.File("tmp");
  EXPECT_THAT(MarkerText(), HasSubstr("program=" + tmp + "/wox_s32.exe\narguments=0\n")) << r.err;
  EXPECT_THAT(test::ListDirectoryNames(tmp), ElementsAre("readme.txt"));
}

// Which emulator is started, and when none is: the case's name says why.
struct DoubleClick {
  const char* name;
  std::vector<std::string> emulators;
  TEnv env;
  bool no_terminal;     // packed with --no-terminal
  const char* started;  // the stand-in's record up to the program; empty: none, as today
};
void PrintTo(const DoubleClick& c, std::ostream* os) { *os << c.name; }

class InstallerDoubleClickedCase : public InstallerDoubleClicked,
                                   public ::testing::WithParamInterface<DoubleClick> {};

TEST_P(InstallerDoubleClickedCase, OpensTheFirstEmulatorOrRunsAsItIs) {
  const DoubleClick& c = GetParam();
  const std::string installer =
      Pack({"wox_s32.exe"}, "LZH", false,
           c.no_terminal ? std::vector<std::string>{"--no-terminal"} : std::vector<std::string>{});
  Emulators(c.emulators);
  TEnv env = c.env;
  env["BOOTLEAF_TEST_ONLY_RECORD"] = "1";
  const TChildResult r = Start(installer, env);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  if (c.started[0] != '\0') {
    EXPECT_THAT(RecordText(), ::testing::StartsWith(c.started));
    EXPECT_THAT(RecordText(), ::testing::ContainsRegex("/proc/[0-9]+/fd/[0-9]+\nmarker=1\n"));
    EXPECT_EQ(MarkerText(), "");  // the stand-in only recorded
  } else {
    EXPECT_EQ(RecordText(), "");
    EXPECT_THAT(MarkerText(), HasSubstr("/wox_s32.exe\n"));  // run as it is
  }
}

INSTANTIATE_TEST_SUITE_P(
    Installer, InstallerDoubleClickedCase,
    ::testing::Values(DoubleClick{"AllSixTheSystemsChoiceFirst",
                                  {std::begin(kEmulatorNames), std::end(kEmulatorNames)},
                                  {{"DISPLAY", ":99"}},
                                  false,
                                  "emulator=x-terminal-emulator\narguments=-e /proc/"},
                      DoubleClick{"XdgTerminalExecNext",
                                  {"xdg-terminal-exec", "gnome-terminal", "xterm"},
                                  {{"DISPLAY", ":99"}},
                                  false,
                                  "emulator=xdg-terminal-exec\narguments=/proc/"},
                      DoubleClick{"GnomeTerminalIsToldToWait",
                                  {"gnome-terminal", "konsole", "xterm"},
                                  {{"WAYLAND_DISPLAY", "wayland-0"}},
                                  false,
                                  "emulator=gnome-terminal\narguments=--wait -- /proc/"},
                      DoubleClick{"KonsoleBeforeXfce",
                                  {"konsole", "xfce4-terminal"},
                                  {{"DISPLAY", ":99"}},
                                  false,
                                  "emulator=konsole\narguments=-e /proc/"},
                      DoubleClick{"XfceWithoutItsServer",
                                  {"xfce4-terminal", "xterm"},
                                  {{"DISPLAY", ":99"}},
                                  false,
                                  "emulator=xfce4-terminal\narguments=--disable-server -x /proc/"},
                      DoubleClick{"NoDisplay", {"xterm"}, {{"DISPLAY", ""}}, false, ""},
                      DoubleClick{"AlreadyInTheTerminal",
                                  {"xterm"},
                                  {{"DISPLAY", ":99"}, {"BOOTLEAF_IN_TERMINAL", "1"}},
                                  false,
                                  ""},
                      DoubleClick{
                          "PackedWithNoTerminal", {"xterm"}, {{"DISPLAY", ":99"}}, true, ""},
                      DoubleClick{"NoEmulator", {}, {{"DISPLAY", ":99"}}, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Stub, StaysFarBelowTheFarthestBlockPosition) {
  struct stat st {};
  ASSERT_EQ(::stat(BOOTLEAF_STUB, &st), 0);
  // The trailer can point at most at byte 655,359; we aim for a quarter megabyte.
  EXPECT_LE(st.st_size, 655359);
  EXPECT_LT(st.st_size, 256 * 1024);
  RecordProperty("stub_bytes", static_cast<int>(st.st_size));
}

}  // namespace
}  // namespace bootleaf
