// The packer: the texts file, the layout it writes, and --info / --check / --carve reading it
// back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "archive/parcel.h"
#include "tests/bootstrap/boot_test_util.h"
#include "tests/terminal_run.h"
#include "tools/bootleaf_pack_lib.h"

namespace bootleaf {
namespace {

using pack::EPackError;
using test::Bytes;
using test::ToBytes;
using ::testing::HasSubstr;

// Turns the outcome of a call into one string, so a single comparison covers both that it threw
// and the exact wording. A call that returns normally gives "(no error)", which tables can list as
// an expected result. An exception not derived from std::exception passes through and fails the
// test.
std::string Message(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// One input mixes the forms a hand-written file may take: a byte order mark, a comment, a section
// heading, blank lines, a name in the wrong letter case, CR LF and LF line ends, and a last line
// with no line end.
TEST(PackTexts, ReadsNamesAndConvertsUtf8) {
  const pack::TPackTexts t = pack::ParseTexts(
      "\xEF\xBB\xBF; comment\n[Texts]\n\ncancelcaption=Abbrechen\r\n"
      "IntroText = Bitte warten \xE2\x80\x93 gleich geht's los\n"
      "WindowCaption=Gr\xC3\xBC\xC3\x9F"
      "e=ok\nSpareText=\nArchiveSizeText=  42",
      "t.ini");
  EXPECT_EQ(t.texts[kCancelCaption], "Abbrechen");
  // The blank in front of '=' is dropped from the name, but the one after it belongs to the value.
  // The three bytes E2 80 93 (an en dash) become the single Windows-1252 byte 96.
  EXPECT_EQ(t.texts[kIntroText], " Bitte warten \x96 gleich geht's los");  // the value as written
  // The value runs to the end of the line, so a second '=' is part of it. The literals are split
  // because an 'e' straight after \x9F or \xDF would be read as one more hex digit of the escape.
  EXPECT_EQ(t.texts[kWindowCaption],
            "Gr\xFC\xDF"
            "e=ok");
  EXPECT_EQ(t.texts[kSpareText], "");
  EXPECT_EQ(t.texts[kArchiveSizeText], "  42");
  // The flag records that the name was present in the file, apart from what its value is.
  // DataSizeText does not occur in the input, so its flag stays false.
  EXPECT_TRUE(t.archive_size_given);
  EXPECT_FALSE(t.data_size_given);
  // Bytes that are no UTF-8 are Windows-1252 already.
  EXPECT_EQ(pack::ParseTexts("BusyText=Bitte warten \x85", "t.ini").texts[kBusyText],
            "Bitte warten \x85");
}

TEST(PackTexts, RefusesWhatTheProgramCouldNotShow) {
  // Each input pairs with the whole message, including the number of the offending line. The 128
  // bytes C3 are not valid UTF-8, so they count as 128 Windows-1252 bytes and stay under 255.
  // Converted to UTF-8 they would take 256, so this case shows that the limit applies to the
  // stored form. The three bytes E4 B8 AD are valid UTF-8, so they are refused for lack of a
  // counterpart and not taken over as they are.
  const std::pair<std::string, std::string> cases[] = {
      {"BusyText=a\nOther=b\n", "t.ini:2: unknown name 'Other'"},
      {"BusyText=a\nBUSYTEXT=b\n", "t.ini:2: BusyText is given twice"},
      {"BusyText\n", "t.ini:1: expected Name=value"},
      {"IntroText=" + std::string(256, 'x') + "\n",
       "t.ini:1: IntroText is 256 bytes long; a text holds at most 255"},
      {"IntroText=" + std::string(128, '\xC3') + "\n", "(no error)"},  // 1252 bytes, 128 of them
      {"BusyText=ok\nIntroText=\xE4\xB8\xAD\n",
       "t.ini:2: a character that Windows-1252 cannot represent"},
  };
  // Not a structured binding: clang before 16 cannot capture one in a lambda.
  for (const auto& c : cases)
    EXPECT_EQ(Message([&] { pack::ParseTexts(c.first, "t.ini"); }), c.second) << c.first;
}

// Supplies a complete, valid packer input whose parts are real files in a temporary directory.
// Tests damage one part at a time and expect one particular complaint. Several tests compare the
// whole directory listing, so a file added in SetUp would have to be added to those lists too.
class Packer : public ::testing::Test {
 protected:
  void SetUp() override {
    input.stub_path = dir.File("stub");
    input.archive_path = dir.File("archive");
    input.data_path = dir.File("data");
    // The length 3000 reappears in the tests as the block position. It is a multiple of 10, so the
    // trailer holds 300 with remainder 0, and the uniform fill makes a changed stub byte easy to
    // detect.
    test::WriteFileBytes(input.stub_path, Bytes(3000, 0x7F));
    archive = test::ArchiveOf({"wox_s32.exe", "setup.inf"});
    test::WriteFileBytes(input.archive_path, archive);
    test::WriteFileBytes(input.data_path, ToBytes("data part"));
    // The two size texts are not set to real sizes here; the packer fills them in from the parts,
    // and the tests expect the numbers it computed.
    input.texts.texts = test::SampleTexts();
  }
  test::TTempDir dir;
  pack::TPackInput input;
  // The same bytes as the archive file, kept in memory to compare with the payload and with the
  // carved part.
  Bytes archive;
};

// Follows one installer through the full round trip: written to disk, checked byte by byte at the
// fixed places, then parsed, described and carved from one shared stream. The three readers run
// one after the other on that stream, so none of them may count on finding it at its start.
TEST_F(Packer, LaysOutWhatTheProgramReads) {
  const std::string out = dir.File("setup");
  pack::WriteInstaller(input, out);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The process's umask can be read here just by setting it, so it is set to 0 and put back at
  // once. Left at 0, files created later in this process would get wider permissions than the
  // user's setting allows.
  const mode_t umask = ::umask(0);
  ::umask(umask);
  // With a umask of 022, for example, the expected mode is 0755.
  EXPECT_EQ(st.st_mode & 0777, 0777u & ~umask);  // a program, as a linker makes one
  const Bytes file = test::ReadFileBytes(out);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 3000), Bytes(3000, 0x7F));
  // The block starts right behind the stub, so its first byte has index 3000, the stub's length.
  // It is 0 when no option bit is set.
  EXPECT_EQ(file[3000], 0);                                                       // the spare byte
  // The trailer is a 16-bit quotient with the low byte first, a remainder, and the marker DE: 2C
  // 01 is 0x012C = 300, and 300 * 10 + 0 gives block position 3000.
  EXPECT_EQ(Bytes(file.end() - 4, file.end()), Bytes({0x2C, 0x01, 0x00, 0xDE}));  // 300 * 10

  TMemoryStream stream(file);
  const pack::TInstallerInfo info = pack::ReadInstaller(stream);
  EXPECT_EQ(info.block_position, 3000);
  // Counts through the text constants from the first to the last caption, which relies on their
  // values being consecutive. The size texts are checked separately because the packer replaces
  // them.
  for (int k = kCancelCaption; k <= kWindowCaption; ++k)
    EXPECT_EQ(info.texts[k], input.texts.texts[k]);
  EXPECT_EQ(info.texts[kArchiveSizeText], std::to_string(archive.size()));
  EXPECT_EQ(info.texts[kDataSizeText], "9");
  // The payload offsets below come from the converted sizes, so the test stops here if the
  // conversion failed instead of indexing the file with meaningless numbers.
  ASSERT_TRUE(info.sizes_converted);
  // The parts have to fill the space between the texts and the four trailer bytes exactly, with
  // neither a gap nor an overlap. The first operand is widened to 64 bits so that the sum is not
  // computed in a narrower type.
  EXPECT_EQ(int64_t{info.payload_start} + info.archive_size + info.data_size,
            static_cast<int64_t>(file.size()) - 4);
  EXPECT_EQ(Bytes(file.begin() + info.payload_start,
                  file.begin() + info.payload_start + info.archive_size),
            archive);

  const std::string described = pack::DescribeInstaller(stream);
  for (const std::string& line :
       {std::string("Trailer:        2C 01 00 DE (Q 300, remainder 0)"),
        std::string("Block position: 3000"),
        std::string("   8 WindowCaption     10 \"Demo Setup\""),
        std::string("Payload start:  " + std::to_string(info.payload_start)),
        std::string("the data part ends at the trailer"), std::string("wox_s32.exe"),
        std::string("2 entries")})
    EXPECT_THAT(described, HasSubstr(line));

