// The POSIX backends: starting programs, the environment, the owner check, and the user
// interface in its plain mode (standard output is no terminal).
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "platform/file_owner.h"
#include "platform/filesys.h"
#include "platform/posix/host.h"
#include "tests/test_util.h"

namespace bootleaf {
namespace {

using test::ToBytes;

// Polls every 10 ms for up to 3000 rounds, about 30 seconds. A false result means the time ran
// out, so the caller has to assert on it.
bool WaitUntilEnded(TPosixProcessLauncher& launcher, TProgramHandle handle) {
  // Bounded only so that a broken launcher cannot hang the suite.
  for (int i = 0; i < 3000; ++i) {
    if (launcher.ProgramEnded(handle)) return true;
    ::usleep(10000);
  }
  return false;
}

TEST(PosixLauncher, StartsThePathItselfWithNoShell) {
  test::TTempDir dir;
  // A directory name a shell would split and run commands from.
  const std::string odd = dir.File("a b;touch pwned;$(touch pwned2)");
  ASSERT_EQ(::mkdir(odd.c_str(), 0700), 0);
  const std::string program = odd + "/wox_s32.exe";
  // The script writes the name it was started under and its argument count into a file beside
  // itself. Finding "<program>|0" there shows that the odd path arrived whole and that nothing was
  // passed after it.
  test::WriteFileBytes(program, ToBytes("#!/bin/sh\necho \"$0|$#\" > \"$(dirname \"$0\")/ran\"\n"));
  ASSERT_EQ(::chmod(program.c_str(), 0644), 0);  // as the expansion leaves it: no execute bit

  TPosixProcessLauncher launcher;
  int handed_over = 0;
  launcher.before_start = [&] { ++handed_over; };
  const TProgramHandle h = launcher.StartProgram(program, kShowNormal);
  // One return value carries both outcomes: from kFirstProgramHandle upwards it is a handle, below
  // that an error code. A plain test for non-zero would take a failure for a running program.
  ASSERT_GE(h, kFirstProgramHandle);
  ASSERT_TRUE(WaitUntilEnded(launcher, h));
  // Asking again after the end must still give true, so callers may repeat the question.
  EXPECT_TRUE(launcher.ProgramEnded(h));
  EXPECT_EQ(handed_over, 1);
  EXPECT_EQ(test::ReadFileBytes(odd + "/ran"), ToBytes(program + "|0\n"));
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  // 0644 has become 0744: the start adds the execute bit for the owner and leaves group and others
  // as they were.
  EXPECT_EQ(st.st_mode & 0777, 0744u);
  // A shell would run the embedded touch commands in the current directory, so the bare names are
  // looked for there as well as in the test directory.
  EXPECT_FALSE(test::FileExists(dir.File("pwned")));
  EXPECT_FALSE(test::FileExists("pwned"));
  EXPECT_FALSE(test::FileExists("pwned2"));
  EXPECT_TRUE(launcher.Supports32BitPrograms());
}

TEST(PosixLauncher, StartFailuresGiveSmallCodes) {
  test::TTempDir dir;
  // The execute bit is set on this file, so its failure comes from the contents and not from the
  // permissions.
  test::WriteFileBytes(dir.File("garbage"), ToBytes("\x01\x02 not a program"));
  ::chmod(dir.File("garbage").c_str(), 0755);
  test::WriteFileBytes(dir.File("real"), ToBytes("#!/bin/sh\n"));
  // The target is our own script, so the refusal is owed to the link itself and not to what it
  // leads to.
  ASSERT_EQ(::symlink(dir.File("real").c_str(), dir.File("link").c_str()), 0);
  ::mkdir(dir.File("dir").c_str(), 0700);
  struct Case {
    const char* name;
    uint32_t code;
  };
  // The two "below" cases differ in their parent. Under "missing" the parent does not exist
  // (ENOENT), which counts as file not found; under "garbage" the parent is a plain file
  // (ENOTDIR), which counts as path not found.
  const Case cases[] = {
      {"missing", kStartFileNotFound},       {"missing/below", kStartFileNotFound},
      {"garbage/below", kStartPathNotFound}, {"garbage", kStartBadFormat},
      {"link", kStartAccessDenied},          {"dir", kStartAccessDenied}};
  TPosixProcessLauncher launcher;
  for (const Case& c : cases)
    EXPECT_EQ(launcher.StartProgram(dir.File(c.name), kShowNormal), c.code) << c.name;
  // Giving a file to another user needs root, so under an ordinary account this case is left out
  // without a message.
  if (::geteuid() == 0) {
    test::WriteFileBytes(dir.File("theirs"), ToBytes("#!/bin/sh\ntouch \"$0.ran\"\n"));
    ::chmod(dir.File("theirs").c_str(), 0755);
    ASSERT_EQ(::chown(dir.File("theirs").c_str(), 65534, 65534), 0);
    EXPECT_EQ(launcher.StartProgram(dir.File("theirs"), kShowNormal), kStartAccessDenied);
  }
  // Running out of memory is hard to arrange in a real start, so the mapping from errno is checked
  // directly.
  EXPECT_EQ(StartErrorCode(ENOMEM), kStartNotEnoughMemory);
}

TEST(PosixEnvironment, PrivateDefaultTempDirUnderTmpdir) {
  test::TTempDir base;
  const char* saved = std::getenv("TMPDIR");
  // The value is copied because the later setenv may invalidate the pointer getenv gave. The
  // pointer is afterwards used just to tell an unset variable from an empty one.
  const std::string saved_value = saved ? saved : "";
  ::setenv("TMPDIR", (base.Path() + "/").c_str(), 1);
  {
    TPosixEnvironment environment;
    const std::string made = environment.DefaultTempDir();
    // TMPDIR was set with a trailing "/", yet one slash is expected in the result. "/bootleaf-"
    // has 10 characters and mkdtemp fills in 6 more, which gives the 16 checked next.
    EXPECT_EQ(made.substr(0, base.Path().size() + 10), base.Path() + "/bootleaf-");
    EXPECT_EQ(made.size(), base.Path().size() + 16);
    EXPECT_EQ(environment.DefaultTempDir(), made);  // once per run
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    environment.ReleaseDefaultTempDir();
    EXPECT_FALSE(test::FileExists(made));  // empty: removed

    // Releasing also forgets the name, so the next request makes a fresh directory instead of
    // handing out the removed one.
    const std::string second = environment.DefaultTempDir();
    EXPECT_NE(second, made);
    test::WriteFileBytes(second + "/left by the archive", ToBytes("x"));
    environment.ReleaseDefaultTempDir();
    EXPECT_TRUE(test::FileExists(second));  // not empty: stays
  }
  if (saved)
    ::setenv("TMPDIR", saved_value.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

// The private directory is made under TMPDIR as given (mkdtemp by that name), so TMPDIR must
// keep naming the directory judged: a base where others may rename entries, or reached through
// a link others may re-point, is passed over for /tmp.
TEST(PosixEnvironment, PrivateDefaultTempDirIsNotMadeWhereOthersCanRename) {
  test::TTempDir dir;
  const std::string shared = dir.File("shared"), team = dir.File("team"), own = dir.File("own");
  const std::string base = dir.File("base");
  for (const std::string& d : {shared, team, own, base}) ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
  // The mode is set by chmod because the umask would take bits away from the mode given to mkdir.
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);  // shared, without the sticky bit
  ASSERT_EQ(::chmod(team.c_str(), 02775), 0);   // a group's directory
  ASSERT_EQ(::symlink(base.c_str(), (team + "/base").c_str()), 0);
  // Both links lead to the same private base, so the two link cases differ just in the directory
  // the link lies in.
  ASSERT_EQ(::symlink(base.c_str(), (own + "/base").c_str()), 0);
  const struct {
    const char* what;
    std::string tmpdir;
    bool taken;
  } cases[] = {
      {"writable by others", shared, false},
      {"a link in a directory of the group", team + "/base", false},
      {"a link in a private directory", own + "/base", true},
  };
  const char* saved = std::getenv("TMPDIR");
  const std::string saved_value = saved ? saved : "";
  for (const auto& c : cases) {
    ::setenv("TMPDIR", c.tmpdir.c_str(), 1);
    // A new environment for each case, since one object keeps the directory it made first and
    // would not look at the changed TMPDIR.
    TPosixEnvironment environment;
    const std::string made = environment.DefaultTempDir();
    EXPECT_EQ(made.rfind((c.taken ? c.tmpdir : "/tmp") + "/bootleaf-", 0), 0u) << c.what << made;
    // Counted while the environment still holds its directory. The accepted case stands last in
    // the table, so base is still empty when the two refused ones are checked.
    EXPECT_EQ(test::ListDirectoryNames(base).size(), c.taken ? 1u : 0u) << c.what;
    EXPECT_TRUE(test::ListDirectoryNames(shared).empty()) << c.what;
  }
  if (saved)
    ::setenv("TMPDIR", saved_value.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

// The careful creation of new files, seen from the file system.
TEST(PosixFiles, NewFileIsWrittenBesideItsNameAndRenamedIntoPlace) {
  test::TTempDir dir;
  test::WriteFileBytes(dir.File("f.txt"), ToBytes("old"));
  // An unusual mode, so that permissions taken over from the old file can be told from a default.
  ASSERT_EQ(::chmod(dir.File("f.txt").c_str(), 0640), 0);
  // Lists everything in the directory except the final name, which leaves the working file of a
  // stream not yet committed. An empty list means nothing was left behind.
  const auto parts = [&] {
    std::vector<std::string> found;
    for (const std::string& name : test::ListDirectoryNames(dir.Path()))
      if (name != "f.txt") found.push_back(name);
    return found;
  };
  {
    auto f = TFileStream::CreateNew(dir.Path(), "f.txt");
    f->WriteBuffer("new", 3);
    EXPECT_EQ(test::ReadFileBytes(dir.File("f.txt")), ToBytes("old"));  // untouched meanwhile
    ASSERT_EQ(parts().size(), 1u);
    // The bytes are readable from the working file before Commit, so WriteBuffer does not hold
    // them back in memory.
    EXPECT_EQ(test::ReadFileBytes(dir.File(parts()[0])), ToBytes("new"));
    struct stat st {};
    ASSERT_EQ(::stat(dir.File(parts()[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // the permissions of the file it replaces
    f->Commit();
    f->Commit();  // once is enough
  }
  EXPECT_EQ(test::ReadFileBytes(dir.File("f.txt")), ToBytes("new"));
  EXPECT_TRUE(parts().empty());
  {
    auto f = TFileStream::CreateNew(dir.Path() + "/", "f.txt");
    f->WriteBuffer("abandoned", 9);
  }  // no Commit: the new file goes, the name keeps what it had
  EXPECT_EQ(test::ReadFileBytes(dir.File("f.txt")), ToBytes("new"));
  EXPECT_TRUE(parts().empty());
  // A directory at the name is found before anything is written.
  ::mkdir(dir.File("d").c_str(), 0700);
  EXPECT_THROW(TFileStream::CreateNew(dir.Path(), "d"), EFCreateError);
  // The name holds a zero byte in its middle. Passed on as a C string it would end there and
  // create "x", a file nobody asked for.
  EXPECT_THROW(TFileStream::CreateNew(dir.Path(), std::string("x\0y", 3)), EFCreateError);
  // The backslash separates directories here too. A missing one is an error unless
  // make_directories is set, as it is below, where "m1\m2\x" becomes m1/m2/x.
  EXPECT_THROW(TFileStream::CreateNew(dir.Path(), "missing\\x"), EFCreateError);
  TCreateOptions make;
  make.make_directories = true;
  TFileStream::CreateNew(dir.Path(), "m1\\m2\\x", make)->Commit();
  EXPECT_TRUE(test::FileExists(dir.File("m1/m2/x")));
}

TEST(PosixFiles, OpensNeverWaitOnAFifo) {
  test::TTempDir dir;
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0666), 0);
  // Without a reader a plain open for writing would wait for ever.
  EXPECT_THROW(TFileStream::Create(dir.File("fifo")), EFCreateError);
  // Without a writer an open for reading would.
  auto reader = TFileStream::OpenRead(dir.File("fifo"));
  // Opening the FIFO for reading succeeds; what it is comes out afterwards, from the open stream.
  // Callers that want a regular file must therefore ask ForeignReason.
  EXPECT_EQ(reader->ForeignReason(), "not a regular file");
  ASSERT_EQ(::symlink(dir.File("fifo").c_str(), dir.File("link").c_str()), 0);
  TOpenOptions no_follow;
  no_follow.no_follow = true;
  // Written out as try and catch because the wording of the message is checked as well as the
  // type.
  try {
    TFileStream::OpenRead(dir.File("link"), no_follow);
    ADD_FAILURE() << "a link was followed";
  } catch (const EFOpenError& e) {
    EXPECT_EQ(std::string(e.what()),
              "cannot open '" + dir.File("link") + "': it is a symbolic link");
  }
  test::WriteFileBytes(dir.File("mine"), ToBytes("x"));
  auto mine = TFileStream::OpenRead(dir.File("mine"), no_follow);
  EXPECT_EQ(mine->ForeignReason(), "");
  // The two streams were opened separately, so this compares the files behind them and not the
  // stream objects.
  EXPECT_TRUE(mine->SameFile(*TFileStream::OpenRead(dir.File("mine"))));
  EXPECT_FALSE(mine->SameFile(*reader));
}

TEST(PosixTerminalEmulator, FoundOnlyAsAnExecutableFileInAnAbsoluteDirectory) {
  test::TTempDir dir;
  for (const char* d : {"a", "b", "c"}) ASSERT_EQ(::mkdir(dir.File(d).c_str(), 0700), 0);
  const auto place = [&](const std::string& path, mode_t mode) {
    test::WriteFileBytes(dir.File(path), ToBytes("#!/bin/sh\n"));
    ASSERT_EQ(::chmod(dir.File(path).c_str(), mode), 0);
  };
  place("a/konsole", 0644);                                           // not executable: passed over
  ASSERT_EQ(::mkdir(dir.File("a/gnome-terminal").c_str(), 0700), 0);  // a directory
  place("b/xterm", 0755);
  place("c/konsole", 0755);
  // The relative entry and the empty one between "::" are skipped. Of the rest, a has a konsole
  // that cannot be executed and a directory called gnome-terminal, b has xterm and c has konsole.
  // The result is c/konsole although b comes first in the path.
  const std::string path = "relative:" + dir.File("a") + "::" + dir.File("b") + ":" + dir.File("c");
  // The order of the names comes before the order of the directories.
  EXPECT_EQ(FindTerminalEmulator(path), dir.File("c/konsole"));
  EXPECT_EQ(FindTerminalEmulator(dir.File("a") + ":" + dir.File("b")), dir.File("b/xterm"));
  EXPECT_EQ(FindTerminalEmulator(dir.File("a")), "");
  EXPECT_EQ(FindTerminalEmulator(""), "");
  const auto arguments = [](const std::string& emulator) {
    std::string joined;
    // The list may contain null entries, which are skipped when joining.
    for (const char* a : TerminalArguments(emulator))
      joined += a != nullptr ? a + std::string(" ") : "";
    return joined;
  };
  // The arguments follow from the last part of the path, whatever directory it is in. An unknown
  // name gets none.
  EXPECT_EQ(arguments("/usr/bin/gnome-terminal"), "--wait -- ");
  EXPECT_EQ(arguments("/opt/xdg-terminal-exec"), "");
  EXPECT_EQ(arguments("/usr/bin/xfce4-terminal"), "--disable-server -x ");
  EXPECT_EQ(arguments("/usr/bin/unknown-terminal"), "");
}

TEST(PosixEnvironment, BlockIsAnsiAndModuleIsThisProgram) {
  ::setenv("BOOTLEAF_TEST_A", "\xC3\x84rger", 1);  // "Ärger"
  ::setenv("BOOTLEAF_TEST_B", "\xE4\xB8\xAD", 1);  // not in Windows-1252
  TPosixEnvironment environment;
  const std::vector<std::string> block = environment.EnvironmentBlock();
  // The two UTF-8 bytes C3 84 come out as the single Windows-1252 byte C4.
  EXPECT_NE(std::find(block.begin(), block.end(), "BOOTLEAF_TEST_A=\xC4rger"), block.end());
  // A variable whose value has no Windows-1252 form is left out whole, not passed on with
  // replacement characters.
  for (const std::string& entry : block) EXPECT_NE(entry.rfind("BOOTLEAF_TEST_B=", 0), 0u);
  ::unsetenv("BOOTLEAF_TEST_A");
  ::unsetenv("BOOTLEAF_TEST_B");
  char self[4096];
  // readlink does not terminate its result, so one byte is kept free for the zero written below.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  EXPECT_EQ(std::string(self).substr(std::string(self).find_last_of('/') + 1),
            "boot_posix_backend_test");
  struct stat st {};
  ASSERT_EQ(::stat(self, &st), 0);
  const std::unique_ptr<TStream> module = environment.OpenModuleFile();
  EXPECT_EQ(module->Size(), static_cast<int64_t>(st.st_size));
  char magic[4] = {};
  module->ReadBuffer(magic, sizeof magic);
  EXPECT_EQ(std::string(magic, 4),
            "\x7f"
            "ELF");
  // One descriptor of the running file for the whole run; each stream keeps its own position.
  EXPECT_EQ(environment.ModuleDescriptor(), environment.ModuleDescriptor());
  // Four bytes were read from the first stream, so it stands at 4 while the new one starts at 0:
  // reading one must not move the other.
  const std::unique_ptr<TStream> again = environment.OpenModuleFile();
  EXPECT_EQ(again->Position(), 0);
  EXPECT_EQ(module->Position(), 4);
}

TEST(FileOwner, RefusesLinksAndOtherUsersFiles) {
  test::TTempDir dir;
  test::WriteFileBytes(dir.File("mine"), ToBytes("x"));
  ::symlink(dir.File("mine").c_str(), dir.File("link").c_str());
  ::symlink(dir.File("nowhere").c_str(), dir.File("dangling").c_str());
  // A name that does not exist gives no reason against it, so a caller may go on and create it.
  EXPECT_EQ(ForeignEntryReason(dir.File("missing")), "");
  EXPECT_EQ(ForeignEntryReason(dir.File("mine")), "");
  EXPECT_EQ(ForeignEntryReason(dir.Path()), "");
  EXPECT_EQ(ForeignEntryReason(dir.File("link")), "it is a symbolic link");
  // The entry itself is judged and not its target, so a link that leads nowhere is reported like
  // any other and not taken for a missing file.
  EXPECT_EQ(ForeignEntryReason(dir.File("dangling")), "it is a symbolic link");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(dir.File("mine").c_str(), 65534, 65534), 0);
    EXPECT_EQ(ForeignEntryReason(dir.File("mine")), "it belongs to another user");
  }
}

// Standard output and error redirected to files for the life of the object.
class TCapturedOutput {
 public:
  // Works on descriptors 1 and 2 themselves, so it also catches output that bypasses the C and C++
  // streams. The originals are duplicated first, since dup2 closes what it replaces.
  explicit TCapturedOutput(const test::TTempDir& dir)
      : out_(dir.File("out")), err_(dir.File("err")) {
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    ::dup2(::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
    ::dup2(::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
  }
  ~TCapturedOutput() { Restore(); }
  // May be called early and again by the destructor. saved_out_ at -1 marks the work as done,
  // which keeps the saved descriptors from being closed twice.
  void Restore() {
    if (saved_out_ < 0) return;
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = -1;
  }
  std::string Err() const {
    const test::Bytes b = test::ReadFileBytes(err_);
    return std::string(b.begin(), b.end());
  }
  std::string Out() const {
    const test::Bytes b = test::ReadFileBytes(out_);
    return std::string(b.begin(), b.end());
  }

 private:
  std::string out_, err_;
  int saved_out_ = -1, saved_err_ = -1;
};

class TScriptedEvents : public TWindowEvents {
 public:
  std::function<void()> on_timer;
  int timer_calls = 0, clicks = 0;
  // The call is counted before the script runs, so the count is already right inside on_timer.
  void TimerFired() override {
    ++timer_calls;
    if (on_timer) on_timer();
  }
  void ButtonClicked(int) override { ++clicks; }
};

// A window with one button, id 4, and a timer of 1 ms that is already enabled, so Run reaches the
// scripted events almost at once.
TWindowDescription QuickWindow() {
  TWindowDescription d;
  d.name = "W";
  d.caption = "Caption";
  d.client_width = 313;
  d.client_height = 91;
  d.timer_interval_ms = 1;
  d.timer_enabled = true;
  TControlDescription button;
  button.id = 4;
  button.kind = TControlKind::Button;
  button.text = "Abbr";
  d.controls = {button};
  return d;
}

TEST(TerminalUi, WithoutATerminalWritesMessageBoxesAsLines) {
  test::TTempDir dir;
  // Must come before the user interface is made: with standard output already a file, Drawing() is
  // false on a developer's terminal too.
  TCapturedOutput captured(dir);
  {
    TTerminalUserInterface ui;
    EXPECT_FALSE(ui.Drawing());
    ui.SetApplicationTitle("Bootleaf");
    TScriptedEvents events;
    ui.CreateMainWindow(QuickWindow(), events);
    // The timer fires from the loop; a close signal then ends it, as the system menu would.
    events.on_timer = [&] {
      // Stops the timer first, so that no second tick can run the script again; the count of 1
      // below depends on it.
      ui.SetTimerEnabled(false);
      // With no terminal there is nobody to answer, so the box returns kIdOk at once instead of
      // waiting for a key.
      EXPECT_EQ(ui.ShowMessageBox("Die Datei fehlt \x96 bitte pr\xFC"
                                  "fen",
                                  "Setup", 0x30),
                kIdOk);
      ui.ShowException("'12a' is not a valid integer value");
      ::raise(SIGTERM);
    };
    // The window has no control with id 3, and a gauge could not be drawn here anyway. The call
    // must pass without writing anything.
    ui.SetGaugePosition(3, 50);
    // Returns because of the SIGTERM raised in the callback. The interface has to catch that
    // signal, or it would end the whole test program.
    ui.Run();
    EXPECT_TRUE(ui.Terminated());
    EXPECT_EQ(events.timer_calls, 1);
    EXPECT_EQ(events.clicks, 0);
    ui.DestroyMainWindow();
  }
  captured.Restore();
  // A message box is headed by its own caption, an exception by the application title. The text
  // goes in as Windows-1252 and comes out as UTF-8: 96 becomes E2 80 93 and FC becomes C3 BC.
  EXPECT_EQ(captured.Err(),
            "Setup: Die Datei fehlt \xE2\x80\x93 bitte pr\xC3\xBC"
            "fen\n"
            "Bootleaf: '12a' is not a valid integer value\n");
  // Messages belong to standard error; standard output stays empty, without even control
  // sequences.
  EXPECT_EQ(captured.Out(), "");
}

}  // namespace
}  // namespace bootleaf
