// The POSIX host's mappings: Windows-1252 and UTF-8, engine paths and host paths, DOS and Unix
// times. (The Win32 backend has its own table test under Wine.)
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "platform/codepage.h"
#include "platform/exceptions.h"
#include "platform/filesys.h"
#include "tests/test_util.h"

namespace bootleaf {
namespace {

using test::Bytes;

// 0x80..0x9F as the code page defines them, in UTF-8. The five bytes it leaves undefined (81,
// 8D, 8F, 90, 9D) pass through as the C1 control of the same value.
const char* const kHighRow[32] = {
    "\u20AC",   "\xC2\x81", "\u201A", "\u0192", "\u201E", "\u2026",   "\u2020", "\u2021",
    "\u02C6",   "\u2030",   "\u0160", "\u2039", "\u0152", "\xC2\x8D", "\u017D", "\xC2\x8F",
    "\xC2\x90", "\u2018",   "\u2019", "\u201C", "\u201D", "\u2022",   "\u2013", "\u2014",
    "\u02DC",   "\u2122",   "\u0161", "\u203A", "\u0153", "\xC2\x9D", "\u017E", "\u0178"};

std::string Utf8Of(uint32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

TEST(CodePage, EveryByteMapsToItsCharacterAndBack) {
  for (int b = 0; b < 256; ++b) {
    const std::string ansi(1, static_cast<char>(b));
    const std::string expected =
        (b >= 0x80 && b <= 0x9F) ? kHighRow[b - 0x80] : Utf8Of(static_cast<uint32_t>(b));
    EXPECT_EQ(AnsiToUtf8(ansi), expected) << "byte " << b;
    std::string back;
    EXPECT_TRUE(Utf8ToAnsi(expected, back)) << "byte " << b;
    EXPECT_EQ(back, ansi) << "byte " << b;
  }
}

TEST(CodePage, RefusesWhatIsNotUtf8OrNotIn1252) {
  const struct {
    const char* utf8;
    const char* why;
  } cases[] = {
      {"\u0100", "a letter 1252 lacks"},
      {"\u2603", "a symbol 1252 lacks"},
      {"\xF0\x9F\x98\x80", "outside the basic plane"},
      {"\x80", "a lone continuation byte"},
      {"a\xC3", "cut inside a sequence"},
      {"\xE2\x82", "cut inside a longer sequence"},
      {"\xC3\x28", "a sequence broken by a plain byte"},
      {"\xFF", "a byte UTF-8 never uses"},
      {"\xC0\xAF", "an overlong '/'"},
      {"\xE0\x80\xAE", "an overlong '.'"},
      {"\xC1\x81", "an overlong 'A'"},
  };
  for (const auto& c : cases) {
    std::string ansi;
    EXPECT_FALSE(Utf8ToAnsi(c.utf8, ansi)) << c.why;
  }
}

TEST(HostPaths, BackslashesBecomeSlashesDrivesGoAndNamesBecomeUtf8) {
  const struct {
    const char* engine;
    const char* host;
  } cases[] = {
      {"a\\b\\c.txt", "a/b/c.txt"},
      {"C:\\temp\\wox.dat", "/temp/wox.dat"},
      {"c:x", "x"},
      {"/already/host", "/already/host"},
      {"caf\xE9\\\x80.txt", "caf\u00E9/\u20AC.txt"},
      {"1:\\x", "1:/x"},  // only a letter makes a drive
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HostPath(c.engine), c.host) << c.engine;
}

class DosTimes : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (had_tz_) saved_tz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (had_tz_) {
      ::setenv("TZ", saved_tz_.c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  bool had_tz_ = false;
  std::string saved_tz_;
};

constexpr uint32_t Dos(int year, int month, int day, int hour, int minute, int second) {
  return static_cast<uint32_t>(((year - 1980) << 9) | (month << 5) | day) << 16 |
         static_cast<uint32_t>((hour << 11) | (minute << 5) | (second / 2));
}

TEST_F(DosTimes, LocalCalendarTimeBothWays) {
  const struct {
    int64_t unix_seconds;
    uint32_t dos;
  } cases[] = {
      {315532800, Dos(1980, 1, 1, 0, 0, 0)},  // the format's first moment
      {1018569600, Dos(2002, 4, 12, 0, 0, 0)},
      {951782400 + 86399, Dos(2000, 2, 29, 23, 59, 58)},  // a leap day, odd second dropped
      {4354819198, Dos(2107, 12, 31, 23, 59, 58)},        // the last moment the format holds
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DosDateTimeFromUnix(c.unix_seconds), c.dos) << c.unix_seconds;
    EXPECT_EQ(UnixFromDosDateTime(c.dos), c.unix_seconds - (c.unix_seconds % 2)) << c.unix_seconds;
  }
}

TEST_F(DosTimes, TimesOutsideTheFormatAreClamped) {
  EXPECT_EQ(DosDateTimeFromUnix(0), Dos(1980, 1, 1, 0, 0, 0));  // before 1980: its first day
  EXPECT_EQ(DosDateTimeFromUnix(4354819200) >> 25, 127u);       // 2108: the year stays 2107
}

// A command-line program's signals: SIGQUIT removes the new files not yet committed, as
// SIGINT, SIGTERM and SIGHUP do, and then ends the process as itself; SIGXFSZ is ignored, so that
// a write past the file size limit fails as a write and the new file goes with its stream.
TEST(Interrupts, QuitRemovesNewFilesAndTheFileSizeLimitFailsAWrite) {
  test::TTempDir dir;
  const Bytes block(8192, 'b');
  const pid_t quit = ::fork();
  ASSERT_GE(quit, 0);
  if (quit == 0) {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(SIGQUIT, SIG_DFL);
    RemoveNewFilesOnInterrupt();
    auto file = TFileStream::CreateNew(dir.Path(), "quit.bin");
    file->WriteBuffer(block.data(), block.size());
    ::raise(SIGQUIT);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(quit, &status, 0), quit);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT) << status;
  EXPECT_TRUE(test::ListDirectoryNames(dir.Path()).empty());

  const pid_t limited = ::fork();
  ASSERT_GE(limited, 0);
  if (limited == 0) {
    RemoveNewFilesOnInterrupt();
    const rlimit size{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &size);
    int code = 1;
    try {
      auto file = TFileStream::CreateNew(dir.Path(), "big.bin");
      file->WriteBuffer(block.data(), block.size());
    } catch (const EWriteError& e) {
      code = std::string(e.what()).find(SystemErrorText(EFBIG)) != std::string::npos ? 0 : 2;
    } catch (...) {
      code = 3;
    }
    ::_exit(code);
  }
  ASSERT_EQ(::waitpid(limited, &status, 0), limited);
  ASSERT_TRUE(WIFEXITED(status)) << status;  // not ended by SIGXFSZ
  EXPECT_EQ(WEXITSTATUS(status), 0);         // 1: no failure, 2: another one, 3: no EWriteError
  EXPECT_TRUE(test::ListDirectoryNames(dir.Path()).empty());
}

}  // namespace
}  // namespace bootleaf