  ::mkdir(dir.File("carved").c_str(), 0700);
  // Carving writes the archive as wox.dat and the data part as zdata1.dsk. Both must come back
  // byte for byte, which also confirms the boundary between them.
  pack::CarveInstaller(stream, dir.File("carved"));
  EXPECT_EQ(test::ReadFileBytes(dir.File("carved/wox.dat")), archive);
  EXPECT_EQ(test::ReadFileBytes(dir.File("carved/zdata1.dsk")), ToBytes("data part"));
}

// The option is one bit in the byte at the block position. The texts start behind that byte, so
// setting the bit must neither move nor change any of them.
TEST_F(Packer, NoTerminalIsABitOfTheSpareByteThatTheTextsReaderSkips) {
  input.no_terminal = true;
  pack::WriteInstaller(input, dir.File("setup"));
  const Bytes file = test::ReadFileBytes(dir.File("setup"));
  EXPECT_EQ(file[3000], kSpareNoTerminal);
  TMemoryStream stream(file);
  const pack::TInstallerInfo info = pack::ReadInstaller(stream);
  EXPECT_EQ(info.spare, kSpareNoTerminal);
  // The expected texts are the input's with the two sizes filled in as the packer does: the
  // archive's length in decimal, and 9 for "data part". Comparing the whole set would show a shift
  // by even one byte.
  EXPECT_EQ(info.texts, [&] {
    TConfigTexts texts = input.texts.texts;
    texts[kArchiveSizeText] = std::to_string(archive.size());
    texts[kDataSizeText] = "9";
    return texts;
  }());
  EXPECT_THAT(pack::DescribeInstaller(stream),
              HasSubstr("Spare byte:     01 (never opens a terminal emulator"));
}

// Three failures in a row must leave the directory as it was, and then the largest stub that still
// works must succeed. The first two come from the stub and the third from the texts.
TEST_F(Packer, WritesWholeOrNotAtAll) {
  const std::string out = dir.File("setup");
  // 655,359 is the farthest block position; one byte more cannot be expressed.
  test::WriteFileBytes(input.stub_path, Bytes(655360, 0));
  // The quotient has 16 bits and the remainder is a single decimal digit, so the farthest position
  // is 65535 * 10 + 9 = 655,359. A stub of 655,360 bytes would need the quotient 65536.
  EXPECT_EQ(Message([&] { pack::WriteInstaller(input, out); }),
            "the stub '" + input.stub_path +
                "' is 655360 bytes long; the trailer can point at most at byte 655,359");
  input.stub_path = dir.File("missing");
  EXPECT_THAT(Message([&] { pack::WriteInstaller(input, out); }),
              HasSubstr("cannot open '" + input.stub_path + "'"));
  // The stub is made valid again first, so that the overlong text is the one remaining reason to
  // refuse.
  input.stub_path = dir.File("stub");
  test::WriteFileBytes(input.stub_path, Bytes(100, 0));
  // The text is put straight into the structure and bypasses ParseTexts, which has a length check
  // of its own. The writer must therefore check the limit itself.
  input.texts.texts[kBusyText] = std::string(256, 'b');
  EXPECT_EQ(Message([&] { pack::WriteInstaller(input, out); }),
            "BusyText holds 256 bytes; a text holds at most 255");
  // The listing is compared in full, so a partly written output or a leftover temporary file under
  // any name would show up here.
  EXPECT_THAT(test::ListDirectoryNames(dir.Path()),
              ::testing::ElementsAre("archive", "data", "stub"));  // no output, no side file

  // The boundary case that must work: the quotient is 65535 and the remainder 9. Reading the
  // position back shows that neither field was cut off.
  test::WriteFileBytes(input.stub_path, Bytes(655359, 0));
  input.texts.texts[kBusyText] = "ok";
  pack::WriteInstaller(input, out);
  TMemoryStream stream(test::ReadFileBytes(out));
  EXPECT_EQ(pack::ReadInstaller(stream).block_position, 655359);
}

// Covers what may stand at the output path. A regular file is replaced and its permissions carried
// over, while a symbolic link or a read-only file is refused without touching anything.
TEST_F(Packer, ReplacesOnlyARegularFileAndNeverWritesThroughALink) {
  const std::string out = dir.File("setup");
  test::WriteFileBytes(out, ToBytes("old installer"));
  ASSERT_EQ(::chmod(out.c_str(), 0640), 0);
  pack::WriteInstaller(input, out);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // Where a class of users may read, it may now also execute: 0640 gives the owner 0100 and the
  // group 0010, so 0750 results. Others had no read bit and gain nothing.
  EXPECT_EQ(st.st_mode & 0777, 0750u);  // its permissions, and runnable where readable
  const std::string fresh = dir.File("fresh");
  pack::WriteInstaller(input, fresh);
  EXPECT_EQ(test::ReadFileBytes(out), test::ReadFileBytes(fresh));
  // Removed so that the full directory listing at the end of the test does not have to include it.
  ASSERT_EQ(::unlink(fresh.c_str()), 0);

  const std::string victim = dir.File("victim"), link = dir.File("link");
  test::WriteFileBytes(victim, ToBytes("somebody's file"));
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
  // On POSIX systems, renaming a new file over an old one needs write permission for the
  // directory, not for the old file. The mode 0444 therefore tests a refusal that a plain rename
  // would not bring about.
  ASSERT_EQ(::chmod(out.c_str(), 0444), 0);
  const struct {
    std::string path, why;
  } refused[] = {{link, "it is a symbolic link"}, {out, "the file is read-only"}};
  for (const auto& c : refused)
    EXPECT_EQ(Message([&] { pack::WriteInstaller(input, c.path); }),
              "cannot create '" + c.path + "': " + c.why);
  // The link's target keeps its contents, and the listing below shows that both refused outputs
  // are still in place with no extra file beside them.
  EXPECT_EQ(test::ReadFileBytes(victim), ToBytes("somebody's file"));
  EXPECT_THAT(test::ListDirectoryNames(dir.Path()),
              ::testing::ElementsAre("archive", "data", "link", "setup", "stub", "victim"));
}

// Two kinds of unusable file: one with no trailer at all, and one whose trailer and texts can be
// read but whose sizes claim more than the file holds. Describing them still returns a text,
// whereas carving throws.
TEST_F(Packer, InfoAndCarveOnFilesWithoutAPayload) {
  TMemoryStream bare(Bytes(100, 1));
  EXPECT_THAT(pack::DescribeInstaller(bare), HasSubstr("no payload"));
  EXPECT_EQ(Message([&] { pack::CarveInstaller(bare, dir.Path()); }),
            "the file carries no payload (no trailer)");
  test::TInstallerLayout layout;
  // With this switched off, the builder keeps the size texts set below instead of the true ones.
  // An archive size of 999 then reaches beyond the end of the file.
  layout.fill_sizes = false;
  layout.texts[kArchiveSizeText] = "999";
  layout.texts[kDataSizeText] = "0";
  TMemoryStream lying(layout.Build());
  EXPECT_THAT(pack::DescribeInstaller(lying), HasSubstr("the parts do not lie inside the file"));
  EXPECT_EQ(Message([&] { pack::CarveInstaller(lying, dir.Path()); }),
            "the parts do not lie inside the file");
}

// The command line, run as a child process (in directory cwd when given, after env, a list of
// NAME=value words for env(1)).
int RunPack(const std::string& arguments, std::string* output = nullptr,
            const std::string& cwd = "", const std::string& env = "") {
  // The arguments go into the shell line unquoted, so a caller must quote names with special
  // characters itself. Standard error is merged into the output, which lets tests compare messages
  // and listings in one string. With an empty env, env(1) simply runs the packer.
  const std::string command = (cwd.empty() ? std::string() : "cd '" + cwd + "' && ") + "env " +
                              env + " " + std::string(BOOTLEAF_PACK) + " " + arguments + " 2>&1";
  std::string text;
  const int status = test::RunShell(command, text);
  // The caller's string is replaced, not extended, so tests can reuse one variable for run after
  // run.
  if (output) *output = text;
  return status;
}

// The three texts an installer cannot do without.
constexpr const char* kTextsIni =
    "CancelCaption=Cancel\nWindowCaption=Demo\nExpandErrorText=Cannot unpack\n"
    "LaunchErrorText=Cannot start: \n";

// A first pass through the program as a user runs it: pack, list, carve, then three bad command
// lines. The exit codes differ on purpose: 1 for a request that cannot be carried out, 2 for a
// command line that is wrong in itself.
TEST_F(Packer, CommandLine) {
  test::WriteFileBytes(dir.File("texts.ini"), ToBytes(kTextsIni));
  test::WriteFileBytes(dir.File("wox_s32.exe"), ToBytes("#!/bin/sh\n"));
  const std::string out = dir.File("setup");
  std::string text;
  // The file is named relative to the working directory given as the last argument, so it is
  // stored under its plain name. The number 1 selects the same method as the name RLE, which the
  // listing below confirms.
  EXPECT_EQ(RunPack("-o " + out + " --texts " + dir.File("texts.ini") + " --files wox_s32.exe" +
                        " -m 1 --data " + input.data_path,
                    &text, dir.Path()),
            0)
      << text;
  EXPECT_EQ(RunPack("--info " + out, &text), 0);
  EXPECT_THAT(text, HasSubstr("method \"RLE\""));
  EXPECT_THAT(text, HasSubstr("wox_s32.exe"));
  EXPECT_THAT(text, HasSubstr("WindowCaption      4 \"Demo\""));
  EXPECT_EQ(RunPack("--carve " + out + " " + dir.Path(), &text), 0);
  EXPECT_EQ(test::ReadFileBytes(dir.File("zdata1.dsk")), ToBytes("data part"));

  EXPECT_EQ(RunPack("-o " + out + " --texts " + dir.File("missing.ini") + " --archive x", &text),
            2);  // a usage error
  EXPECT_THAT(text, HasSubstr("missing.ini"));
  EXPECT_EQ(RunPack("-o " + dir.File("o2") + " --texts " + dir.File("texts.ini"), &text), 1);
  EXPECT_THAT(text, HasSubstr("give --archive or --files"));
  EXPECT_EQ(RunPack("-o " + dir.File("o2") + " --texts " + dir.File("texts.ini") + " --files " +
                        dir.File("wox_s32.exe") + " -m CUS",
                    &text),
            2);  // a usage error
  EXPECT_THAT(text, HasSubstr("unknown method 'CUS'"));
  // Neither of the failed runs naming o2 may have created it, not even as an empty file.
  EXPECT_FALSE(test::FileExists(dir.File("o2")));
}

// Decodes the entry header found at a byte offset, so tests can inspect a built archive without
// the program's own listing. The caller must make sure that a whole header lies at the offset,
// since the length is not checked here.
EntryHeader EntryAt(const Bytes& archive, std::size_t offset) {
  uint8_t raw[kEntryHeaderSize];
  std::copy(archive.begin() + static_cast<std::ptrdiff_t>(offset),
            archive.begin() + static_cast<std::ptrdiff_t>(offset + kEntryHeaderSize), raw);
  return EntryHeader::Decode(raw);
}

// Bytes no coder can shrink (a fixed linear congruential sequence).
Bytes Noise(std::size_t size) {
  Bytes out(size);
  // The start value is fixed, so each run produces the same bytes and a failure can be repeated.
  uint32_t x = 12345;
  for (auto& b : out) {
    x = x * 1103515245u + 12345u;
    // Takes the top eight bits, since the low bits of such a generator repeat after short periods
    // and would give a coder something to shrink. The unsigned arithmetic above wraps modulo 2^32
    // by definition.
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// The date fills the upper 16 bits (year since 1980, month, day) and the time the lower 16 (hour,
// minute, seconds halved). For 2023-11-14 22:13:20 the date is 43 * 512 + 11 * 32 + 14 = 0x576E
// and the time is 22 * 2048 + 13 * 32 + 10 = 0xB1AA.
TEST(PackEpoch, SourceDateEpochAsADosDateTimeInUtc) {
  // Numbers outside the format's range are moved to its nearest end, while text that is not plain
  // digits yields no value. The 19-digit number also yields none, although it would fit into 64
  // bits; the 14-digit one is still read and clamped.
  const std::pair<const char*, std::optional<uint32_t>> cases[] = {
      {"1700000000", 0x576EB1AA},  // 2023-11-14 22:13:20
      {"1700000001", 0x576EB1AA},  // DOS times count in two seconds
      {"951782400", 0x285D0000},   // 2000-02-29 00:00:00, a leap day
      {"1735084799", 0x5998BF7D},  // 2024-12-24 23:59:59, the last second of a day
      {"315532800", 0x00210000},   // 1980-01-01, the format's first moment
      {"0", 0x00210000},           // earlier moments take it
      {"4354819198", 0xFF9FBF7D},  // 2107-12-31 23:59:58, the last
      {"99999999999999", 0xFF9FBF7D},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {" 1700000000", std::nullopt},
      {"17e8", std::nullopt},
      {"1234567890123456789", std::nullopt},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(DosDateTimeFromEpochText(text), expected) << text;
}

// When the chosen method makes an entry larger, the packer falls back to run-length coding and not
// to plain storing. The test compares a file that cannot shrink with one that shrinks well, then
// damages the first to show what the fallback gains.
TEST_F(Packer, EntriesThatDoNotShrinkAreKeptAsRunLengthSoTheyAreChecked) {
  test::WriteFileBytes(dir.File("noise.bin"), Noise(5000));
  test::WriteFileBytes(dir.File("text.txt"), Bytes(5000, 'a'));
  const std::vector<pack::TPackFile> files = {{dir.File("noise.bin"), "noise.bin"},
                                              {dir.File("text.txt"), "text.txt"}};
  pack::TBuildOptions options;
  options.method = kMethodLZH;
  const std::string path = dir.File("built.dat");
  pack::BuildArchive(files, options, path);
  Bytes built = test::ReadFileBytes(path);
  const EntryHeader noise = EntryAt(built, kArchiveHeaderSize);
  EXPECT_EQ(noise.method, kMethodRunLength);
  EXPECT_EQ(noise.expanded_size, 5000);
  EXPECT_GT(noise.stored_size, 5000);  // the price of a tested sum
  // Entries follow one another without an index: header, name, stored data, then the next header.
  // The second one is therefore found by adding up the lengths of the first.
  const std::size_t second = kArchiveHeaderSize + kEntryHeaderSize + noise.name_length +
                             static_cast<std::size_t>(noise.stored_size);
  EXPECT_EQ(EntryAt(built, second).method, kMethodLZH);

  // One damaged byte of the noise is found at expansion, as a stored entry's would not be.
  built[kArchiveHeaderSize + kEntryHeaderSize + noise.name_length + 100] ^= 0x10;
  // The damaged copy goes through the real expander. The flipped byte lies 100 bytes into the
  // entry's stored data, so headers and names remain intact and the checksum is what must fail.
  TMemoryStream damaged(built);
  TParcel parcel;
  ::mkdir(dir.File("out").c_str(), 0700);
  parcel.SetTargetPath(dir.File("out"));
  EXPECT_THROW(parcel.ExpandArchiveStream(damaged), EBadChecksum);

  // Asking for plain storing by number is refused with the permitted choices, in line with the
  // fallback tested above.
  options.method = kMethodStored;
  EXPECT_EQ(Message([&] { pack::BuildArchive(files, options, path); }),
            "method 0 is not offered: use 1 RLE, 2 LZH or 4 LH5");
}

// A ready-made archive is tested by expanding it, so its errors name the entry and carry the
// expander's own wording. A sound archive yields its entry names in stored order.
TEST_F(Packer, VerifiesAReadyArchiveAsTheInstallerReadsIt) {
  const Bytes text = ToBytes("[Setup]\nName=Demo\n[Setup]\nName=Demo\n[Setup]\nName=Demo\n");
  // Builds a fresh, sound archive on each call, so that each case below can spoil one field
  // without inheriting damage from another.
  const auto good = [&] {
    test::TArchiveBuilder b("LZH");
    b.Stored("wox_s32.exe", ToBytes("#!/bin/sh\n"));
    b.Packed("setup.inf", text, kMethodLZH);
    return b;
  };
  const std::string work = dir.File("work");
  ::mkdir(work.c_str(), 0700);
  test::WriteFileBytes(dir.File("good.dat"), good().Build());
  EXPECT_THAT(pack::VerifyArchive(dir.File("good.dat")),
              ::testing::ElementsAre("wox_s32.exe", "setup.inf"));

  // The message is a part of the expected text; the prefix with the archive's path is common to
  // all cases and checked separately.
  struct Case {
    const char* what;
    Bytes archive;
    std::string message;
  };
  std::vector<Case> cases;
  {
    auto b = good();
    b.entries[0].checksum += 1;
    cases.push_back({"a stored entry's sum", b.Build(),
                     "at entry 'wox_s32.exe': Bad checksum during expansion"});
  }
  {
    auto b = good();
    b.entries[1].checksum += 1;
    cases.push_back(
        {"a coded entry's sum", b.Build(), "at entry 'setup.inf': Bad checksum during expansion"});
  }
  {
    auto b = good();
    b.entries[0].lock_flag = 1;
    cases.push_back(
        {"a locked entry", b.Build(), "at entry 'wox_s32.exe': File locked -- valid key required"});
  }
  {
    const auto b = good();
    // The argument overrides the total declared in the header. The entries expand to 10 bytes of
    // script and 3 * 18 = 54 bytes of text, 64 together, so a declared 74 leaves 10 bytes that no
    // entry supplies.
    cases.push_back({"entries short of the total", b.Build(10 + 54 + 10),
                     "is cut short: its entries add up to 64 of the 74 bytes"});
    // Takes three bytes off the end, which fall within the last entry's data, so the message must
    // name setup.inf and not the first entry. The reason that follows the name is left open.
    Bytes cut = b.Build();
    cut.resize(cut.size() - 3);
    cases.push_back({"data cut off", cut,
                     "cannot be read as the installer reads it: at entry "
                     "'setup.inf'"});
  }
  for (const uint8_t method : {uint8_t{9}, uint8_t{kMethodCustom}}) {
    // The installer would unpack an empty wox_s32.exe and pass it as expanded.
    auto b = good();
    b.entries[0].method = method;
    // A zero sum matches an entry that expands to nothing, so the checksum cannot give this entry
    // away. The refusal has to come from the method number itself.
    b.entries[0].checksum = 0;
    cases.push_back({"a method nothing expands", b.Build(),
                     method == 9 ? "at entry 'wox_s32.exe': The entry uses method 9, which this "
                                   "program does not know"
                                 : "at entry 'wox_s32.exe': The entry uses the custom method (3), "
                                   "and no OnExpand handler expands it"});
  }
  cases.push_back({"a short file", ToBytes("hello"),
                   "is not an archive: it is 5 bytes long, shorter than an archive header"});
  // Thirty bytes are enough to pass the length check that catches "hello", so this case reaches
  // the test for the archive's mark.
  cases.push_back({"no archive mark", Bytes(30, 'x'), "Can't recognize compressed file header"});
  for (const Case& c : cases) {
    test::WriteFileBytes(dir.File("bad.dat"), c.archive);
    const std::string message = Message([&] { pack::VerifyArchive(dir.File("bad.dat")); });
    EXPECT_THAT(message, HasSubstr("the archive '" + dir.File("bad.dat") + "' ")) << c.what;
    EXPECT_THAT(message, HasSubstr(c.message)) << c.what;
    EXPECT_THAT(test::ListDirectoryNames(work), ::testing::IsEmpty()) << c.what;  // scratch gone
  }
}

// The walk takes the host's names as they are (UTF-8 here), and the archive's names, which match
// in any letter case, must differ in more than that.
TEST_F(Packer, CollectsFilesByTheirHostNames) {
  const std::string files = dir.File("files");
  ::mkdir(files.c_str(), 0755);
  ::mkdir((files + "/asciidir").c_str(), 0755);
  test::WriteFileBytes(files + "/asciidir/na\xc3\xafve.txt", ToBytes("naive"));
  test::WriteFileBytes(files + "/wox_s32.exe", ToBytes("setup"));
  std::vector<std::string> notes;
  // Walks the directory recursively. The results are expected in a fixed order, with the
  // subdirectory's file ahead of wox_s32.exe.
  const std::vector<pack::TPackFile> found = pack::CollectFiles({files}, true, notes);
  ASSERT_EQ(found.size(), 2u);
  // The host path keeps its UTF-8 bytes, because the file has to be opened under exactly that
  // name. The stored name is a separate, converted form.
  EXPECT_EQ(found[0].host_path, files + "/asciidir/na\xc3\xafve.txt");
  // The expected name is derived in three steps: the leading '/' goes, C3 AF becomes the single
  // byte EF, and the slashes become backslashes.
  std::string stored = files.substr(1) + "/asciidir/na\xefve.txt";  // Windows-1252
  std::replace(stored.begin(), stored.end(), '/', '\\');
  EXPECT_EQ(found[0].stored_name, stored);

  // Each case adds one more directory entry that makes the collection fail. The message names both
  // clashing files, the upper-case one first, as it sorts ahead in byte order.
  const struct {
    const char* what;
    const char* second;  // made beside wox_s32.exe
    bool link;           // a symbolic link to nothing of that name
    std::string message;
  } cases[] = {
      {"letter case only", "WOX_S32.EXE", false,
       "'" + files + "/WOX_S32.EXE' and '" + files +
           "/wox_s32.exe' differ only in letter case; names in the archive must differ in more"},
      {"a link to nothing", "dangling", true,
       "cannot pack '" + files + "/dangling': a symbolic link to nothing"},
  };
  // The extra entry is removed at the end of each round, so the next case sees the sound directory
  // plus its own addition.
  for (const auto& c : cases) {
    const std::string second = files + "/" + c.second;
    if (c.link)
      ASSERT_EQ(::symlink("nowhere", second.c_str()), 0);
    else
      test::WriteFileBytes(second, ToBytes("other"));
    EXPECT_EQ(Message([&] { pack::CollectFiles({files}, true, notes); }), c.message) << c.what;
    ::unlink(second.c_str());
  }
}

// The listing goes on as far as it can on damaged archives and reports the damage beside the
// total. These cases fix how much of the list still appears and what is said in place of the rest.
TEST(PackInfo, ListsTheEntriesTheInstallerMeets) {
  test::TArchiveBuilder b("LZH");
  b.Stored("wox_s32.exe", ToBytes("#!/bin/sh\n"));
  b.Stored("setup.inf", ToBytes("[Setup]\n"));
  // Wraps arbitrary bytes as the archive part of an otherwise sound installer, so that any
  // complaint in the text comes from the archive.
  const auto listing = [](const Bytes& archive) {
    test::TInstallerLayout layout;
    layout.archive = archive;
    TMemoryStream file(layout.Build());
    return pack::DescribeInstaller(file);
  };
  Bytes cut = b.Build();
  cut.resize(cut.size() - 3);
  // Two archives back to back form one archive part. The listing must stop once the first one's
  // entries reach its declared total, so other.txt must not turn up as a third entry.
  Bytes followed = b.Build();
  const Bytes second = test::ArchiveOf({"other.txt"});
  followed.insert(followed.end(), second.begin(), second.end());
  // The expected lines are parts of the text and often span a line break, which pins down their
  // order as well. In the second case the entries supply 10 + 8 = 18 bytes against a declared 30.
  const struct {
    const char* what;
    Bytes archive;
    std::vector<std::string> lines;
  } cases[] = {
      {"whole", b.Build(), {"bytes expanded in all\n", "setup.inf\n", "  2 entries\n"}},
      {"short of its total",
       b.Build(30),
       {"30 bytes expanded in all, damaged: the archive part is cut short: its entries add up "
        "to 18 of the 30 bytes its header declares\n",
        "setup.inf\n",
        "(the entries end before they add up to the total: the archive is cut "
        "short)\n  2 entries\n"}},
      {"data cut off",
       cut,
       {", damaged: the archive part cannot be read as the installer reads it: at entry "
        "'setup.inf': ",
        "setup.inf\n  (the archive ends inside this entry's data)\n"}},
      {"a wrong checksum",
       [&] {
         // Works on a copy of the builder, so the other rows of the table still use the true
         // checksum.
         test::TArchiveBuilder wrong = b;
         wrong.entries[1].checksum ^= 4;
         return wrong.Build();
       }(),
       {", damaged: the archive part cannot be read as the installer reads it: at entry "
        "'setup.inf': Bad checksum during expansion -- data may be invalid\n"}},
      {"another archive behind it", followed, {"setup.inf\n  2 entries\n"}},
      {"no archive",
       Bytes(40, 'x'),
       {"Archive:        not readable: Can't recognize compressed file header\n"}},
  };
  for (const auto& c : cases) {
    const std::string text = listing(c.archive);
    for (const std::string& line : c.lines) EXPECT_THAT(text, HasSubstr(line)) << c.what;
    EXPECT_THAT(text, ::testing::Not(HasSubstr("other.txt"))) << c.what;
  }
}

// What --check finds in installers laid out byte by byte: the damage a user meets, or none.
TEST(PackCheck, TestsTheLayoutAndEveryEntry) {
  test::TArchiveBuilder b("LZH");
  b.Stored("wox_s32.exe", ToBytes("#!/bin/sh\n"));
  b.Packed("setup.inf", ToBytes("[Setup]\n[Setup]\n[Setup]\n[Setup]\n"), kMethodLZH);
  const Bytes good = b.Build();
  test::TArchiveBuilder wrong_sum = b;
  // Flips one bit of the stored sum and leaves the data alone, so the expansion itself succeeds
  // and the comparison at its end fails.
  wrong_sum.entries[0].checksum ^= 1;
  Bytes cut = good;
  cut.resize(cut.size() - 3);
  Bytes flipped = good;
  // The second byte from the end lies in the last entry's coded data. A flip there may surface as
  // a decoding error or as a wrong sum, so the case expects the entry's name and no particular
  // reason.
  flipped[flipped.size() - 2] ^= 0x55;  // inside the LZH entry's code
  const auto layout = [](const Bytes& archive) {
    test::TInstallerLayout l;
    l.archive = archive;
    l.data = ToBytes("data part");
    return l;
  };
  // The cases go from the inside out: first the entries, then the trailer, then the sizes.
  // Declared 100, the entries supply 10 + 4 * 8 = 42.
  const struct {
    const char* what;
    test::TInstallerLayout layout;
    std::string damage;  // a part of it; empty: sound
  } cases[] = {
      {"sound", layout(good), ""},
      {"a wrong checksum", layout(wrong_sum.Build()),
       "the archive part cannot be read as the installer reads it: at entry 'wox_s32.exe': Bad "
       "checksum during expansion -- data may be invalid"},
      {"a flipped byte in coded data", layout(flipped), "at entry 'setup.inf': "},
      {"an archive cut short", layout(cut), "at entry 'setup.inf': "},
      {"entries short of the total", layout(b.Build(100)),
       "the archive part is cut short: its entries add up to 42 of the 100 bytes"},
      {"no archive", layout(Bytes(40, 'x')),
       "the archive part cannot be read as the installer reads it: Can't recognize"},
      {"no trailer",
       [&] {
         auto l = layout(good);
         l.marker = 0xDD;
         return l;
       }(),
       "no payload: the last byte is not DE"},
      {"a size that does not convert",
       [&] {
         auto l = layout(good);
         l.fill_sizes = false;
         l.texts[kArchiveSizeText] = "12x";
         l.texts[kDataSizeText] = "9";
         return l;
       }(),
       "the sizes cannot be read: '12x' is not a valid integer value"},
      {"an archive size beyond the file",
       [&] {
         auto l = layout(good);
         l.fill_sizes = false;
         // Ten bytes more than the true size put the end of the parts six bytes beyond the end of
         // the file, since the trailer makes up for just four of them.
         l.texts[kArchiveSizeText] = std::to_string(good.size() + 10);
         l.texts[kDataSizeText] = "9";
         return l;
       }(),
       "the parts do not lie inside the file"},
      {"a gap in front of the trailer",
       [&] {
         auto l = layout(good);
         l.fill_sizes = false;
         l.texts[kArchiveSizeText] = std::to_string(good.size());
         // The data part really has 9 bytes. Declaring 5 leaves four bytes in front of the trailer
         // that belong to no part, which counts as damage although both parts lie inside the file.
         l.texts[kDataSizeText] = "5";
         return l;
       }(),
       "but the trailer begins at"},
  };
  for (const auto& c : cases) {
    TMemoryStream file(c.layout.Build());
    const pack::TPayloadCheck check = pack::CheckPayload(file);
    // An empty damage text means the installer is sound, and then the counts for the closing
    // message are checked as well. For damaged files the counts are not looked at.
    if (c.damage.empty()) {
      EXPECT_EQ(check.damage, "") << c.what;
      EXPECT_EQ(check.entries, 2) << c.what;
      EXPECT_EQ(check.archive_size, static_cast<int32_t>(good.size())) << c.what;
      EXPECT_EQ(check.data_size, 9) << c.what;
    } else {
      EXPECT_THAT(check.damage, HasSubstr(c.damage)) << c.what;
    }
  }
}

// The window cuts off text that needs too many lines, so the packer computes the wrapping in
// advance. A height of 38 pixels holds two full lines of 13 and most of a third.
TEST(PackLabel, MeasuresTheLinesTheLabelWraps) {
  EXPECT_EQ(pack::LabelCapacity(), 3);  // 38 pixels of 13-pixel lines, the last one cut
  // A line holds 245 / 6 = 40 characters, and the blank between words counts: 20 + 1 + 19 fits, 20
  // + 1 + 20 does not. The last sentence breaks after "installation" (38 characters) and after "in
  // a" (39), which leaves "moment." for a third line.
  const std::pair<std::string, int> cases[] = {
      {"", 0},
      {std::string(40, 'x'), 1},  // 245 pixels hold 40 characters of 6
      {std::string(41, 'x'), 2},  // a word too long for a line is broken
      {std::string(20, 'a') + " " + std::string(19, 'b'), 1},
      {std::string(20, 'a') + " " + std::string(20, 'b'), 2},  // the word moves down whole
      {"This program prepares the installation of Bootleaf Demo 1.0. Setup starts in a moment.", 3},
  };
  for (const auto& [text, lines] : cases) EXPECT_EQ(pack::LabelLines(text), lines) << text;
}

// Checks the findings without writing an installer: the kind of stub, the output's name, the texts
// and the names in the archive. A finding marked true is a mistake that stops the packer unless
// forced; one marked false is a warning.
TEST_F(Packer, FindsMistakesAndWarns) {
  const std::string elf = dir.File("elf"), pe = dir.File("pe"), other = dir.File("other");
  Bytes elf_bytes(64, 0);
  // The literal is split because the 'E' would otherwise be taken as a further hex digit of the
  // escape \x7F.
  std::copy_n(
      "\x7F"
      "ELF",
      4, elf_bytes.begin());
  test::WriteFileBytes(elf, elf_bytes);
  Bytes pe_bytes(0x80, 0);
  // A PE file starts with MZ and stores the offset of its real header at 0x3C. Here that offset is
  // 0x40, where the next line places the signature, so detection has to follow the pointer.
  pe_bytes[0] = 'M', pe_bytes[1] = 'Z', pe_bytes[0x3C] = 0x40;
  std::copy_n("PE\0\0", 4, pe_bytes.begin() + 0x40);
  test::WriteFileBytes(pe, pe_bytes);
  // A run of 'M' matches the first byte of a Windows program and nothing more, so the kind stays
  // unknown.
  test::WriteFileBytes(other, Bytes(100, 'M'));
  EXPECT_EQ(pack::StubKind(elf), pack::TStubKind::Elf);
  EXPECT_EQ(pack::StubKind(pe), pack::TStubKind::Pe);
  EXPECT_EQ(pack::StubKind(other), pack::TStubKind::Unknown);

  struct Case {
    const char* what;
    // Each case changes a fresh set of sound arguments in place; parameters it leaves unnamed keep
    // their defaults.
    std::function<void(pack::TPackInput&, std::string& out, pack::TStubKind&,
                       std::vector<std::string>&)>
        change;
    std::vector<std::pair<bool, std::string>> findings;  // mistake?, part of the text
  };
  using K = pack::TStubKind;
  using Names = std::vector<std::string>;
  // The rules depend on the stub. A Linux stub needs the setup program's name in exact lower case,
  // while a Windows stub accepts it in any case. The same holds for the clean-up list, which is
  // why WOX_S32.EXE brings both a mistake and a warning under Linux. The ending .exe is recognised
  // in any letter case.
  const Case cases[] = {
      {"sound", [](auto&, auto&, auto&, auto&) {}, {}},
      {"no setup program",
       [](auto&, auto&, auto&, Names& n) { n = {"setup.inf"}; },
       {{true, "the archive holds neither wox_s32.exe nor wox_s16.exe"}}},
      {"the 16-bit one is enough", [](auto&, auto&, auto&, Names& n) { n = {"wox_s16.exe"}; }, {}},
      {"names match exactly for the Linux stub",
       [](auto&, auto&, auto&, Names& n) { n = {"WOX_S32.EXE"}; },
       {{true, "neither wox_s32.exe"}, {false, "deletes): WOX_S32.EXE"}}},
      {"and in any case for the Windows one",
       [](auto&, std::string& o, K& k, Names& n) {
         // The output name changes along with the kind, since a Windows stub without the ending
         // .exe would add a finding of its own.
         n = {"WOX_S32.EXE"}, o = "setup.exe", k = K::Pe;
       },
       {}},
      {"a stub that is no program",
       [](auto&, auto&, K& k, auto&) { k = K::Unknown; },
       {{true, "is neither an ELF nor a PE program"}}},
      {"a Windows stub without .exe",
       [](auto&, auto&, K& k, auto&) { k = K::Pe; },
       {{true, "the stub is a Windows program, but 'out/setup' does not end in .exe"}}},
      {"a Linux stub with .exe",
       [](auto&, std::string& o, auto&, auto&) { o = "out/Setup.EXE"; },
       {{true, "the stub is a Linux program, but 'out/Setup.EXE' ends in .exe"}}},
      {"empty texts",
       [](pack::TPackInput& in, auto&, auto&, auto&) {
         in.texts.texts[kCancelCaption] = in.texts.texts[kExpandErrorText] =
             in.texts.texts[kLaunchErrorText] = "";
       },
       {{true, "CancelCaption is empty"},
        {true, "ExpandErrorText is empty"},
        {true, "LaunchErrorText is empty"}}},
      {"a name in a subdirectory",
       [](auto&, auto&, auto&, Names& n) { n.push_back("docs\\manual.txt"); },
       {{true, "'docs\\manual.txt' is not a plain file name"}}},
      {"a name over the archive",
       [](auto&, auto&, auto&, Names& n) { n.push_back("WOX.DAT"); },
       {{false, "deletes): WOX.DAT"}}},
      {"the archive's own name",
       [](auto&, auto&, auto&, Names& n) { n.push_back("wox.dat"); },
       {{true, "'wox.dat' would overwrite the archive while the installer unpacks it"}}},
      {"files left behind",
       [](auto&, auto&, auto&, Names& n) { n.push_back("readme.txt"), n.push_back("hello.txt"); },
       {{false,
         "left in the temporary directory after setup (not among the names the installer "
         "deletes): readme.txt, hello.txt"}}},
      {"texts longer than the label",
       [](pack::TPackInput& in, auto&, auto&, auto&) {
         // At 40 characters a line, 121 need a fourth line and 120 fill exactly three, so one text
         // must be reported and the other must not.
         in.texts.texts[kIntroText] = std::string(121, 'x');
         in.texts.texts[kBusyText] = std::string(120, 'x');  // just fits
       },
       {{false, "IntroText fills 4 lines; the window shows 3 (about 40 characters each)"}}},
  };
  for (const Case& c : cases) {
    pack::TPackInput in = input;
    std::string out = "out/setup";
    K kind = K::Elf;
    // The sound starting point. It includes wox0.bmp, which brings no warning about files left
    // behind.
    Names names = {"wox_s32.exe", "setup.inf", "wox0.bmp"};
    c.change(in, out, kind, names);
    const auto found = pack::CheckInstaller(in, out, kind, &names);
    // Equal counts rule out findings the case did not expect. The test stops here on a difference,
    // since the loop below uses the same index for both lists.
    ASSERT_EQ(found.size(), c.findings.size()) << c.what;
    for (std::size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].mistake, c.findings[i].first) << c.what;
      EXPECT_THAT(found[i].text, HasSubstr(c.findings[i].second)) << c.what;
    }
  }
  // Names not known (an archive that could not be read): nothing said about them.
  EXPECT_TRUE(pack::CheckInstaller(input, "out/setup", K::Elf, nullptr).empty());
}

// Extends the fixture with files for running the real program: a texts file and a payload
// directory with a setup program, a second file and a subdirectory. Most tests run inside that
// directory, so the files are stored under plain names.
class PackerCommandLine : public Packer {
 protected:
  void SetUp() override {
    Packer::SetUp();
    test::WriteFileBytes(dir.File("texts.ini"), ToBytes(kTextsIni));
    ::mkdir(dir.File("payload").c_str(), 0755);
    ::mkdir(dir.File("payload/sub").c_str(), 0755);
    test::WriteFileBytes(dir.File("payload/wox_s32.exe"), ToBytes("#!/bin/sh\n"));
    test::WriteFileBytes(dir.File("payload/setup.inf"), ToBytes("[Setup]\n"));
    test::WriteFileBytes(dir.File("payload/sub/manual.txt"), ToBytes("read me"));
  }
  // Puts the output and the texts file in front of the given arguments. No stub is named, so these
  // runs use the default one beside the packer.
  std::string Pack(const std::string& arguments) const {
    return "-o " + dir.File("setup") + " --texts " + dir.File("texts.ini") + " " + arguments;
  }
  // Lists the installer that Pack's arguments wrote, so it is meaningful after a successful run. A
  // failing listing is recorded as a test failure, but the text is returned all the same.
  std::string Info() {
    std::string text;
    EXPECT_EQ(RunPack("--info " + dir.File("setup"), &text), 0) << text;
    return text;
  }
};

// All mistakes are reported in one run, in a fixed order, before anything is written. With --force
// the same findings become warnings and the installer is made.
TEST_F(PackerCommandLine, MistakesAreErrorsUnlessForced) {
  // The file gives one empty text and leaves out the others. A missing text counts as empty, so
  // three texts are reported.
  test::WriteFileBytes(dir.File("texts.ini"), ToBytes("CancelCaption=\n"));
  std::string text;
  EXPECT_EQ(RunPack(Pack("--files setup.inf"), &text, dir.File("payload")), 1);
  EXPECT_EQ(text,
            "bootleaf-pack: CancelCaption is empty: the Cancel button would have no caption\n"
            "bootleaf-pack: ExpandErrorText is empty: a failed unpacking would show an empty "
            "message\n"
            "bootleaf-pack: LaunchErrorText is empty: a failed start would show only an error "
            "number\n"
            "bootleaf-pack: the archive holds neither wox_s32.exe nor wox_s16.exe: the installer "
            "could only show an error\n");
  EXPECT_FALSE(test::FileExists(dir.File("setup")));
  EXPECT_EQ(RunPack(Pack("--files setup.inf --force"), &text, dir.File("payload")), 0);
  EXPECT_THAT(text, HasSubstr("bootleaf-pack: warning: CancelCaption is empty"));
  EXPECT_THAT(Info(), HasSubstr("setup.inf"));
}

TEST_F(PackerCommandLine, TestsAReadyArchive) {
  test::TArchiveBuilder b("LZH");
  b.Stored("wox_s32.exe", ToBytes("#!/bin/sh\n"));
  // Flips one bit of the sum; the same operation further down restores it, so the good and the bad
  // archive differ in nothing else.
  b.entries[0].checksum ^= 1;
  test::WriteFileBytes(dir.File("bad.dat"), b.Build());
  std::string text;
  EXPECT_EQ(RunPack(Pack("--archive " + dir.File("bad.dat")), &text), 1);
  EXPECT_EQ(text, "bootleaf-pack: the archive '" + dir.File("bad.dat") +
                      "' cannot be read as the installer reads it: at entry 'wox_s32.exe': Bad "
                      "checksum during expansion -- data may be invalid\n");
  EXPECT_EQ(RunPack(Pack("--archive " + dir.File("bad.dat") + " --force"), &text), 0);
  EXPECT_THAT(text, HasSubstr("bootleaf-pack: warning: the archive"));
  // Written despite it, the installer fails the vendor's check.
  EXPECT_EQ(RunPack("--check " + dir.File("setup"), &text), 1);
  EXPECT_THAT(text, HasSubstr("' is damaged: the archive part cannot be read as the installer "
                              "reads it: at entry 'wox_s32.exe': Bad checksum"));
  b.entries[0].checksum ^= 1;
  test::WriteFileBytes(dir.File("good.dat"), b.Build());
  EXPECT_EQ(RunPack(Pack("--archive " + dir.File("good.dat")), &text), 0) << text;
  // A clean run prints nothing at all, so any output from the packer points to a warning or an
  // error.
  EXPECT_EQ(text, "");
}

// The path a user types is the path that gets stored, with backslashes as separators. The working
// directory therefore decides whether the names are plain enough for the installer.
TEST_F(PackerCommandLine, StoresPathsAsGiven) {
  std::string text;
  // From inside the directory: plain names, as the installer needs them.
  EXPECT_EQ(RunPack(Pack("-r --files . -m lzh"), &text, dir.File("payload")), 1);
  // The doubled backslash in the message comes from escaping: the stored name holds a single one.
  EXPECT_EQ(text,
            "bootleaf-pack: 'sub\\\\manual.txt' is not a plain file name: the installer "
            "unpacks into one directory and creates no subdirectories, so unpacking would "
            "fail\n");
  EXPECT_EQ(RunPack(Pack("-r --files . -m lzh --force"), &text, dir.File("payload")), 0);
  std::string info = Info();
  // The blank in front and the line end behind make the match cover the whole name, so
  // "payload\\wox_s32.exe" would not pass as "wox_s32.exe".
  for (const char* name : {" setup.inf\n", " sub\\\\manual.txt\n", " wox_s32.exe\n"})
    EXPECT_THAT(info, HasSubstr(name));
  EXPECT_THAT(info, HasSubstr("method \"LZH\""));

  EXPECT_EQ(RunPack(Pack("--files payload/sub/manual.txt payload/wox_s32.exe --force"), &text,
                    dir.Path()),
            0);
  info = Info();
  EXPECT_THAT(info, HasSubstr(" payload\\\\sub\\\\manual.txt\n"));
  EXPECT_THAT(info, HasSubstr(" payload\\\\wox_s32.exe\n"));
  // An absolute path loses its root, with a word.
  EXPECT_EQ(RunPack(Pack("--files " + dir.File("payload/wox_s32.exe") + " --force"), &text), 0);
  EXPECT_THAT(text,
              HasSubstr("warning: stored '" + dir.File("payload/wox_s32.exe") + "' as '" +
                        dir.File("payload/wox_s32.exe").substr(1) + "' (leading '/' removed)"));
  EXPECT_EQ(RunPack(Pack("--files payload"), &text, dir.Path()), 1);
  EXPECT_EQ(text, "bootleaf-pack: cannot pack 'payload': it is a directory (-r packs its files)\n");
}

// Covers how the exit code, the messages and the files on disk fit together for the two reading
// commands, including which links --carve follows and which it refuses.
TEST_F(PackerCommandLine, InfoAndCarve) {
  std::string text;
  test::WriteFileBytes(dir.File("plain"), Bytes(100, 1));
  // The description is still printed for a file without a payload, and the exit code 1 tells a
  // script what the text tells a reader.
  EXPECT_EQ(RunPack("--info " + dir.File("plain"), &text), 1);
  EXPECT_THAT(text, HasSubstr("no payload"));
  EXPECT_THAT(text, HasSubstr("bootleaf-pack: '" + dir.File("plain") + "' carries no payload\n"));

  ASSERT_EQ(RunPack(Pack("--files wox_s32.exe setup.inf"), &text, dir.File("payload")), 0) << text;
  // Neither of the two directories exists yet, so the command has to create the whole path.
  const std::string carved = dir.File("carved/deeper");
  EXPECT_EQ(RunPack("--carve " + dir.File("setup") + " " + carved, &text), 0) << text;
  EXPECT_TRUE(test::FileExists(carved + "/wox.dat"));
  // No data part was packed, yet its file is written, with a length of zero.
  EXPECT_EQ(test::ReadFileBytes(carved + "/zdata1.dsk"), Bytes());
  // An existing file is kept unless --force.
  test::WriteFileBytes(carved + "/wox.dat", ToBytes("mine"));
  EXPECT_EQ(RunPack("--carve " + dir.File("setup") + " " + carved, &text), 1);
  EXPECT_EQ(text, "bootleaf-pack: '" + carved + "/wox.dat' exists (--force replaces it)\n");
  EXPECT_EQ(test::ReadFileBytes(carved + "/wox.dat"), ToBytes("mine"));
  EXPECT_EQ(RunPack("--carve " + dir.File("setup") + " " + carved + " --force", &text), 0);
  EXPECT_NE(test::ReadFileBytes(carved + "/wox.dat"), ToBytes("mine"));
  // The directory named is the user's, links and all (as tar -C takes it); only the parts'
  // own names are never followed.
  ASSERT_EQ(::symlink(dir.File("carved").c_str(), dir.File("link").c_str()), 0);
  EXPECT_EQ(RunPack("--carve " + dir.File("setup") + " " + dir.File("link/x"), &text), 0) << text;
  EXPECT_TRUE(test::FileExists(dir.File("carved/x/wox.dat")));
  EXPECT_EQ(RunPack("--carve " + dir.File("setup") + " " + dir.File("link"), &text), 0) << text;
  EXPECT_TRUE(test::FileExists(dir.File("carved/zdata1.dsk")));
  test::WriteFileBytes(dir.File("elsewhere"), ToBytes("not theirs"));
  ::unlink(dir.File("carved/wox.dat").c_str());
  ASSERT_EQ(::symlink(dir.File("elsewhere").c_str(), dir.File("carved/wox.dat").c_str()), 0);
  // Here --force would allow an existing wox.dat to be replaced, but the name is now a symbolic
  // link. It is refused, and the file it points to keeps its contents, even though the target
  // directory itself was reached through a link.
  EXPECT_EQ(RunPack("--carve " + dir.File("setup") + " " + dir.File("link") + " --force", &text),
            1);
  EXPECT_THAT(text, HasSubstr("wox.dat': it is a symbolic link"));
  EXPECT_EQ(test::ReadFileBytes(dir.File("elsewhere")), ToBytes("not theirs"));
  // A file where a directory of the path should be.
  EXPECT_EQ(RunPack("--carve " + dir.File("setup") + " " + dir.File("elsewhere/d"), &text), 1);
  EXPECT_THAT(text, HasSubstr("'" + dir.File("elsewhere") + "': a file has its name"));
}

// A sound installer gives one line on success, or none with -q. Damage gives one line and exit
// code 1, which makes the command usable in a script.
TEST_F(PackerCommandLine, CheckSaysOneLineAndFailsOnDamage) {
  std::string text;
  ASSERT_EQ(RunPack(Pack("--files wox_s32.exe setup.inf -m lh5"), &text, dir.File("payload")), 0)
      << text;
  const std::string setup = dir.File("setup");
  EXPECT_EQ(RunPack("--check " + setup, &text), 0);
  // The expected archive size is read from the installer itself, because the length of the coded
  // entries depends on the coder.
  const pack::TInstallerInfo info = [&] {
    TMemoryStream file(test::ReadFileBytes(setup));
    return pack::ReadInstaller(file);
  }();
  EXPECT_EQ(text, setup + ": OK, 2 entries tested (archive " + std::to_string(info.archive_size) +
                      " bytes, data 0 bytes)\n");
  EXPECT_EQ(RunPack("--check " + setup + " -q", &text), 0);
  EXPECT_EQ(text, "");
  // A byte of the last entry's data changed: --info still lists it, and says so.
  Bytes bytes = test::ReadFileBytes(setup);
  // The index is that of the archive part's last byte. Files are stored in the order given, so it
  // belongs to setup.inf.
  bytes[info.payload_start + info.archive_size - 1] ^= 0x10;
  test::WriteFileBytes(setup, bytes);
  EXPECT_EQ(RunPack("--check " + setup, &text), 1);
  EXPECT_THAT(text, ::testing::StartsWith("bootleaf-pack: '" + setup +
                                          "' is damaged: the archive part cannot be read as the "
                                          "installer reads it: at entry 'setup.inf': "));
  // A single line end proves that the long message was printed as one line with nothing after it.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_THAT(Info(), HasSubstr("bytes expanded in all, damaged: the archive part"));
  // Cut: the trailer is gone.
  bytes.resize(bytes.size() - 1);
  test::WriteFileBytes(setup, bytes);
  EXPECT_EQ(RunPack("--check " + setup, &text), 1);
  EXPECT_EQ(text,
            "bootleaf-pack: '" + setup + "' is damaged: no payload: the last byte is not DE\n");
  // The two commands exclude each other; naming both is a usage error.
  EXPECT_EQ(RunPack("--check " + setup + " --info " + setup, &text), 2);
}

// With -C the files are looked up below the given directory, while the names are stored as typed.
// That yields plain names without changing the working directory of the whole run.
TEST_F(PackerCommandLine, DirectoryReadsTheFilesFromThere) {
  std::string text;
  // From elsewhere, stored as given below the directory: the plain names the installer needs.
  ASSERT_EQ(
      RunPack(Pack("-C payload --files wox_s32.exe setup.inf sub -r --force"), &text, dir.Path()),
      0)
      << text;
  const std::string info = Info();
  for (const char* name : {" wox_s32.exe\n", " setup.inf\n", " sub\\\\manual.txt\n"})
    EXPECT_THAT(info, HasSubstr(name));
  EXPECT_THAT(info, ::testing::Not(HasSubstr("payload\\\\")));
  // Messages name a file as it was given; an absolute path is read where it is.
  EXPECT_EQ(RunPack(Pack("-C " + dir.File("payload") + " --files nothere"), &text), 1);
  EXPECT_EQ(text, "bootleaf-pack: cannot pack 'nothere': No such file or directory\n");
  test::WriteFileBytes(dir.File("elsewhere.txt"), ToBytes("x"));
  // Mixes a relative name, looked up below payload, with an absolute one that lies outside it. The
  // absolute path is not joined to the directory, and it loses its leading '/' when stored.
  EXPECT_EQ(
      RunPack(Pack("-C payload --files wox_s32.exe " + dir.File("elsewhere.txt") + " --force"),
              &text, dir.Path()),
      0)
      << text;
  std::string stored = dir.File("elsewhere.txt").substr(1);
  // Each '/' turns into two characters, so the search resumes two places further on.
  for (std::size_t at = 0; (at = stored.find('/', at)) != std::string::npos; at += 2)
    stored.replace(at, 1, "\\\\");  // the separator, escaped as the listing shows it
  EXPECT_THAT(Info(), HasSubstr(" " + stored + "\n"));
  // A directory for the files makes no sense with a ready archive, and a directory that does not
  // exist is caught as a usage error as well.
  EXPECT_EQ(RunPack(Pack("-C payload --archive x"), &text, dir.Path()), 2);
  EXPECT_EQ(RunPack(Pack("-C missing --files wox_s32.exe"), &text, dir.Path()), 2);
}

TEST_F(PackerCommandLine, UsageVersionAndHelp) {
  // Method names are accepted in any letter case, as lh5 and Rle show. Plain storing is refused
  // both by name and by number, in keeping with the library's own refusal.
  const struct {
    std::string arguments;
    int exit_code;
    std::string output;  // part of it
  } cases[] = {
      {"--version", 0, "bootleaf-pack " BOOTLEAF_VERSION "\n"},
      {"--carve x", 2, "bootleaf-pack: --carve takes EXE DIR\n"},
      {Pack("--files wox_s32.exe -m lh6"), 2, "bootleaf-pack: unknown method 'lh6'"},
      {Pack("--files wox_s32.exe -m NON"), 2,
       "unknown method 'NON' (RLE, LZH or LH5; the packer "
       "stores no entry unchecked)"},
      {Pack("--files wox_s32.exe -m 0"), 2, "unknown method '0'"},
      {Pack("--files wox_s32.exe setup.inf -m lh5"), 0, ""},
      {Pack("--files wox_s32.exe setup.inf -m Rle"), 0, ""},
      {"--bogus", 2, "--bogus"},
  };
  std::string text;
  for (const auto& c : cases) {
    EXPECT_EQ(RunPack(c.arguments, &text, dir.File("payload")), c.exit_code) << c.arguments;
    EXPECT_THAT(text, HasSubstr(c.output)) << c.arguments;
  }
  EXPECT_EQ(RunPack("--help", &text), 0);
  for (const char* line :
       {"--files FILE ...", "--carve EXE DIR", "--info EXE", "-m,--method METHOD [LZH]",
        "src/docs/manual.txt is stored as "
        "src\\docs\\manual.txt",
        "2 usage error"})
    EXPECT_THAT(text, HasSubstr(line));
  // These are placeholders of the option parser's default layout, which must not show through in
  // the help text.
  for (const char* internal : {"TEXT", ":FILE", " x 2"})
    EXPECT_THAT(text, ::testing::Not(HasSubstr(internal)));
}

// The default stub is looked for beside the running program and not in the working directory.
// Copying the packer into an otherwise empty directory makes that place predictable.
TEST_F(PackerCommandLine, TheDefaultStubIsNamedWhenMissing) {
  // A copy of the packer with no stub beside it.
  ::mkdir(dir.File("bin").c_str(), 0755);
  test::WriteFileBytes(dir.File("bin/bootleaf-pack"), test::ReadFileBytes(BOOTLEAF_PACK));
  ::chmod(dir.File("bin/bootleaf-pack").c_str(), 0755);
  // RunPack starts the built packer, so the copy needs a command line of its own.
  const std::string command = "cd '" + dir.File("payload") + "' && '" +
                              dir.File("bin/bootleaf-pack") + "' " + Pack("--files wox_s32.exe") +
                              " 2>&1";
  std::string text;
  EXPECT_EQ(test::RunShell(command, text), 1);
  EXPECT_EQ(text, "bootleaf-pack: no stub at '" + dir.File("bin/bootleaf") +
                      "' (the bootleaf built beside bootleaf-pack); --stub names another\n");
}

TEST_F(PackerCommandLine, ReproducibleWhateverTheTimeZone) {
  // 2024-06-01 12:00:00 UTC as every file's time.
  for (const char* name : {"payload/wox_s32.exe", "payload/setup.inf"}) {
    // Both the access and the modification time are set, as utimes() takes them in that order.
    // Without this the files would carry the time of the test run.
    const timeval times[2] = {{1717243200, 0}, {1717243200, 0}};
    ASSERT_EQ(::utimes(dir.File(name).c_str(), times), 0);
  }
  // Packs the same two files under the given environment and returns the whole installer, so that
  // equality covers each byte. An env starting with "-u SOURCE_DATE_EPOCH" removes a value
  // inherited from the test's own surroundings.
  const auto pack = [&](const std::string& env) {
    std::string text;
    EXPECT_EQ(RunPack(Pack("--files wox_s32.exe setup.inf"), &text, dir.File("payload"), env), 0)
        << text;
    return test::ReadFileBytes(dir.File("setup"));
  };
  const auto first_entry_time = [](const Bytes& installer) {
    TMemoryStream stream(installer);
    const pack::TInstallerInfo info = pack::ReadInstaller(stream);
    // The first entry's header follows directly on the archive's own header, which begins where
    // the payload starts.
    return EntryAt(installer, static_cast<std::size_t>(info.payload_start) + kArchiveHeaderSize)
        .DosDateTime();
  };
  // SOURCE_DATE_EPOCH 1700000000: 2023-11-14 22:13:20 UTC in every zone.
  const Bytes utc = pack("TZ=UTC0 SOURCE_DATE_EPOCH=1700000000");
  // In POSIX notation JST-9 means nine hours ahead of UTC. With a fixed epoch the zone must make
  // no difference at all.
  EXPECT_EQ(pack("TZ=JST-9 SOURCE_DATE_EPOCH=1700000000"), utc);
  EXPECT_EQ(pack("TZ=UTC0 SOURCE_DATE_EPOCH=1700000000"), utc);
  EXPECT_EQ(first_entry_time(utc), 0x576EB1AAu);
  // Without it, the files' own times as the local clock shows them; the same again each run.
  const Bytes local_utc = pack("-u SOURCE_DATE_EPOCH TZ=UTC0");
  EXPECT_EQ(pack("-u SOURCE_DATE_EPOCH TZ=UTC0"), local_utc);
  // Noon on 2024-06-01 in DOS form: 44 years after 1980, month 6, day 1 in the upper half, and
  // hour 12 shifted by 11 in the lower half. Minutes and seconds are zero.
  EXPECT_EQ(first_entry_time(local_utc),
            (uint32_t{(44u << 9) | (6u << 5) | 1u} << 16) | (12u << 11));
  const Bytes local_tokyo = pack("-u SOURCE_DATE_EPOCH TZ=JST-9");
  EXPECT_EQ(pack("-u SOURCE_DATE_EPOCH TZ=JST-9"), local_tokyo);
  // The same moment nine hours further on: 12 + 9 = 21 o'clock, still on the same day, so the date
  // half is unchanged.
  EXPECT_EQ(first_entry_time(local_tokyo),
            (uint32_t{(44u << 9) | (6u << 5) | 1u} << 16) | (21u << 11));

  std::string text;
  // A value that cannot be read stops the run. Falling back to the files' own times would quietly
  // give up the reproducible result the variable asks for.
  EXPECT_EQ(RunPack(Pack("--files wox_s32.exe setup.inf"), &text, dir.File("payload"),
                    "SOURCE_DATE_EPOCH=yesterday"),
            1);
  EXPECT_EQ(text,
            "bootleaf-pack: SOURCE_DATE_EPOCH is 'yesterday'; it must be a number of "
            "seconds since 1970-01-01 00:00:00 UTC\n");
}

// Runs the packer with standard error (and output) on a pseudo-terminal; returns the screen.
std::string RunPackOnTerminal(const std::string& cwd, const std::vector<std::string>& arguments) {
  // The arguments are passed as separate words, not as a shell line like RunPack's, so names with
  // control characters need no quoting.
  std::vector<std::string> argv = {BOOTLEAF_PACK};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  test::TTerminalOptions options;
  options.cwd = cwd;
  const test::TTerminalRun run = test::RunOnTerminal(argv, options);
  EXPECT_EQ(run.exit_code, 0) << run.screen;
  return run.screen;
}

// The bar appears on a terminal, -q silences it there, and output into a pipe stays empty without
// any option. The three runs pack the same files, so the difference lies in where the output goes
// and in -q.
TEST_F(PackerCommandLine, ProgressBarOnATerminalOnly) {
  const std::vector<std::string> args = {
      "-o",      dir.File("setup"), "--texts",  dir.File("texts.ini"),
      "--files", "wox_s32.exe",     "setup.inf"};
  const std::string screen = RunPackOnTerminal(dir.File("payload"), args);
  EXPECT_THAT(screen, HasSubstr("setup.inf ["));
  EXPECT_THAT(screen, HasSubstr("] 100%"));
  std::vector<std::string> quiet = args;
  quiet.push_back("-q");
  EXPECT_EQ(RunPackOnTerminal(dir.File("payload"), quiet), "");
  std::string text;
  EXPECT_EQ(RunPack(Pack("--files wox_s32.exe setup.inf"), &text, dir.File("payload")), 0);
  EXPECT_EQ(text, "");  // not a terminal: no bar
}

// Names reach the terminal as parcel prints them: every C0 and C1 control escaped, in
// messages, in the progress bar and in --info.
TEST_F(PackerCommandLine, NamesAreEscapedAsParcelEscapesThem) {
  // The name holds a real escape sequence that would switch the terminal's colour if it were
  // printed as it is.
  const std::string evil = "evil\x1b[31m.txt";
  test::WriteFileBytes(dir.File("payload/" + evil), ToBytes("red"));
  std::string text;
  EXPECT_EQ(RunPack(Pack("--files wox_s32.exe 'gone\a\x1b]0;title\a'"), &text, dir.File("payload")),
            1);
  EXPECT_THAT(text, HasSubstr("cannot pack 'gone\\a\\033]0;title\\a'"));
  // Looks for either raw control byte anywhere in the output, in addition to the escaped form
  // expected above.
  EXPECT_EQ(text.find_first_of("\a\x1b"), std::string::npos) << text;

  const std::vector<std::string> args = {
      "-o",      dir.File("setup"), "--texts", dir.File("texts.ini"),
      "--files", "wox_s32.exe",     evil,      "--force"};
  const std::string screen = RunPackOnTerminal(dir.File("payload"), args);
  // This match may come from a warning as well as from the bar; the next one requires the bracket
  // that opens the bar.
  EXPECT_THAT(screen, HasSubstr("evil\\033[31m.txt"));
  EXPECT_THAT(screen, HasSubstr("evil\\033[31m.txt ["));  // the bar's name
  EXPECT_EQ(screen.find("\x1b[31m"), std::string::npos) << screen;

  // In --info: a name and a text with U+009D (0x9D in Windows-1252), which a terminal may take
  // for the start of a command string, and a C0 control.
  test::TArchiveBuilder archive;
  archive.Stored("osc\x9D.exe", ToBytes("x")).Stored("bell\a.txt", ToBytes("y"));
  test::TInstallerLayout layout;
  layout.archive = archive.Build();
  layout.texts[kIntroText] = "Hallo \x9D Welt";
  TMemoryStream file(layout.Build());
  const std::string info = pack::DescribeInstaller(file);
  // The stored byte 9D becomes U+009D, which is C2 9D in UTF-8, and each of these two bytes is
  // shown in octal: 302 and 235.
  EXPECT_THAT(info, HasSubstr(" osc\\302\\235.exe\n"));
  EXPECT_THAT(info, HasSubstr(" bell\\a.txt\n"));
  EXPECT_THAT(info, HasSubstr("\"Hallo \\302\\235 Welt\""));
  // Searches for the two UTF-8 bytes together, because a lone 9D may occur as part of another
  // character.
  EXPECT_EQ(info.find("\xC2\x9D"), std::string::npos);
  EXPECT_EQ(info.find('\a'), std::string::npos);
}

// -j takes a count of threads, said as parcel says it.
TEST_F(PackerCommandLine, JobsTakeOneToTheMost) {
  std::string text;
  // One value below the range, one just above it, and one that is no number. All three get the
  // same message and count as usage errors.
  for (const char* jobs : {"0", "257", "two"}) {
    EXPECT_EQ(
        RunPack(Pack(std::string("--files wox_s32.exe -j ") + jobs), &text, dir.File("payload")), 2)
        << jobs;
    EXPECT_EQ(text, "bootleaf-pack: -j takes 1 to 256\nRun with --help for more information.\n")
        << jobs;
  }
  EXPECT_EQ(RunPack(Pack("--files wox_s32.exe setup.inf -j 3"), &text, dir.File("payload")), 0)
      << text;
}

}  // namespace
}  // namespace bootleaf
