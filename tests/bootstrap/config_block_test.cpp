// The trailer, the ten texts and the size conversion behind the program image.
#include "bootstrap/config_block.h"

#include <gtest/gtest.h>

#include "tests/bootstrap/boot_test_util.h"

namespace bootleaf {
namespace {

using test::Bytes;

TEST(ConfigBlock, TrailerGivesTheBlockPosition) {
  struct Case {
    Bytes trailer;
    bool valid;
    int32_t block_position;
  };
  const Case cases[] = {
      {{0xC8, 0x54, 0x08, 0xDE}, true, 217048},
      {{0x00, 0x80, 0x00, 0xDE}, true, 327680},  // the high byte counts unsigned
      {{0xFF, 0xFF, 0x09, 0xDE}, true, 655359},  // the farthest a writer can express
      {{0x00, 0x00, 0xFF, 0xDE}, true, 255},     // the remainder is added as stored
      {{0xC8, 0x54, 0x08, 0xDD}, false, 217048},
  };
  for (const Case& c : cases) {
    TMemoryStream file(Bytes(10, 0) + c.trailer);
    const TTrailer t = ReadTrailer(file);
    EXPECT_EQ(t.Valid(), c.valid) << test::ToHex(c.trailer);
    EXPECT_EQ(t.BlockPosition(), c.block_position) << test::ToHex(c.trailer);
    if (c.valid && c.trailer[2] <= 9) {
      const TTrailer w = TTrailer::ForBlockPosition(c.block_position);
      EXPECT_EQ(Bytes({w.b0, w.b1, w.b2, w.marker}), c.trailer);
    }
  }
  TMemoryStream tiny(Bytes{0xDE});
  EXPECT_FALSE(ReadTrailer(tiny).Valid());
}

TEST(ConfigBlock, ReadsTenTextsBehindTheSpareByte) {
  TConfigTexts texts;
  texts[kCancelCaption] = "";
  texts[kIntroText] = std::string(255, 'i');
  texts[kSpareText] = "whatever";
  texts[kWindowCaption] = "\xC4rger";  // ANSI bytes as they are
  texts[kArchiveSizeText] = "12";
  texts[kDataSizeText] = "30";
  Bytes block = BuildConfigBlock(texts);
  ASSERT_EQ(block[0], 0);
  block[0] = 0xAA;  // never read
  const Bytes file = Bytes(500, 0x11) + block;
  TMemoryStream stream(file);
  TConfigTexts read;
  read[kTempDir] = "kept";
  EXPECT_EQ(ReadConfigTexts(stream, 500, read), static_cast<int32_t>(file.size()));
  EXPECT_EQ(read[kTempDir], "kept");
  for (int k = kCancelCaption; k <= kDataSizeText; ++k) EXPECT_EQ(read[k], texts[k]) << k;

  // A block that runs past the end of the file ends there.
  TMemoryStream cut(Bytes(file.begin(), file.begin() + 501 + 1 + 1 + 100));
  TConfigTexts partial;
  EXPECT_EQ(ReadConfigTexts(cut, 500, partial), 603);
  EXPECT_EQ(partial[kIntroText], std::string(100, 'i'));
  EXPECT_EQ(partial[kDataSizeText], "");
}

TEST(ConfigBlock, TheWriterRefusesATextOver255Bytes) {
  TConfigTexts texts;
  texts[kBusyText] = std::string(256, 'b');
  try {
    BuildConfigBlock(texts);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "BusyText holds 256 bytes; a text holds at most 255");
  }
}

TEST(ConfigBlock, SizeTextsConvert) {
  const std::pair<const char*, int32_t> good[] = {{"324407", 324407},
                                                  {"  42", 42},
                                                  {"-5", -5},
                                                  {"+7", 7},
                                                  {"$FF", 255},
                                                  {"-$10", -16},
                                                  {"$7fffffff", 2147483647},
                                                  {"2147483647", 2147483647},
                                                  {"-2147483648", INT32_MIN},
                                                  {"007", 7}};
  for (const auto& [text, value] : good) EXPECT_EQ(StrToInt(text), value) << text;

  for (const char* text : {"", " ", "12a", "42 ", "2147483648", "-2147483649", "$", "-", "0x10",
                           "$80000000", "1 2", "\t1", "99999999999999999999"}) {
    try {
      StrToInt(text);
      ADD_FAILURE() << "converted: '" << text << "'";
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), "'" + std::string(text) + "' is not a valid integer value");
    }
  }
}

}  // namespace
}  // namespace bootleaf
