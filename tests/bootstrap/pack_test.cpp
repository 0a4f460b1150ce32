// The packer: the texts file, the layout it writes, and --info / --carve reading it back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "tests/bootstrap/boot_test_util.h"
#include "tools/bootleaf_pack_lib.h"

namespace bootleaf {
namespace {

using pack::EPackError;
using test::Bytes;
using test::ToBytes;
using ::testing::HasSubstr;

std::string Message(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(PackTexts, ReadsNamesAndConvertsUtf8) {
  const pack::TPackTexts t = pack::ParseTexts(
      "\xEF\xBB\xBF; comment\n[Texts]\n\ncancelcaption=Abbrechen\r\n"
      "IntroText = Bitte warten \xE2\x80\x93 gleich geht's los\n"
      "WindowCaption=Gr\xC3\xBC\xC3\x9F"
      "e=ok\nSpareText=\nArchiveSizeText=  42",
      "t.ini");
  EXPECT_EQ(t.texts[kCancelCaption], "Abbrechen");
  EXPECT_EQ(t.texts[kIntroText], " Bitte warten \x96 gleich geht's los");  // the value as written
  EXPECT_EQ(t.texts[kWindowCaption],
            "Gr\xFC\xDF"
            "e=ok");
  EXPECT_EQ(t.texts[kSpareText], "");
  EXPECT_EQ(t.texts[kArchiveSizeText], "  42");
  EXPECT_TRUE(t.archive_size_given);
  EXPECT_FALSE(t.data_size_given);
  // Bytes that are no UTF-8 are Windows-1252 already.
  EXPECT_EQ(pack::ParseTexts("BusyText=Bitte warten \x85", "t.ini").texts[kBusyText],
            "Bitte warten \x85");
}

TEST(PackTexts, RefusesWhatTheProgramCouldNotShow) {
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
  for (const auto& [content, message] : cases)
    EXPECT_EQ(Message([&] { pack::ParseTexts(content, "t.ini"); }), message);
}

class Packer : public ::testing::Test {
 protected:
  void SetUp() override {
    input.stub_path = dir.File("stub");
    input.archive_path = dir.File("archive");
    input.data_path = dir.File("data");
    test::WriteFileBytes(input.stub_path, Bytes(3000, 0x7F));
    archive = test::ArchiveOf({"wox_s32.exe", "setup.inf"});
    test::WriteFileBytes(input.archive_path, archive);
    test::WriteFileBytes(input.data_path, ToBytes("data part"));
    input.texts.texts = test::SampleTexts();
  }
  test::TTempDir dir;
  pack::TPackInput input;
  Bytes archive;
};

TEST_F(Packer, LaysOutWhatTheProgramReads) {
  const std::string out = dir.File("setup");
  pack::WriteInstaller(input, out);
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const Bytes file = test::ReadFileBytes(out);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 3000), Bytes(3000, 0x7F));
  EXPECT_EQ(file[3000], 0);                                                       // the spare byte
  EXPECT_EQ(Bytes(file.end() - 4, file.end()), Bytes({0x2C, 0x01, 0x00, 0xDE}));  // 300 * 10

  TMemoryStream stream(file);
  const pack::TInstallerInfo info = pack::ReadInstaller(stream);
  EXPECT_EQ(info.block_position, 3000);
  for (int k = kCancelCaption; k <= kWindowCaption; ++k)
    EXPECT_EQ(info.texts[k], input.texts.texts[k]);
  EXPECT_EQ(info.texts[kArchiveSizeText], std::to_string(archive.size()));
  EXPECT_EQ(info.texts[kDataSizeText], "9");
  ASSERT_TRUE(info.sizes_converted);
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
  pack::CarveInstaller(stream, dir.File("carved"));
  EXPECT_EQ(test::ReadFileBytes(dir.File("carved/wox.dat")), archive);
  EXPECT_EQ(test::ReadFileBytes(dir.File("carved/zdata1.dsk")), ToBytes("data part"));
}

TEST_F(Packer, WritesWholeOrNotAtAll) {
  const std::string out = dir.File("setup");
  // 655,359 is the farthest block position; one byte more cannot be expressed.
  test::WriteFileBytes(input.stub_path, Bytes(655360, 0));
  EXPECT_EQ(Message([&] { pack::WriteInstaller(input, out); }),
            "the stub '" + input.stub_path +
                "' is 655360 bytes long; the trailer can point at most at byte 655,359");
  input.stub_path = dir.File("missing");
  EXPECT_THAT(Message([&] { pack::WriteInstaller(input, out); }),
              HasSubstr("cannot open '" + input.stub_path + "'"));
  input.stub_path = dir.File("stub");
  test::WriteFileBytes(input.stub_path, Bytes(100, 0));
  input.texts.texts[kBusyText] = std::string(256, 'b');
  EXPECT_EQ(Message([&] { pack::WriteInstaller(input, out); }),
            "BusyText holds 256 bytes; a text holds at most 255");
  EXPECT_THAT(test::ListDirectoryNames(dir.Path()),
              ::testing::ElementsAre("archive", "data", "stub"));  // no output, no side file

  test::WriteFileBytes(input.stub_path, Bytes(655359, 0));
  input.texts.texts[kBusyText] = "ok";
  pack::WriteInstaller(input, out);
  TMemoryStream stream(test::ReadFileBytes(out));
  EXPECT_EQ(pack::ReadInstaller(stream).block_position, 655359);
}

TEST_F(Packer, InfoAndCarveOnFilesWithoutAPayload) {
  TMemoryStream bare(Bytes(100, 1));
  EXPECT_THAT(pack::DescribeInstaller(bare), HasSubstr("no payload"));
  EXPECT_EQ(Message([&] { pack::CarveInstaller(bare, dir.Path()); }),
            "the file carries no payload (no trailer)");
  test::TInstallerLayout layout;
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
  const std::string command = (cwd.empty() ? std::string() : "cd '" + cwd + "' && ") + "env " +
                              env + " " + std::string(BOOTLEAF_PACK) + " " + arguments + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) text.append(buffer, n);
  const int status = ::pclose(p);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The three texts an installer cannot do without.
constexpr const char* kTextsIni =
    "CancelCaption=Cancel\nWindowCaption=Demo\nExpandErrorText=Cannot unpack\n"
    "LaunchErrorText=Cannot start: \n";

TEST_F(Packer, CommandLine) {
  test::WriteFileBytes(dir.File("texts.ini"), ToBytes(kTextsIni));
  test::WriteFileBytes(dir.File("wox_s32.exe"), ToBytes("#!/bin/sh\n"));
  const std::string out = dir.File("setup");
  std::string text;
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
  EXPECT_FALSE(test::FileExists(dir.File("o2")));
}

}  // namespace
}  // namespace bootleaf
