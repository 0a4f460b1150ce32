// The trailer, the ten texts and the size conversion behind the program image.
#include "bootstrap/config_block.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "tests/bootstrap/boot_test_util.h"
#include "tools/bootleaf_pack_lib.h"

namespace bootleaf {
namespace {

using test::Bytes;
using ::testing::HasSubstr;

// A signed Windows installer as a signing tool leaves it: the program image (the PE headers
// and nothing else), the payload, zero bytes up to a multiple of 8, and the certificate table,
// which the security directory names.
constexpr uint32_t kNt = 0x80;
// Writes the low byte first, as PE headers store numbers. The caller makes sure that both bytes
// lie inside b, since nothing here checks the range.
void Put16(Bytes& b, std::size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(Bytes& b, std::size_t at, uint32_t v) {
  Put16(b, at, v & 0xFFFF);
  Put16(b, at + 2, v >> 16);
}
// The optional header follows the 4-byte signature and the 20-byte file header: 0x80 + 24 = 0x98.
std::size_t OptionalAt() { return kNt + 24; }
std::size_t CountAt(bool plus) { return OptionalAt() + (plus ? 108 : 92); }
// The directories start 112 bytes into a PE32+ optional header and 96 into a PE32 one. The
// security directory has index 4, so four entries of 8 bytes come before it. For PE32+ that gives
// 0x98 + 112 + 32 = 0x128.
std::size_t SecurityAt(bool plus) { return OptionalAt() + (plus ? 112 : 96) + 4 * 8; }

Bytes PeImage(bool plus, std::size_t size) {
  Bytes b(size, 0);
  b[0] = 'M';
  b[1] = 'Z';
  Put32(b, 0x3C, kNt);
  std::memcpy(&b[kNt], "PE\0\0", 4);
  // The size field sits 16 bytes into the file header, behind the signature. The values are the
  // fixed fields plus 16 directories of 8 bytes: 112 + 128 = 240 and 96 + 128 = 224.
  Put16(b, kNt + 4 + 16, plus ? 240 : 224);  // the optional header with 16 directories
  Put16(b, OptionalAt(), plus ? 0x20B : 0x10B);
  Put32(b, CountAt(plus), 16);
  return b;
}

// The positions are offsets in file. The payload, trailer included, stops at payload_end; from
// there to certificate_at lie 0 to 7 zero bytes. The layout keeps the parts as they were before
// signing, for comparison.
struct TSigned {
  Bytes file;
  test::TInstallerLayout layout;
  std::size_t payload_end = 0, certificate_at = 0, certificate_size = 0;
};
TSigned SignedInstaller(bool plus, std::size_t image_size, std::size_t certificate_size = 40) {
  TSigned s;
  s.layout.stub = PeImage(plus, image_size);
  s.layout.archive = test::ArchiveOf({"wox_s32.exe"});
  s.layout.data = test::ToBytes("data part");
  s.file = s.layout.Build();
  s.payload_end = s.file.size();
  // Rounds up to a multiple of 8 and fills with zeros: a size of 1201 becomes 1208, and 1208 stays
  // as it is.
  s.file.resize((s.file.size() + 7) / 8 * 8, 0);
  s.certificate_at = s.file.size();
  s.certificate_size = certificate_size;
  // The nonzero filling keeps the table from being taken for padding, and its last byte from
  // matching the trailer's marker.
  Bytes table(certificate_size, 0x55);
  // The table begins with an 8-byte header: its own length including the header, then a revision
  // and a type.
  Put32(table, 0, static_cast<uint32_t>(certificate_size));
  Put16(table, 4, 0x200);
  Put16(table, 6, 2);
  s.file.insert(s.file.end(), table.begin(), table.end());
  // The directory holds a file offset, known only after the padding. Only the built file is
  // patched; the stub in the layout keeps an empty security directory, so building the layout
  // again gives an unsigned installer.
  Put32(s.file, SecurityAt(plus), static_cast<uint32_t>(s.certificate_at));
  Put32(s.file, SecurityAt(plus) + 4, static_cast<uint32_t>(certificate_size));
  return s;
}

TEST(SignedInstaller, TheTrailerIsFoundInFrontOfTheCertificateTable) {
  for (const bool plus : {false, true}) {
    // Eight image sizes give every padding from 0 to 7 bytes.
    for (std::size_t image = 0x400; image < 0x408; ++image) {
      const TSigned s = SignedInstaller(plus, image);
      const std::string where = (plus ? "PE32+ " : "PE32 ") + std::to_string(image);
      TMemoryStream stream(s.file);
      const TPayloadEnd end = FindPayloadEnd(stream);
      EXPECT_TRUE(end.Signed()) << where;
      EXPECT_EQ(end.position, static_cast<int64_t>(s.payload_end)) << where;
      EXPECT_EQ(end.certificate_at, static_cast<int64_t>(s.certificate_at)) << where;
      EXPECT_EQ(end.certificate_size, static_cast<int64_t>(s.certificate_size)) << where;
      const TTrailer t = ReadTrailer(stream);
      EXPECT_TRUE(t.Valid()) << where;
      // The block lies right behind the program image, so its position equals the image size.
      // Signing adds bytes only behind the trailer and leaves this value valid.
      EXPECT_EQ(t.BlockPosition(), static_cast<int32_t>(image)) << where;
    }
  }
}

TEST(SignedInstaller, AnUnsignedFileEndsWithItsTrailer) {
  // A PE program without a certificate table, the Linux stub's kind of file, and a file too
  // short for any header: the payload ends with the file.
  test::TInstallerLayout pe;
  pe.stub = PeImage(true, 0x400);
  test::TInstallerLayout elf;
  elf.stub = Bytes{0x7F, 'E', 'L', 'F'} + Bytes(500, 0);
  for (const Bytes& file : {pe.Build(), elf.Build(), Bytes{'M', 'Z', 0xDE}}) {
    TMemoryStream stream(file);
    const TPayloadEnd end = FindPayloadEnd(stream);
    EXPECT_FALSE(end.Signed());
    EXPECT_EQ(end.position, static_cast<int64_t>(file.size()));
    EXPECT_EQ(end.certificate_size, 0);
  }
}

TEST(SignedInstaller, HeadersThatDoNotFitLeaveTheFileUnsigned) {
  // Each case spoils one field of a signed PE32+ installer; none may be trusted, so the
  // trailer is looked for at the file's end, where the certificate table's bytes are.
  struct Case {
    const char* what;
    void (*spoil)(TSigned&);
  };
  const Case cases[] = {
      {"no MZ", [](TSigned& s) { s.file[0] = 'X'; }},
      {"NT headers far beyond the file", [](TSigned& s) { Put32(s.file, 0x3C, 0xFFFFFFF0); }},
      {"NT headers cut by the end",
       [](TSigned& s) { Put32(s.file, 0x3C, static_cast<uint32_t>(s.file.size() - 10)); }},
      {"no PE signature", [](TSigned& s) { s.file[kNt + 2] = 'X'; }},
      {"unknown optional magic", [](TSigned& s) { Put16(s.file, OptionalAt(), 0x107); }},
      {"optional header without the security directory",
       [](TSigned& s) { Put16(s.file, kNt + 4 + 16, 112 + 4 * 8 + 4); }},
      {"optional header beyond the file", [](TSigned& s) { Put16(s.file, kNt + 4 + 16, 0xFFFF); }},
      {"four directories only", [](TSigned& s) { Put32(s.file, CountAt(true), 4); }},
      {"table beyond the end",
       [](TSigned& s) { Put32(s.file, SecurityAt(true) + 4, s.certificate_size + 8); }},
      {"table not at the end",
       [](TSigned& s) { Put32(s.file, SecurityAt(true) + 4, s.certificate_size - 8); }},
      {"table position wraps in 32 bits",
       [](TSigned& s) {
         // In 32 bits, 0xFFFFFFF8 plus the size below comes to exactly the file's size, as if the
         // table ended with the file. The position is also a multiple of 8, so only a wider sum or
         // a range check can tell.
         Put32(s.file, SecurityAt(true), 0xFFFFFFF8);
         Put32(s.file, SecurityAt(true) + 4, static_cast<uint32_t>(s.file.size() + 8));
       }},
      {"table not aligned",
       [](TSigned& s) {
         // Moving the start by 4 and taking 4 off the size keeps the table's end at the file's
         // end, so the alignment is the only thing wrong.
         Put32(s.file, SecurityAt(true), s.certificate_at + 4);
         Put32(s.file, SecurityAt(true) + 4, s.certificate_size - 4);
       }},
      {"table too small for a header",
       [](TSigned& s) {
         Put32(s.file, SecurityAt(true), static_cast<uint32_t>(s.file.size()));  // aligned
         Put32(s.file, SecurityAt(true) + 4, 4);
         // The four bytes added here make the tiny table end with the file, which leaves its size
         // as the only reason to refuse it.
         s.file.resize(s.file.size() + 4, 0x55);
       }},
      {"table inside the headers",
       [](TSigned& s) {
         // The table from 0x100 to 0x200 is aligned and ends with the shortened file, but starts
         // before the headers end.
         s.file.resize(0x200);  // the PE32+ headers end at 0x188
         Put32(s.file, SecurityAt(true), 0x100);
         Put32(s.file, SecurityAt(true) + 4, 0x100);
       }},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh installer, so the damage done by one does not reach the next.
    TSigned s = SignedInstaller(true, 0x400);
    c.spoil(s);
    TMemoryStream stream(s.file);
    const TPayloadEnd end = FindPayloadEnd(stream);
    EXPECT_FALSE(end.Signed()) << c.what;
    EXPECT_EQ(end.position, static_cast<int64_t>(s.file.size())) << c.what;
    // The last byte is 0x55, or 0 in the shortened file, and neither is the marker.
    EXPECT_FALSE(ReadTrailer(stream).Valid()) << c.what;
  }
}

TEST(SignedInstaller, NoMoreThanSevenZeroBytesAreSkipped) {
  // Eight zero bytes in front of the table cannot all be padding: the trailer is not there.
  TSigned s = SignedInstaller(true, 0x400);
  s.file.insert(s.file.begin() + static_cast<std::ptrdiff_t>(s.payload_end), 8, 0);
  // The table has moved by 8, which keeps it aligned, so the file still counts as signed. The
  // directory lies in the image, in front of the inserted bytes, and is found at its old offset.
  Put32(s.file, SecurityAt(true), static_cast<uint32_t>(s.certificate_at + 8));
  TMemoryStream stream(s.file);
  const TPayloadEnd end = FindPayloadEnd(stream);
  EXPECT_TRUE(end.Signed());
  // The search gives up after seven zeros, one byte behind the old table position. The byte in
  // front of that point is still a zero, so no marker is found.
  EXPECT_EQ(end.position, static_cast<int64_t>(s.certificate_at + 8 - 7));
  EXPECT_FALSE(ReadTrailer(stream).Valid());
}

TEST(SignedInstaller, ThePackerDescribesAndCarvesIt) {
  const TSigned s = SignedInstaller(false, 0x403);
  TMemoryStream stream(s.file);
  const std::string described = pack::DescribeInstaller(stream);
  for (const std::string& line :
       {"Signature:      a certificate table of 40 bytes at " + std::to_string(s.certificate_at) +
            "; the payload ends at " + std::to_string(s.payload_end),
        std::string("Block position: 1027"), std::string("the data part ends at the trailer"),
        std::string("wox_s32.exe")})
    EXPECT_THAT(described, HasSubstr(line));

  test::TTempDir dir;
  pack::CarveInstaller(stream, dir.Path());
  // The parts must match byte for byte; padding or certificate bytes at the end of the data part
  // would show here.
  EXPECT_EQ(test::ReadFileBytes(dir.File("wox.dat")), s.layout.archive);
  EXPECT_EQ(test::ReadFileBytes(dir.File("zdata1.dsk")), s.layout.data);

  TMemoryStream unsigned_file(s.layout.Build());
  EXPECT_THAT(pack::DescribeInstaller(unsigned_file), HasSubstr("Signature:      none\n"));
}

TEST(ConfigBlock, TrailerGivesTheBlockPosition) {
  struct Case {
    Bytes trailer;
    bool valid;
    int32_t block_position;
  };
  // The position is ten times the first two bytes, low byte first, plus the third. For the first
  // row, 0x54C8 is 21704, and 21704 * 10 + 8 = 217048.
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
    // Only a remainder up to 9 can be turned back into the same bytes. The 255 of the fourth row
    // also equals 25 * 10 + 5, so the position alone does not tell how it was stored.
    if (c.valid && c.trailer[2] <= 9) {
      const TTrailer w = TTrailer::ForBlockPosition(c.block_position);
      EXPECT_EQ(Bytes({w.b0, w.b1, w.b2, w.marker}), c.trailer);
    }
  }
  // The single byte equals the marker, yet a file shorter than the four trailer bytes has no valid
  // trailer.
  TMemoryStream tiny(Bytes{0xDE});
  EXPECT_FALSE(ReadTrailer(tiny).Valid());
}

TEST(ConfigBlock, ReadsTenTextsBehindTheSpareByte) {
  TConfigTexts texts;
  texts[kCancelCaption] = "";
  // This is the longest text that a one-byte length can describe.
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
  // The result is the position behind the last text, where the archive part begins in an
  // installer.
  EXPECT_EQ(ReadConfigTexts(stream, 500, read), static_cast<int32_t>(file.size()));
  // The temporary directory shares the array with the ten texts but is not stored in the file, so
  // reading must leave its entry alone.
  EXPECT_EQ(read[kTempDir], "kept");
  for (int k = kCancelCaption; k <= kDataSizeText; ++k) EXPECT_EQ(read[k], texts[k]) << k;

  // A block that runs past the end of the file ends there.
  TMemoryStream cut(Bytes(file.begin(), file.begin() + 501 + 1 + 1 + 100));
  TConfigTexts partial;
  // The file is cut after the spare byte at 500, the empty first text's length at 501, the second
  // one's length at 502 and 100 of its 255 characters: 503 + 100 = 603. The characters present are
  // kept and the later texts come out empty.
  EXPECT_EQ(ReadConfigTexts(cut, 500, partial), 603);
  EXPECT_EQ(partial[kIntroText], std::string(100, 'i'));
  EXPECT_EQ(partial[kDataSizeText], "");
}

TEST(ConfigBlock, TheWriterRefusesATextOver255Bytes) {
  TConfigTexts texts;
  // A length of 256 does not fit into the one length byte, so the writer has to throw before it
  // stores a wrong length.
  texts[kBusyText] = std::string(256, 'b');
  try {
    BuildConfigBlock(texts);
    FAIL() << "no error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "BusyText holds 256 bytes; a text holds at most 255");
  }
}

TEST(ConfigBlock, SizeTextsConvert) {
  // Leading spaces, one sign, leading zeros and a $ for hexadecimal are accepted, with the sign in
  // front of the $. Both ends of the 32-bit range convert.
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

  // Spaces are allowed only in front, and a tab does not count as one. $80000000 is refused as too
  // large and does not wrap to a negative number; the last text would overflow even 64 bits.
  for (const char* text : {"", " ", "12a", "42 ", "2147483648", "-2147483649", "$", "-", "0x10",
                           "$80000000", "1 2", "\t1", "99999999999999999999"}) {
    try {
      StrToInt(text);
      // This failure does not leave the test, so the remaining texts are still tried.
      ADD_FAILURE() << "converted: '" << text << "'";
    } catch (const EConvertError& e) {
      // The message quotes the text unchanged, with its spaces.
      EXPECT_EQ(e.Message(), "'" + std::string(text) + "' is not a valid integer value");
    }
  }
}

}  // namespace
}  // namespace bootleaf
