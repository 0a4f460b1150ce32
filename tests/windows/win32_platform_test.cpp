// The Win32 backends on a real Windows API (Wine on the build host): file services with their
// DOS semantics, the environment, starting programs, and the main window built from Form1's
// description with real controls.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "archive/parcel.h"
#include "bootstrap/window_layout.h"
#include "platform/exceptions.h"
#include "platform/file_owner.h"
#include "platform/filesys.h"
#include "platform/win32/host.h"
#include "tests/test_util.h"

namespace bootleaf {
namespace {

using test::Bytes;
using test::TTempDir;

// The name may hold a path below the directory, as in "only_dirs\\inner".
std::string In(const TTempDir& dir, const std::string& name) { return dir.Path() + "\\" + name; }

// The stream is released when the function returns. That matters because an open stream keeps
// others out, so a test can open the path again in its next statement.
void Write(const std::string& path, const std::string& content) {
  auto f = TFileStream::Create(path);
  f->WriteBuffer(content.data(), content.size());
}

// Goes through the standard library and not through TFileStream, so contents are checked
// independently of the class under test. A file that cannot be opened reads as an empty string.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Catches the named exception type and what derives from it; another type escapes and fails the
// test. When the body raises nothing, the text returned matches no expected message, so the
// comparison fails and shows why.
template <class Exception, class Body>
std::string MessageOf(Body&& body) {
  try {
    body();
  } catch (const Exception& e) {
    return e.what();
  }
  return "(nothing raised)";
}

// --- Files ---

TEST(Win32Files, WritesReadsSeeksAndResizes) {
  TTempDir dir;
  const std::string path = In(dir, "data.bin");
  const Bytes content = test::RandomBytes(10000, 7);
  {
    auto f = TFileStream::Create(path);
    f->WriteBuffer(content.data(), content.size());
    EXPECT_EQ(f->Size(), 10000);
    // 100 bytes before the end of 10000 is 9900, a position the next step leaves beyond the new
    // end.
    EXPECT_EQ(f->Seek(-100, TSeekOrigin::End), 9900);
    f->SetSize(4000);  // the end moves, the position stays
    EXPECT_EQ(f->Position(), 9900);
    EXPECT_EQ(f->Size(), 4000);
    // A position before the start of the file is an error, not something to be held at 0.
    EXPECT_THROW(f->Seek(-1, TSeekOrigin::Beginning), EInOutError);
  }
  auto f = TFileStream::OpenRead(path);
  // Larger than the 4000 bytes left, so the read has to come back short with a count instead of
  // failing.
  Bytes back(5000);
  EXPECT_EQ(f->Read(back.data(), back.size()), 4000u);
  EXPECT_TRUE(std::equal(content.begin(), content.begin() + 4000, back.begin()));
  EXPECT_EQ(f->Read(back.data(), 1), 0u);  // at the end
}

TEST(Win32Files, AnOpenForReadingShutsEveryoneElseOut) {
  TTempDir dir;
  const std::string path = In(dir, "held.dat");
  Write(path, "held");
  {
    // Held until the end of this block; the opens after the block show that leaving it gives the
    // file back.
    auto held = TFileStream::OpenRead(path);
    EXPECT_THROW(TFileStream::OpenRead(path), EFOpenError);
    EXPECT_THROW(TFileStream::Create(path), EFCreateError);
    // This open offers to share both reading and writing, so a refusal can come only from the
    // share mode of the handle already held.
    const HANDLE reader =
        ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(reader, INVALID_HANDLE_VALUE);
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // Reached with a valid handle only when the expectation above has failed; closing it keeps the
    // later opens from failing as well.
    if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);
  }
  EXPECT_NO_THROW(TFileStream::OpenRead(path));
  EXPECT_EQ(Read(path), "held");
}

TEST(Win32Files, CreateTruncatesButRefusesReadOnlyFilesAndDirectories) {
  TTempDir dir;
  const std::string path = In(dir, "old.txt");
  Write(path, "old content");
  // The second text is shorter on purpose: without truncation the file would read "new content".
  Write(path, "new");
  EXPECT_EQ(Read(path), "new");

  const std::string locked = In(dir, "locked.txt");
  Write(locked, "keep me");
  ASSERT_TRUE(SetFileAttributes(locked, kAttrReadOnly));
  EXPECT_EQ(MessageOf<EFCreateError>([&] { TFileStream::Create(locked); }),
            "cannot create '" + locked + "': the file is read-only");
  // The old contents prove that the refusal came before the file was truncated.
  EXPECT_EQ(Read(locked), "keep me");

  MakeDirectory(In(dir, "sub"));
  EXPECT_EQ(MessageOf<EFCreateError>([&] { TFileStream::Create(In(dir, "sub")); }),
            "cannot create '" + In(dir, "sub") + "': not a regular file");
  EXPECT_EQ(MessageOf<EFOpenError>([&] { TFileStream::OpenRead(In(dir, "sub")); }),
            "cannot open '" + In(dir, "sub") + "': it is a directory");
}

// Just the start of the message can be compared exactly, since the reason after it is the system's
// own text and varies with system and language.
TEST(Win32Files, FailuresNameTheFileAndTheSystemsReason) {
  TTempDir dir;
  const std::string missing = In(dir, "missing.dat");
  const std::string message = MessageOf<EFOpenError>([&] { TFileStream::OpenRead(missing); });
  const std::string start = "cannot open '" + missing + "': ";
  ASSERT_EQ(message.compare(0, start.size(), start), 0) << message;
  EXPECT_GT(message.size(), start.size()) << "no reason given";
  // System message texts usually end in a line break, which must be gone before the text is put
  // into a message.
  EXPECT_NE(message.back(), '\n');
  EXPECT_THROW(MakeDirectory(In(dir, "no\\such\\parent")), EInOutError);
}

TEST(Win32Files, DosDateTimeGoesThroughTheHandleAndComesBack) {
  TTempDir dir;
  struct Case {
    const char* what;
    uint32_t dos;
  };
  // Packs a date into the high 16 bits (years since 1980 from bit 9, month from bit 5, day) and a
  // time into the low 16 (hour from bit 11, minute from bit 5, seconds halved). 12 April 2002
  // gives 0x2C8C and 13:45:58 gives 0x6DBD, together 0x2C8C6DBD.
  const auto dos = [](int year, int month, int day, int hour, int minute, int second) {
    return static_cast<uint32_t>(((year - 1980) << 9 | month << 5 | day) << 16 |
                                 (hour << 11 | minute << 5 | second / 2));
  };
  // The cases take both ends of the range and dates on either side of a summer time change, where
  // an hour could slip in. Seconds are even because the format counts in steps of two.
  const Case cases[] = {
      {"the first day", dos(1980, 1, 1, 0, 0, 0)},
      {"a spring afternoon", dos(2002, 4, 12, 13, 45, 58)},
      {"summer time", dos(2021, 7, 1, 12, 0, 0)},
      {"the last moment", dos(2107, 12, 31, 23, 59, 58)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = In(dir, "dated.txt");
    {
      auto f = TFileStream::Create(path);
      f->WriteBuffer("x", 1);
      ASSERT_TRUE(f->SetDosDateTime(c.dos));
    }
    // The stream is closed by now, so this date comes from the file system and not from the open
    // handle.
    TFileInfo info;
    ASSERT_TRUE(GetFileInfo(path, info));
    EXPECT_EQ(info.dos_date_time, c.dos);
    // The trip through Unix seconds must lose nothing. The last case lies beyond February 2106,
    // where an unsigned 32-bit count of seconds ends, so the value in between has to be wider.
    EXPECT_EQ(DosDateTimeFromUnix(UnixFromDosDateTime(c.dos)), c.dos);
  }
  EXPECT_EQ(DosDateTimeFromUnix(0), dos(1980, 1, 1, 0, 0, 0)) << "1970 is held at 1980";
}

TEST(Win32Files, FindFirstFollowsTheDosAttributeRules) {
  TTempDir dir;
  MakeDirectory(In(dir, "sub"));
  Write(In(dir, "plain.txt"), "p");
  Write(In(dir, "hidden.txt"), "h");
  Write(In(dir, "system.txt"), "s");
  ASSERT_TRUE(SetFileAttributes(In(dir, "hidden.txt"), kAttrHidden));
  ASSERT_TRUE(SetFileAttributes(In(dir, "system.txt"), kAttrSystem));
  MakeDirectory(In(dir, "only_dirs"));
  MakeDirectory(In(dir, "only_dirs\\inner"));
  struct Case {
    std::string name;
    uint16_t mask;
    bool found;
    uint16_t must_have;
  };
  // An entry is found when its directory, hidden and system bits are all in the mask, so a plain
  // file matches even mask 0. Asking for one kind does not admit another: system.txt stays unfound
  // with the directory bit. For "*.*" with mask 0 the search must pass over the directories and
  // the hidden and system files to reach plain.txt.
  const Case cases[] = {
      {"sub", kAttrDirectory, true, kAttrDirectory},
      {"sub", 0, false, 0},
      {"plain.txt", 0, true, 0},
      {"hidden.txt", 0, false, 0},
      {"hidden.txt", kAttrHidden, true, kAttrHidden},
      {"system.txt", kAttrDirectory, false, 0},
      {"system.txt", kAttrSystem, true, kAttrSystem},
      {"missing.txt", kAttrDirectory, false, 0},
      {"*.*", 0, true, 0},
      // Only directories (".", "..", "inner") in it: found only when they are asked for.
      {"only_dirs\\*.*", 0, false, 0},
      {"only_dirs\\*.*", kAttrDirectory, true, kAttrDirectory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " mask " + std::to_string(c.mask));
    // Starts with all bits set, so a search that reports success without filling it in fails the
    // check for unrequested bits below.
    uint16_t attributes = 0xFFFF;
    EXPECT_EQ(FindFirst(In(dir, c.name), c.mask, attributes), c.found);
    if (c.found) {
      EXPECT_EQ(attributes & c.must_have, c.must_have);
      // No directory, hidden or system bit may come back unless the mask asked for it. Other bits,
      // such as archive, are left out because they do not decide a match.
      EXPECT_EQ(attributes & ~c.mask & (kAttrDirectory | kAttrHidden | kAttrSystem), 0);
    }
  }
}

TEST(Win32Files, AttributesAreSetAndCleared) {
  TTempDir dir;
  const std::string path = In(dir, "a.txt");
  Write(path, "a");
  // The directory bit goes in with the others and has to be dropped: the call still succeeds and
  // the file stays a file.
  ASSERT_TRUE(SetFileAttributes(path, kAttrReadOnly | kAttrHidden | kAttrDirectory));
  TFileInfo info;
  ASSERT_TRUE(GetFileInfo(path, info));
  EXPECT_EQ(info.attributes & (kAttrReadOnly | kAttrHidden | kAttrDirectory),
            kAttrReadOnly | kAttrHidden);
  EXPECT_FALSE(info.is_directory);
  ASSERT_TRUE(SetFileAttributes(path, 0));
  ASSERT_TRUE(GetFileInfo(path, info));
  EXPECT_EQ(info.attributes & (kAttrReadOnly | kAttrHidden), 0);
  EXPECT_EQ(info.size, 1);
  // A missing file is reported by the return value, not by an exception.
  EXPECT_FALSE(SetFileAttributes(In(dir, "missing"), 0));
}

TEST(Win32Files, FreeSpaceIsClampedAndMinusOneWithoutTheDrive) {
  TTempDir dir;
  const int64_t free_here = DiskFree(dir.Path());
  EXPECT_GT(free_here, 0);
  // The result is 64 bits wide but is held to the largest signed 32-bit value, 2147483647, however
  // much more the disk has free.
  EXPECT_LE(free_here, INT32_MAX);
  // A file that does not exist yet lands on the volume of its directory.
  EXPECT_GT(DiskFree(In(dir, "not\\yet\\there.txt")), 0);
  // Bit 0 stands for A, so Y is tested as 1 << 24. The search runs down from Y to D and uses the
  // first letter without a drive.
  const DWORD drives = ::GetLogicalDrives();
  for (char letter = 'Y'; letter >= 'D'; --letter) {
    if ((drives & (1u << (letter - 'A'))) == 0) {
      EXPECT_EQ(DiskFree(std::string(1, letter) + ":\\x\\y.txt"), -1) << letter;
      // One unused letter is enough; the skip below is reached only when the whole range is taken.
      return;
    }
  }
  GTEST_SKIP() << "every drive letter is in use";
}

TEST(Win32Files, DirectoriesRenamesAndDeletes) {
  TTempDir dir;
  MakeDirectory(In(dir, "made"));
  uint16_t attributes = 0;
  EXPECT_TRUE(FindFirst(In(dir, "made"), kAttrDirectory, attributes));
  // A directory that already exists is an error, so callers cannot use this as "make sure it is
  // there".
  EXPECT_THROW(MakeDirectory(In(dir, "made")), EInOutError);
  Write(In(dir, "from.txt"), "from");
  Write(In(dir, "to.txt"), "to");
  RenameFile(In(dir, "from.txt"), In(dir, "to.txt"));  // replaces, as rename() does
  EXPECT_EQ(Read(In(dir, "to.txt")), "from");
  EXPECT_THROW(RenameFile(In(dir, "from.txt"), In(dir, "x.txt")), EInOutError);
  EXPECT_TRUE(DeleteFile(In(dir, "to.txt")));
  // The second call finds nothing to delete and says so by its result, unlike a failed rename,
  // which raises.
  EXPECT_FALSE(DeleteFile(In(dir, "to.txt")));
  // The exact comparison also shows that "." and ".." are left out of the listing.
  EXPECT_EQ(ListDirectory(dir.Path()), std::vector<std::string>{"made"});
  EXPECT_TRUE(RemoveDirectory(In(dir, "made")));

  // The current directory belongs to the whole process, so it is saved here and put back below.
  // Windows also refuses to remove a directory that is current for a process, which would hinder
  // the cleanup of the temporary one.
  char before[MAX_PATH];
  ::GetCurrentDirectoryA(MAX_PATH, before);
  ASSERT_TRUE(ChangeDirectory(dir.Path()));
  Write("relative.txt", "r");
  EXPECT_EQ(Read(In(dir, "relative.txt")), "r");
  EXPECT_TRUE(ChangeDirectory(before));
  EXPECT_FALSE(ChangeDirectory(In(dir, "missing")));
}

TEST(Win32Files, LinksAtTheLastComponentAreRefused) {
  TTempDir dir;
  Write(In(dir, "ours.txt"), "ours");
  EXPECT_EQ(ForeignEntryReason(In(dir, "ours.txt")), "");
  // A name with nothing behind it gives no reason for refusal either, so a file about to be
  // created passes.
  EXPECT_EQ(ForeignEntryReason(In(dir, "missing.txt")), "");
  Write(In(dir, "victim.txt"), "victim");
  // Wine reports success and makes nothing; Windows wants a privilege or developer mode.
  const bool made =
      ::CreateSymbolicLinkA(In(dir, "link.txt").c_str(), In(dir, "victim.txt").c_str(), 0) &&
      ::GetFileAttributesA(In(dir, "link.txt").c_str()) != INVALID_FILE_ATTRIBUTES;
  if (!made) GTEST_SKIP() << "this system makes no symbolic links for us";
  EXPECT_EQ(ForeignEntryReason(In(dir, "link.txt")), "it is a symbolic link");
  EXPECT_THROW(TFileStream::Create(In(dir, "link.txt")), EFCreateError);
  // The target is intact, so the refused creation did not follow the link and truncate what it
  // points to.
  EXPECT_EQ(Read(In(dir, "victim.txt")), "victim");
}

TEST(Win32Files, ExpandedEntriesGetTheirDatesAndAttributes) {
  TTempDir dir;
  test::TArchiveBuilder builder;
  builder.Stored("plain.txt", test::ToBytes("plain"));
  builder.Stored("locked.txt", test::ToBytes("locked"));
  // The entries are changed before Build is called, so the archive is made with these values.
  builder.entries[0].date = (21 << 9) | (3 << 5) | 9;   // 9 March 2001
  builder.entries[0].time = (8 << 11) | (30 << 5) | 5;  // 08:30:10
  builder.entries[1].attributes = kAttrArchive | kAttrReadOnly | kAttrHidden;
  test::WriteFileBytes(In(dir, "archive.dat"), builder.Build());
  MakeDirectory(In(dir, "out"));

  TParcel parcel;
  parcel.SetTargetPath(In(dir, "out"));
  parcel.ExpandArchiveFile(In(dir, "archive.dat"));
  TFileInfo info;
  ASSERT_TRUE(GetFileInfo(In(dir, "out\\plain.txt"), info));
  // The expected value is 0x2A69 for the date and 0x43C5 for the time, so 0x2A6943C5. The date is
  // widened to 32 unsigned bits first so that the shift cannot run into the sign bit of an int.
  EXPECT_EQ(info.dos_date_time, uint32_t{builder.entries[0].date} << 16 | builder.entries[0].time);
  ASSERT_TRUE(GetFileInfo(In(dir, "out\\locked.txt"), info));
  EXPECT_EQ(info.attributes & (kAttrReadOnly | kAttrHidden), kAttrReadOnly | kAttrHidden);
  // The contents are there although the file is read-only, so expansion may set that attribute but
  // must not let it stop its own writing.
  EXPECT_EQ(Read(In(dir, "out\\locked.txt")), "locked");
  // A second expansion meets the read-only file it left and fails on it.
  EXPECT_THROW(parcel.ExpandArchiveFile(In(dir, "archive.dat")), EFCreateError);
}

// --- Environment ---

TEST(Win32Environment, BlockIsAnsiAndLeavesOutWhatAnsiCannotHold) {
  ASSERT_TRUE(::SetEnvironmentVariableA("BOOTLEAF_TEST_PLAIN", "C:\\with space\\x"));
  // A snowman is set through the wide call because the usual ANSI code pages have no character for
  // it.
  ASSERT_TRUE(::SetEnvironmentVariableW(L"BOOTLEAF_TEST_SNOWMAN", L"\u2603"));
  TWin32Environment environment;
  const std::vector<std::string> block = environment.EnvironmentBlock();
  // The entry must appear exactly once, with its space and backslashes unchanged.
  EXPECT_EQ(std::count(block.begin(), block.end(), "BOOTLEAF_TEST_PLAIN=C:\\with space\\x"), 1);
  // When UTF-8 is the ANSI code page the snowman can be represented, so leaving it out is not
  // expected there.
  if (::GetACP() != CP_UTF8) {
    EXPECT_EQ(std::count_if(
                  block.begin(), block.end(),
                  [](const std::string& e) { return e.rfind("BOOTLEAF_TEST_SNOWMAN", 0) == 0; }),
              0);
  }
  EXPECT_EQ(environment.DefaultTempDir(), "c:\\temp");
}

// The program's own file, held open from the trailer to the end of carving: meanwhile it can be
// read (a signature check) but neither renamed, replaced nor written, so what is carved is what
// was started.
TEST(Win32Environment, OwnFileCannotBeRenamedOrChangedWhileOpen) {
  TWin32Environment environment;
  const std::string self = environment.ModuleFileName();
  char expected[MAX_PATH];
  const DWORD n = ::GetModuleFileNameA(nullptr, expected, MAX_PATH);
  EXPECT_EQ(self, std::string(expected, n));
  const std::string moved = self + ".moved";
  {
    const std::unique_ptr<TStream> file = environment.OpenModuleFile();
    EXPECT_GT(file->Size(), 4);
    EXPECT_FALSE(::MoveFileExA(self.c_str(), moved.c_str(), 0));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    const HANDLE writer = ::CreateFileA(self.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
    if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
    const HANDLE reader = ::CreateFileA(self.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(reader, INVALID_HANDLE_VALUE);
    if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);
  }
  // Without it, the running file can be renamed: that is what the open handle is for.
  ASSERT_TRUE(::MoveFileExA(self.c_str(), moved.c_str(), 0)) << ::GetLastError();
  EXPECT_TRUE(::MoveFileExA(moved.c_str(), self.c_str(), 0));
}

// --- Processes ---

class Win32Processes : public ::testing::Test {
 protected:
  // Copies the test setup program to path.
  void Program(const std::string& path) {
    // FALSE lets the copy replace an existing file. A failed assertion here leaves only this
    // helper; the calling test runs on.
    ASSERT_TRUE(::CopyFileA(BOOTLEAF_TEST_SETUP_PROGRAM, path.c_str(), FALSE)) << path;
  }
  TTempDir dir;
  TWin32ProcessLauncher launcher;
};

// StartProgram gives its failures and its handles through one return value: the codes here are
// failures, while a started program yields at least kFirstProgramHandle, as the next test checks.
TEST_F(Win32Processes, FailuresToStartGiveTheSmallCodes) {
  Write(In(dir, "not_a_program.exe"), "plain text, not a program");
  MakeDirectory(In(dir, "folder.exe"));
  struct Case {
    std::string path;
    uint32_t code;
  };
  // The first two cases differ in what is missing, the file itself or a directory on the way to
  // it, and each has its own code. The last two exist but cannot be run.
  const Case cases[] = {
      {In(dir, "missing.exe"), kStartFileNotFound},
      {In(dir, "no_dir\\missing.exe"), kStartPathNotFound},
      {In(dir, "folder.exe"), kStartAccessDenied},
      {In(dir, "not_a_program.exe"), kStartBadFormat},
  };
  for (const Case& c : cases)
    EXPECT_EQ(launcher.StartProgram(c.path, kShowNormal), c.code) << c.path;
}

TEST_F(Win32Processes, StartsThePathItselfAndSeesItEnd) {
  // With the path parsed as a command line, "dir\a b\setup.exe" would start "dir\a.exe".
  MakeDirectory(In(dir, "a b"));
  Program(In(dir, "a b\\setup.exe"));
  // The decoy: if the path were split at its space, this copy would start and leave its report in
  // the outer directory.
  Program(In(dir, "a.exe"));
  const TProgramHandle handle = launcher.StartProgram(In(dir, "a b\\setup.exe"), kShowNormal);
  ASSERT_GE(handle, kFirstProgramHandle);
  // The started program sleeps for a second and a half before writing its report, so a healthy run
  // polls for a while; the limit of 60 seconds only stops a hang.
  const ULONGLONG give_up = ::GetTickCount64() + 60000;
  while (!launcher.ProgramEnded(handle)) {
    ASSERT_LT(::GetTickCount64(), give_up) << "the program did not end";
    ::Sleep(20);
  }
  // Asked again after the end was seen: the answer must stay the same on a later call.
  EXPECT_TRUE(launcher.ProgramEnded(handle));
  // Read only after the program has ended, because it writes the report as its last act.
  const std::string report = Read(In(dir, "a b\\setup-ran.txt"));
  EXPECT_NE(report.find("program=" + In(dir, "a b\\setup.exe") + "\r\n"), std::string::npos)
      << report;
  // kShowNormal arrives at the program's WinMain as 5, the value of SW_SHOW.
  EXPECT_NE(report.find("show_command=5\r\n"), std::string::npos) << report;
  EXPECT_FALSE(test::FileExists(In(dir, "setup-ran.txt"))) << "a.exe ran";
  EXPECT_TRUE(launcher.ProgramEnded(handle + 5)) << "an unknown handle counts as ended";
  EXPECT_TRUE(launcher.Supports32BitPrograms());
}

// --- The stub's resources ---

TEST(Win32Stub, CarriesTheIconAndThePictureOfTheWindowDescription) {
  // Loaded as data, the stub is mapped for its resources and none of its code runs.
  HMODULE stub = ::LoadLibraryExA(BOOTLEAF_STUB, nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(stub, nullptr) << BOOTLEAF_STUB;
  // Returns a copy, so the bytes do not depend on the module staying loaded. A resource that is
  // not found gives an empty vector, which then fails the comparison with the expected bytes.
  const auto resource = [stub](const char* name, const char* type) {
    HRSRC found = ::FindResourceA(stub, name, type);
    if (found == nullptr) return std::vector<uint8_t>{};
    const auto* bytes = static_cast<const uint8_t*>(::LockResource(::LoadResource(stub, found)));
    return std::vector<uint8_t>(bytes, bytes + ::SizeofResource(stub, found));
  };
  // A bitmap resource is the BMP file without its 14-byte file header.
  const std::vector<uint8_t> picture = Form1Picture();
  EXPECT_EQ(resource("IMAGE1", RT_BITMAP),
            std::vector<uint8_t>(picture.begin() + 14, picture.end()));
  // The icon's one image, as the ICO file holds it behind its 22-byte directory.
  const std::vector<uint8_t> icon = ApplicationIcon();
  EXPECT_EQ(resource(MAKEINTRESOURCEA(1), RT_ICON),
            std::vector<uint8_t>(icon.begin() + 22, icon.end()));
  // The group resource is what an icon is looked up by; it leads to the image compared above.
  EXPECT_FALSE(resource(MAKEINTRESOURCEA(1), RT_GROUP_ICON).empty());
  ::FreeLibrary(stub);
}

// --- The window ---

class RecordingEvents final : public TWindowEvents {
 public:
  void TimerFired() override {
    // Counted before the handler runs, so the count includes the call in which a handler ends the
    // program. The handler is optional.
    ++timer_count;
    if (on_timer) on_timer();
  }
  void ButtonClicked(int control_id) override { clicks.push_back(control_id); }
  int timer_count = 0;
  std::function<void()> on_timer;
  std::vector<int> clicks;
};

class Win32Window : public ::testing::Test {
 protected:
  void SetUp() override {
    description = Form1Description();
    description.timer_enabled = false;  // the tests that want it start it
  }
  // Kept apart from SetUp so that a test can change the description first, as the timer test does;
  // later changes would come too late for the window.
  void Create() {
    ui.CreateMainWindow(description, events);
    ASSERT_NE(ui.MainWindow(), nullptr);
  }
  // Converts a length at 96 dpi to the screen's, rounded to the nearest pixel: at 120 dpi 313
  // becomes 391 (from 391.25), and at 96 dpi values stay as they are.
  int Scale(int v) const { return ::MulDiv(v, ui.ScreenPixelsPerInch(), 96); }
  // The window rectangle comes in screen coordinates; both corners are then mapped together into
  // the client area of the main window, where the expected positions are given.
  RECT ClientRectOf(HWND control) const {
    RECT r;
    ::GetWindowRect(control, &r);
    ::MapWindowPoints(nullptr, ui.MainWindow(), reinterpret_cast<POINT*>(&r), 2);
    return r;
  }
  std::string Text(HWND window) const {
    char text[512] = "";
    ::GetWindowTextA(window, text, sizeof text);
    return text;
  }
  std::string ClassOf(HWND window) const {
    char name[64] = "";
    ::GetClassNameA(window, name, sizeof name);
    return name;
  }
  // Pumps until done() or 10 s have passed.
  bool PumpUntil(const std::function<bool()>& done) {
    const ULONGLONG give_up = ::GetTickCount64() + 10000;
    while (!done()) {
      if (::GetTickCount64() > give_up) return false;
      ui.WaitForMessage(50);
      ui.ProcessMessages();
    }
    return true;
  }

  TWindowDescription description;
  RecordingEvents events;
  // Declared last and so destroyed first, while the events object that its window reports to still
  // exists.
  TWin32UserInterface ui{::GetModuleHandleA(nullptr), SW_SHOWNORMAL};
};

TEST_F(Win32Window, FrameSizeAndPlaceAreTheDescriptions) {
  Create();
  // Set by tests/windows/wine-run.sh for the run on another screen.
  if (const char* dpi = std::getenv("BOOTLEAF_WINE_DPI")) {
    ASSERT_EQ(ui.ScreenPixelsPerInch(), std::atoi(dpi));
  }
  HWND w = ui.MainWindow();
  RECT client;
  ::GetClientRect(w, &client);
  // The described size is that of the client area; caption and borders come on top of it.
  EXPECT_EQ(client.right, Scale(313));
  EXPECT_EQ(client.bottom, Scale(91));
  const LONG_PTR style = ::GetWindowLongPtrA(w, GWL_STYLE);
  const LONG_PTR ex_style = ::GetWindowLongPtrA(w, GWL_EXSTYLE);
  EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU), WS_CAPTION | WS_SYSMENU);
  EXPECT_EQ(style & (WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX), 0);
  EXPECT_NE(ex_style & WS_EX_DLGMODALFRAME, 0);
  HMENU menu = ::GetSystemMenu(w, FALSE);
  // GetMenuState returns 0xFFFFFFFF for an item that is not in the menu, so Close and Move must be
  // there and the four below must be gone, not merely greyed.
  EXPECT_NE(::GetMenuState(menu, SC_CLOSE, MF_BYCOMMAND), 0xFFFFFFFFu);
  EXPECT_NE(::GetMenuState(menu, SC_MOVE, MF_BYCOMMAND), 0xFFFFFFFFu);
  for (UINT gone : {SC_SIZE, SC_MINIMIZE, SC_MAXIMIZE, SC_RESTORE})
    EXPECT_EQ(::GetMenuState(menu, gone, MF_BYCOMMAND), 0xFFFFFFFFu) << gone;
  RECT frame;
  ::GetWindowRect(w, &frame);
  // The whole frame, not the client area, is centred on the primary screen. One pixel of tolerance
  // covers the halving of odd sizes.
  EXPECT_NEAR((frame.left + frame.right) / 2, ::GetSystemMetrics(SM_CXSCREEN) / 2, 1);
  EXPECT_NEAR((frame.top + frame.bottom) / 2, ::GetSystemMetrics(SM_CYSCREEN) / 2, 1);
  EXPECT_EQ(Text(w), "Bootleaf");
}

TEST_F(Win32Window, ControlsSitWhereTheTableSaysWithTheirSettings) {
  Create();
  struct Expected {
    int id;
    const char* window_class;
    int left, top, width, height;
  };
  // Positions and sizes are for 96 dpi and relative to the client area of the main window.
  const Expected controls[] = {
      {Label1, "Static", 63, 7, 245, 38},
      {Image1, "Static", 0, 3, 63, 57},  // the picture's own size
      {mygauge, "msctls_progress32", 64, 48, 236, 10},
      {Button2, "Button", 123, 63, 85, 23},
  };
  for (const Expected& c : controls) {
    SCOPED_TRACE(c.id);
    HWND control = ui.ControlWindow(c.id);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(ClassOf(control), c.window_class);
    const RECT r = ClientRectOf(control);
    EXPECT_EQ(r.left, Scale(c.left));
    EXPECT_EQ(r.top, Scale(c.top));
    // Sizes are scaled on their own, not as the difference of scaled edges. At 120 dpi Label1 has
    // its top at 9 and a height of 48, ending at 57, while its bottom edge of 45 scaled directly
    // would give 56.
    EXPECT_EQ(r.right - r.left, Scale(c.width));
    EXPECT_EQ(r.bottom - r.top, Scale(c.height));
  }
  const LONG_PTR label_style = ::GetWindowLongPtrA(ui.ControlWindow(Label1), GWL_STYLE);
  // SS_LEFT is zero, so it cannot be tested as a bit; the type field has to be masked out and
  // compared.
  EXPECT_EQ(label_style & SS_TYPEMASK, SS_LEFT) << "word-wrapped";
  // Without this style a static control takes "&" as the mark of an underlined letter and does not
  // show it.
  EXPECT_NE(label_style & SS_NOPREFIX, 0);
  EXPECT_EQ(Text(ui.ControlWindow(Label1)), "");
  EXPECT_EQ(Text(ui.ControlWindow(Button2)), "Abbr");
  EXPECT_EQ(::GetNextDlgTabItem(ui.MainWindow(), nullptr, FALSE), ui.ControlWindow(Button2))
      << "Button2 is first in tab order";

  LOGFONTA font{};
  const auto hfont =
      reinterpret_cast<HFONT>(::SendMessageA(ui.ControlWindow(Label1), WM_GETFONT, 0, 0));
  ASSERT_NE(hfont, nullptr);
  ::GetObjectA(hfont, sizeof font, &font);
  // A negative height is that of the characters without internal leading: -11 is 8 points at 96
  // dpi, and 120 dpi makes it -14.
  EXPECT_EQ(font.lfHeight, Scale(-11));
  EXPECT_STREQ(font.lfFaceName, "MS Sans Serif");
}

TEST_F(Win32Window, PictureIsTheDescriptionsBitmap) {
  Create();
  if (ui.ScreenPixelsPerInch() != 96) GTEST_SKIP() << "the picture is scaled at this dpi";
  const auto bitmap = reinterpret_cast<HBITMAP>(
      ::SendMessageA(ui.ControlWindow(Image1), STM_GETIMAGE, IMAGE_BITMAP, 0));
  ASSERT_NE(bitmap, nullptr);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = 63;
  info.bmiHeader.biHeight = 57;  // bottom-up, as in the file
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  // Bitmap rows are padded to a multiple of four bytes: 63 pixels take 189 bytes, padded to 192.
  const int row = (63 * 3 + 3) / 4 * 4;
  std::vector<uint8_t> pixels(static_cast<std::size_t>(row) * 57);
  HDC screen = ::GetDC(nullptr);
  const int rows = ::GetDIBits(screen, bitmap, 0, 57, pixels.data(), &info, DIB_RGB_COLORS);
  ::ReleaseDC(nullptr, screen);
  ASSERT_EQ(rows, 57);
  const std::vector<uint8_t>& file = description.picture;
  // 54 bytes of headers, 14 for the file and 40 for the bitmap, come before the pixels: 54 + 192 *
  // 57 = 10998.
  ASSERT_EQ(file.size(), 54 + pixels.size());
  // Both sides store the bottom row first, so rows are compared without flipping. The loop stops
  // at byte 189 because the three padding bytes of a row are not part of the picture.
  for (int y = 0; y < 57; ++y)
    for (int x = 0; x < 63 * 3; ++x)
      ASSERT_EQ(pixels[y * row + x], file[54 + y * row + x]) << "row " << y << " byte " << x;
}

TEST_F(Win32Window, GaugeRangeColourAndIgnoredPositions) {
  Create();
  HWND gauge = ui.ControlWindow(mygauge);
  PBRANGE range{};
  ::SendMessageA(gauge, PBM_GETRANGE, TRUE, reinterpret_cast<LPARAM>(&range));
  EXPECT_EQ(range.iLow, 0);
  EXPECT_EQ(range.iHigh, 100);
  EXPECT_EQ(::SendMessageA(gauge, PBM_GETPOS, 0, 0), 0);
  EXPECT_EQ(static_cast<COLORREF>(::SendMessageA(gauge, PBM_GETBARCOLOR, 0, 0)),
            ::GetSysColor(COLOR_ACTIVECAPTION));
  EXPECT_EQ(::GetWindowTextLengthA(gauge), 0) << "no percentage text";
  // A valid position in the middle comes first, so that ignoring a bad value can be told from
  // clamping it: 101 would otherwise leave 100, and -1 would leave 0.
  ui.SetGaugePosition(mygauge, 50);
  ui.SetGaugePosition(mygauge, 101);
  ui.SetGaugePosition(mygauge, -1);
  EXPECT_EQ(::SendMessageA(gauge, PBM_GETPOS, 0, 0), 50);
  // The upper end itself is a valid position.
  ui.SetGaugePosition(mygauge, 100);
  EXPECT_EQ(::SendMessageA(gauge, PBM_GETPOS, 0, 0), 100);
}

TEST_F(Win32Window, TextsAndTheButtonsState) {
  Create();
  // The byte 0xE9 lies outside ASCII and must come back from the window unchanged.
  ui.SetWindowCaption("Setup of Caf\xE9");
  ui.SetLabelText(Label1, "Two & more words, wrapped.");
  ui.SetButtonCaption(Button2, "Cancel");
  EXPECT_EQ(Text(ui.MainWindow()), "Setup of Caf\xE9");
  EXPECT_EQ(Text(ui.ControlWindow(Label1)), "Two & more words, wrapped.");
  EXPECT_EQ(Text(ui.ControlWindow(Button2)), "Cancel");

  HWND button = ui.ControlWindow(Button2);
  ::SendMessageA(button, BM_CLICK, 0, 0);
  ui.ProcessMessages();
  // One click gives exactly one event, and it carries the control's own id, not the window command
  // id, which is 100 higher.
  EXPECT_EQ(events.clicks, std::vector<int>{Button2});
  ui.SetButtonEnabled(Button2, false);
  EXPECT_FALSE(::IsWindowEnabled(button));
  // As if a click had been queued before the button was disabled.
  ::SendMessageA(ui.MainWindow(), WM_COMMAND, MAKEWPARAM(100 + Button2, BN_CLICKED),
                 reinterpret_cast<LPARAM>(button));
  // Disabling the button does not stop a command message already under way, so the window has to
  // check the button's state when the message arrives.
  EXPECT_EQ(events.clicks.size(), 1u) << "a disabled button delivers nothing";
}

TEST_F(Win32Window, BusyCursorOverTheWindowAndItsControls) {
  Create();
  // System cursors are shared, so loading one again gives the same handle and handles can be
  // compared.
  const HCURSOR wait = ::LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_WAIT));
  ui.SetBusyCursor(true);
  // The cursor is cleared before each window is tried, so one left over from the previous window
  // cannot pass. Sending WM_SETCURSOR directly does what a mouse movement would, without needing
  // the mouse.
  for (HWND over : {ui.MainWindow(), ui.ControlWindow(Button2), ui.ControlWindow(Label1)}) {
    ::SetCursor(nullptr);
    ::SendMessageA(over, WM_SETCURSOR, reinterpret_cast<WPARAM>(over),
                   MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
    EXPECT_EQ(::GetCursor(), wait);
  }
  ui.SetBusyCursor(false);
  ::SendMessageA(ui.MainWindow(), WM_SETCURSOR, reinterpret_cast<WPARAM>(ui.MainWindow()),
                 MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
  EXPECT_NE(::GetCursor(), wait);
}

TEST_F(Win32Window, TimerFiresUntilStoppedAndRunEndsOnRequest) {
  description.timer_enabled = true;
  description.timer_interval_ms = 20;
  events.on_timer = [this] {
    ui.SetTimerEnabled(false);  // as Timer1Timer does first
    ui.Terminate();
  };
  Create();
  ui.Run();  // shows the window, returns once the handler asked for the end
  // Run returns without hiding or destroying the window.
  EXPECT_TRUE(::IsWindowVisible(ui.MainWindow()));
  EXPECT_EQ(events.timer_count, 1);
  EXPECT_TRUE(ui.Terminated());
  // Stopped: nothing more arrives.
  const ULONGLONG until = ::GetTickCount64() + 200;
  while (::GetTickCount64() < until) {
    ui.WaitForMessage(20);
    ui.ProcessMessages();
  }
  EXPECT_EQ(events.timer_count, 1);
}

TEST_F(Win32Window, CloseFromTheSystemMenuRequestsTheEnd) {
  Create();
  EXPECT_FALSE(ui.Terminated());
  ::SendMessageA(ui.MainWindow(), WM_SYSCOMMAND, SC_CLOSE, 0);
  EXPECT_TRUE(ui.Terminated());
  EXPECT_TRUE(::IsWindow(ui.MainWindow())) << "the program destroys it, later";
  ui.Run();  // returns at once, without showing it
  // The end was requested before Run was called, so it had no reason to show the window.
  EXPECT_FALSE(::IsWindowVisible(ui.MainWindow()));
  // Kept because the handle is needed for the check after the window is destroyed.
  HWND w = ui.MainWindow();
  ui.DestroyMainWindow();
  EXPECT_FALSE(::IsWindow(w));
}

// What a helper thread saw of a message box while it was up.
struct TBoxWatch {
  // The owner and the caption are set before the helper thread starts; the other fields are filled
  // by the thread and read after it has ended, so no lock is needed.
  HWND owner = nullptr;
  std::string caption;
  bool found = false, owned = false, owner_disabled = false, icon = false;
  std::vector<std::string> texts;
};

BOOL CALLBACK CollectChild(HWND child, LPARAM l) {
  auto* watch = reinterpret_cast<TBoxWatch*>(l);
  char text[512] = "";
  ::GetWindowTextA(child, text, sizeof text);
  // Texts of all child windows are gathered, buttons included, so the test looks for its text
  // among them.
  watch->texts.push_back(text);
  char name[32] = "";
  ::GetClassNameA(child, name, sizeof name);
  const LONG_PTR style = ::GetWindowLongPtrA(child, GWL_STYLE);
  // An icon counts only if its control is visible and really holds one, so an empty or hidden icon
  // control in a plain box is not mistaken for it.
  if (lstrcmpiA(name, "Static") == 0 && (style & SS_TYPEMASK) == SS_ICON &&
      ::IsWindowVisible(child) && ::SendMessageA(child, STM_GETICON, 0, 0) != 0)
    watch->icon = true;
  // TRUE asks for the next child; FALSE would end the enumeration early.
  return TRUE;
}

DWORD WINAPI WatchBox(void* parameter) {
  auto* watch = static_cast<TBoxWatch*>(parameter);
  // Up to 500 tries with 20 ms between them, so about 10 seconds for the box to appear.
  for (int i = 0; i < 500 && !watch->found; ++i) {
    // "#32770" is the window class of system dialogs, message boxes among them; the caption picks
    // out the right one.
    HWND box = ::FindWindowA("#32770", watch->caption.c_str());
    if (box == nullptr || !::IsWindowVisible(box)) {
      ::Sleep(20);
      continue;
    }
    watch->found = true;
    // What is seen of the box is recorded before OK is posted, because closing it enables the
    // owner again and destroys the children.
    watch->owned = ::GetWindow(box, GW_OWNER) == watch->owner;
    watch->owner_disabled = !::IsWindowEnabled(watch->owner);
    ::EnumChildWindows(box, CollectChild, reinterpret_cast<LPARAM>(watch));
    ::PostMessageA(box, WM_COMMAND, IDOK, 0);
  }
  return 0;
}

TEST_F(Win32Window, MessageBoxesAreModalWithTheirIcon) {
  Create();
  struct Case {
    uint16_t flags;
    const char* caption;
    bool icon;
  };
  const Case cases[] = {{kMbOk, "Setup", false},
                        {kMbIconExclamation, "Setup", true},
                        {kMbIconStop, "Bootleaf", true}};
  // An exception box gets its caption from this title, which is why the last case looks for
  // "Bootleaf".
  ui.SetApplicationTitle("Bootleaf");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    TBoxWatch watch;
    watch.owner = ui.MainWindow();
    watch.caption = c.caption;
    // The watcher has to start first, since showing the box blocks this thread until someone
    // answers it.
    HANDLE thread = ::CreateThread(nullptr, 0, WatchBox, &watch, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    int answer = 0;
    if (c.flags == kMbIconStop) {
      ui.ShowException("Something escaped");
      // ShowException is not asked for an answer here, so the expected one is filled in and the
      // check below serves both paths.
      answer = kIdOk;
    } else {
      answer = ui.ShowMessageBox("The text of the box", c.caption, c.flags);
    }
    ::WaitForSingleObject(thread, INFINITE);
    ::CloseHandle(thread);
    EXPECT_EQ(answer, kIdOk);
    // Nothing else in the record means anything unless the box was found, so this one ends the
    // test.
    ASSERT_TRUE(watch.found);
    EXPECT_TRUE(watch.owned);
    EXPECT_TRUE(watch.owner_disabled) << "modal: the window cannot be used meanwhile";
    EXPECT_TRUE(::IsWindowEnabled(ui.MainWindow())) << "and can again afterwards";
    EXPECT_EQ(watch.icon, c.icon);
    const char* text = c.flags == kMbIconStop ? "Something escaped" : "The text of the box";
    EXPECT_NE(std::find(watch.texts.begin(), watch.texts.end(), text), watch.texts.end());
  }
}

}  // namespace
}  // namespace bootleaf
