// The archive container and the multi-file driver, on real files in a temporary directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "archive/entry_reader.h"
#include "platform/filesys.h"
#include "tests/test_util.h"

namespace bootleaf {
namespace {

using test::Bytes;
using test::TArchiveBuilder;

// Listings show DOS dates as digits of fixed width, the widest fields included.
TEST(ArchiveFormat, DosDateTimeText) {
  // The date word holds the year since 1980 from bit 9, the month from bit 5 and the day below it;
  // the time word holds hours from bit 11, minutes from bit 5 and seconds halved. So 22, 4, 12
  // reads 2002-04-12, and a seconds field of 7 prints as 14. The last row shows that nothing is
  // clamped: 127 gives 2107, month 15 and second 62 come out as they are.
  const struct {
    uint16_t date, time;
    const char* text;
  } cases[] = {
      {(22 << 9) | (4 << 5) | 12, (13 << 11) | (5 << 5) | 7, "2002-04-12 13:05:14"},
      {(0 << 9) | (1 << 5) | 1, 0, "1980-01-01 00:00:00"},
      {0xFFFF, 0xFFFF, "2107-15-31 31:63:62"},  // every bit set: the fields as stored
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDosDateTime(c.date, c.time), c.text);
}

TEST(ArchiveFormat, WorkedExampleHeaders) {
  // Little-endian fields in 21 bytes: five bytes of mark, three of method id, then the total at
  // byte 8 and the archive type at byte 12. F3 DC 09 00 is 0x0009DCF3, which is 646387.
  const Bytes archive =
      test::FromHex("56 45 4C 4B 1A 4C 5A 48 F3 DC 09 00 01 00 00 00 00 00 00 00 00");
  ArchiveHeader h;
  std::copy(archive.begin(), archive.end(), h.bytes.begin());
  EXPECT_EQ(h.MethodId(), "LZH");
  EXPECT_EQ(h.TotalExpandedSize(), 646387);
  EXPECT_EQ(h.ArchiveType(), 1);
  EXPECT_EQ(h.LockMarker(), 0);

  TParcel parcel;
  // Building the header from the same three values has to give the same 21 bytes, so the writing
  // side is held to the layout just decoded.
  EXPECT_EQ(parcel.InitArchiveHeader("LZH", 1, 646387).bytes, h.bytes);

  // The fixed part is 25 bytes: name length 9, time, date 0x2C8C, attributes, expanded size at
  // byte 8, stored size at byte 12, method at byte 16, checksum at byte 17, and the lock flag in
  // what follows. The name comes straight after it without a terminator, so its length is known
  // only from the first field.
  Bytes entry =
      test::FromHex("09 00 00 00 8C 2C 20 00 D6 6D 01 00 2B 7C 00 00 02 DA 09 DD 00 00 00 00 00");
  const Bytes name = test::ToBytes("wox12.bmp");
  entry.insert(entry.end(), name.begin(), name.end());
  TMemoryStream source(entry);
  EntryHeader e;
  std::string stored_name;
  // The header must be read before the name: it leaves the source at the name's first byte and
  // supplies the length that ReadEntryName takes. Both are ASSERTs because the checks below mean
  // nothing if either read came up short.
  ASSERT_TRUE(TParcel::ReadEntryHeader(source, e));
  ASSERT_TRUE(TParcel::ReadEntryName(source, e, stored_name));
  EXPECT_EQ(stored_name, "wox12.bmp");
  EXPECT_EQ(e.file_time, 0);
  EXPECT_EQ(e.file_date, (22 << 9) | (4 << 5) | 12);  // 12 April 2002
  EXPECT_EQ(e.attributes, 0x20);
  EXPECT_EQ(e.expanded_size, 93654);
  EXPECT_EQ(e.stored_size, 31787);
  EXPECT_EQ(e.method, 2);
  EXPECT_EQ(e.checksum, 14485978);
  EXPECT_EQ(e.lock_flag, 0);
  // Encoding the decoded header must give back the 25 bytes it came from; the name is not part of
  // them.
  uint8_t raw[kEntryHeaderSize];
  e.Encode(raw);
  EXPECT_EQ(Bytes(raw, raw + kEntryHeaderSize), Bytes(entry.begin(), entry.begin() + 25));
}

TEST(ArchiveFormat, InitArchiveHeaderMarksAPositiveKey) {
  TParcel parcel;
  // The marker depends on the sign of the key: 5 sets it to 2, while -5 leaves it at 0 just as no
  // key would.
  parcel.Key = 5;
  EXPECT_EQ(parcel.InitArchiveHeader("LH5", 1, 0).LockMarker(), 2);
  parcel.Key = -5;
  EXPECT_EQ(parcel.InitArchiveHeader("LH5", 1, 0).LockMarker(), 0);
}

TEST(ArchiveFormat, TargetPathGetsOneTrailingBackslash) {
  TParcel parcel;
  EXPECT_EQ(parcel.TargetPath(), "");
  parcel.SetTargetPath("C:\\TEMP");
  EXPECT_EQ(parcel.TargetPath(), "C:\\TEMP\\");
  parcel.SetTargetPath("C:\\TEMP\\");
  EXPECT_EQ(parcel.TargetPath(), "C:\\TEMP\\");
  parcel.SetTargetPath("");
  EXPECT_EQ(parcel.TargetPath(), "");
  // The limit of 255 covers the whole target path, so 300 characters are cut here without an
  // error. Output paths that grow too long by adding an entry name raise instead; see
  // LongPathsAndNamesRaiseInsteadOfCutting.
  parcel.SetTargetPath(std::string(300, 'a'));
  EXPECT_EQ(parcel.TargetPath().size(), 255u);
}

// Turns the outcome of reading a header into text, so that the cases can sit in a table: the
// exception's message, or an empty string when the header was accepted. The parcel comes from the
// caller because its OnRecognize handler takes part in the decision.
std::string HeaderError(const Bytes& bytes, TParcel& parcel) {
  TMemoryStream source(bytes);
  std::string id;
  try {
    parcel.ReadArchiveHeader(source, id);
  } catch (const Exception& e) {
    return e.what();
  }
  return "";
}

TEST(ArchiveFormat, HeaderChecksInOrder) {
  TParcel parcel;
  // A header with a total of 0 and no entries; the damaged cases below are copies of it with
  // single bytes changed.
  const Bytes good = TArchiveBuilder("LZH").Build(0);
  // A source of fewer than 21 bytes cannot hold a header and counts as empty, so twenty bytes of
  // 0xFF raise nothing although they carry no mark. The case that breaks both mark and type fixes
  // the order of the checks: the mark is looked at first, and its message is the one reported.
  struct {
    const char* what;
    Bytes bytes;
    const char* error;
  } cases[] = {
      {"short source", Bytes(20, 0xFF), ""},
      {"empty source", Bytes{}, ""},
      {"good", good, ""},
      {"mark in lower case", test::ToBytes("velk\x1aLZH") + Bytes(13, 0),
       "Can't recognize compressed file header"},
      {"type 0",
       [&] {
         // Byte 12 is the archive type, after five bytes of mark, three of id and four of total.
         Bytes b = good;
         b[12] = 0;
         return b;
       }(),
       "Archive type must be caMulti"},
      {"bad mark and bad type",
       [&] {
         Bytes b = good;
         b[0] = 'X';
         b[12] = 0;
         return b;
       }(),
       "Can't recognize compressed file header"},
      {"lower-case id", TArchiveBuilder("lzh").Build(0),
       "Unrecognized compression method: \"lzh\" in header"},
  };
  for (const auto& c : cases) EXPECT_EQ(HeaderError(c.bytes, parcel), c.error) << c.what;
}

TEST(ArchiveFormat, OnRecognizeAcceptsForeignIdentifiers) {
  TParcel parcel;
  std::string asked;
  // The handler answers through its second argument. It accepts ZZZ alone, so the YYY archive at
  // the end is still refused although a handler is assigned.
  parcel.OnRecognize = [&](const std::string& id, bool& recognized) {
    asked = id;
    recognized = id == "ZZZ";
  };
  EXPECT_EQ(HeaderError(TArchiveBuilder("ZZZ").Build(0), parcel), "");
  EXPECT_EQ(asked, "ZZZ");
  // An identifier that only the handler accepts becomes the custom method, while a built-in one
  // such as LH5 keeps its own number with the handler in place.
  EXPECT_EQ(parcel.RecognizeMethod("ZZZ"), kMethodCustom);
  EXPECT_EQ(parcel.RecognizeMethod("LH5"), kMethodLZH5);
  EXPECT_NE(HeaderError(TArchiveBuilder("YYY").Build(0), parcel), "");
}

// The entry walk needs no component: the recognition hook and the key come as arguments.
TEST(ArchiveFormat, TheEntryWalkTakesTheHookWithoutAComponent) {
  const Bytes archive = TArchiveBuilder("ZZZ")
                            .Stored("a", test::ToBytes("one"))
                            .Stored("b", test::ToBytes("two"))
                            .Build();
  TMemoryStream refused(archive);
  // The constructor reads the header, so the refusal comes before any call to Next. The braces
  // matter: with round ones the statement would declare a new variable called refused instead of
  // building a reader on the stream.
  EXPECT_THROW(TEntryReader{refused}, EUnrecognizedCompressionMethod);

  // Counts the questions, to show further down that the identifier is asked about once per archive
  // and not again for each entry.
  int asked = 0;
  const TRecognizeEvent recognize = [&](const std::string& id, bool& recognized) {
    ++asked;
    recognized = id == "ZZZ";
  };
  TMemoryStream source(archive);
  TEntryReader reader(source, recognize);
  EXPECT_EQ(reader.MethodId(), "ZZZ");
  std::vector<std::string> names;
  while (reader.Next()) names.push_back(reader.Name());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  // The walk ended because the expanded sizes, 3 + 3, reached the header's total, not because the
  // source ran out.
  EXPECT_TRUE(reader.ReachedTotal());
  EXPECT_EQ(asked, 1);

  // A source too short for a header is an empty archive; the key marks its header as the
  // component's InitArchiveHeader does.
  TMemoryStream empty(Bytes(5, 0));
  // No identifier could be read from five bytes, so the header expected below has three NULs in
  // its place, type 1 and total 0. The key of 7 is positive and gives marker 2.
  TEntryReader keyed(empty, {}, 7);
  EXPECT_FALSE(keyed.Next());
  EXPECT_EQ(keyed.Header().LockMarker(), 2);
  EXPECT_EQ(keyed.Header().bytes, InitArchiveHeader(std::string(3, '\0'), 1, 0, 7).bytes);
}

// --- the driver -------------------------------------------------------------------------------

class Driver : public ::testing::Test {
 protected:
  // The target is the same directory that Write puts the archive in. Tests that list it therefore
  // expect archive.dat next to the outputs, and an entry of that name meets the archive itself.
  void SetUp() override { parcel.SetTargetPath(dir.Path()); }

  // The name is the same on each call, so a second archive in one test replaces the first.
  std::string Write(const Bytes& archive) {
    const std::string path = dir.File("archive.dat");
    test::WriteFileBytes(path, archive);
    return path;
  }
  Bytes Out(const std::string& name) { return test::ReadFileBytes(dir.File(name)); }
  bool Has(const std::string& name) { return test::FileExists(dir.File(name)); }
  // Runs one expansion and gives back the exception's message, or an empty string on success. The
  // list works both ways: it selects entries by name and on success comes back holding the paths
  // written. A null pointer means all entries, which is not the same as an empty list. Tests that
  // care about the exception's type call ExpandArchiveFile themselves.
  std::string Expand(const Bytes& archive, TStringList* names = nullptr) {
    try {
      parcel.ExpandArchiveFile(Write(archive), names);
    } catch (const Exception& e) {
      return e.what();
    }
    return "";
  }

  // Declared before the parcel, so it is destroyed after it and the directory outlives the
  // component that writes there.
  test::TTempDir dir;
  TParcel parcel;
  // Contents shared by the tests, 11, 38 and 5000 bytes long; offsets worked out below use the 11.
  // Several tests name a loop variable c or a builder parameter b, which hides the member of that
  // name within its scope.
  const Bytes a = test::ToBytes("first file\n");
  const Bytes b = test::ToBytes("second file, second file, second file\n");
  const Bytes c = Bytes(5000, 'c');
};

TEST_F(Driver, ExpandsEveryEntryWithItsDateTimeAndAttributes) {
  TArchiveBuilder builder;
  builder.Stored("a.txt", a)
      .Packed("b.txt", b, kMethodRunLength)
      .Packed("c.bin", c, kMethodRunLength);
  // The low five bits count steps of two seconds, so 10 stands for 20. An odd number of seconds
  // could not be stored and would not survive the comparison below.
  builder.entries[1].time = (13 << 11) | (45 << 5) | 10;  // 13:45:20
  builder.entries[2].attributes = 0x21;                   // read-only, set after the data
  EXPECT_EQ(Expand(builder.Build()), "");
  EXPECT_EQ(Out("a.txt"), a);
  EXPECT_EQ(Out("b.txt"), b);
  EXPECT_EQ(Out("c.bin"), c);

  struct stat st {};
  ASSERT_EQ(::stat(dir.File("b.txt").c_str(), &st), 0);
  // The file's time is converted back to DOS form with the date in the upper 16 bits, which
  // compares date and time in one go and to the two seconds the format can hold.
  EXPECT_EQ(DosDateTimeFromUnix(st.st_mtime),
            uint32_t{builder.entries[1].date} << 16 | builder.entries[1].time);
  ASSERT_EQ(::stat(dir.File("c.bin").c_str(), &st), 0);
  // The read-only attribute takes the write bit from owner, group and others alike; a.txt below,
  // without that attribute, must stay writable by its owner.
  EXPECT_EQ(st.st_mode & 0222, 0u);
  ASSERT_EQ(::stat(dir.File("a.txt").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0200, 0u);
}

TEST_F(Driver, NameListSelectsCaseInsensitivelyAndReturnsThePathsWritten) {
  TArchiveBuilder builder;
  builder.Stored("a.txt", a).Stored("B.TXT", b).Stored("c.bin", c);
  // Asked for as b.txt, stored as B.TXT: the match ignores case, but the file and the path handed
  // back follow the archive's spelling.
  TStringList names;
  names.Add("b.txt");
  EXPECT_EQ(Expand(builder.Build(), &names), "");
  EXPECT_FALSE(Has("a.txt"));
  EXPECT_EQ(Out("B.TXT"), b);
  ASSERT_EQ(names.Count(), 1u);
  EXPECT_EQ(names[0], parcel.TargetPath() + "B.TXT");

  // An empty list selects nothing, whereas passing no list selects everything. The a.txt check
  // after it would fail if the two were treated alike.
  TStringList empty;
  EXPECT_EQ(Expand(builder.Build(), &empty), "");
  EXPECT_EQ(empty.Count(), 0u);
  EXPECT_FALSE(Has("a.txt"));
}

TEST_F(Driver, OnCheckFileSkipsRenamesAndStops) {
  TArchiveBuilder builder;
  builder.Stored("a.txt", a).Stored("b.txt", b).Stored("c.bin", c).Stored("d.bin", a);
  std::vector<std::string> seen;
  // The path is passed by reference and the handler steers by changing it: left alone it is used,
  // an empty string skips the entry, another path redirects the output, and "*" ends the
  // expansion. The path is recorded first, so seen holds what was proposed and counts the stopping
  // entry too.
  parcel.OnCheckFile = [&](std::string& path, TParcelProcessMode mode) {
    EXPECT_EQ(mode, TParcelProcessMode::Expand);
    seen.push_back(path);
    if (path.ends_with("b.txt")) path = "";
    if (path.ends_with("c.bin")) path = parcel.TargetPath() + "moved.dat";
    if (path.ends_with("d.bin")) path = "*";
  };
  TStringList names;
  names.Add("a.txt");
  names.Add("b.txt");
  names.Add("c.bin");
  names.Add("d.bin");
  EXPECT_EQ(Expand(builder.Build(), &names), "");
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(Out("a.txt"), a);
  EXPECT_FALSE(Has("b.txt"));
  EXPECT_EQ(Out("moved.dat"), c);
  EXPECT_FALSE(Has("d.bin"));
  // Four names went in and two paths come out: the skipped entry and the one that stopped the run
  // are dropped, and the redirected one is listed under its new path.
  ASSERT_EQ(names.Count(), 2u);
  EXPECT_EQ(names[1], parcel.TargetPath() + "moved.dat");
}

TEST_F(Driver, ArchiveEndsAtTheHeaderTotal) {
  // The first header's total is 11 + 38 = 49, reached after b.txt. The walk must stop there by
  // count; a look at the next bytes would take the second archive's mark for an entry header and
  // fail on its name length.
  const Bytes first = TArchiveBuilder().Stored("a.txt", a).Stored("b.txt", b).Build();
  const Bytes second = TArchiveBuilder().Stored("c.bin", c).Build();
  Bytes both = first;
  both.insert(both.end(), second.begin(), second.end());  // "VE" reads as name length 17750
  EXPECT_EQ(Expand(both), "");
  EXPECT_TRUE(Has("a.txt"));
  EXPECT_TRUE(Has("b.txt"));
  EXPECT_FALSE(Has("c.bin"));

  // A fresh directory, because a.txt already lies in the first one and its absence could not be
  // shown there. With a total of 0 the walk is over before its first entry, even though one
  // follows.
  test::TTempDir other;
  parcel.SetTargetPath(other.Path());
  EXPECT_EQ(Expand(TArchiveBuilder().Stored("a.txt", a).Build(0)), "");  // total 0
  EXPECT_FALSE(test::FileExists(other.File("a.txt")));
}

TEST_F(Driver, ShortSourcesAreEmptyArchivesButCutArchivesAreDamage) {
  TStringList names;
  names.Add("x");
  // Twenty bytes are one short of a header, so this is an empty archive and a success: the list
  // comes back empty because nothing was written.
  EXPECT_EQ(Expand(Bytes(20, 'V'), &names), "");
  EXPECT_EQ(names.Count(), 0u);

  // a.txt, then b.txt: 21 + 25 + 5 + 11 bytes, then b's header, name and data.
  const Bytes whole = TArchiveBuilder().Stored("a.txt", a).Packed("b.txt", b, kMethodLZH).Build();
  // The second entry starts at 21 + 25 + 5 + 11 = 62 and its data at 92. Cuts up to 92 leave no
  // data byte of b.txt; the last one loses only its final byte.
  const std::size_t b_at = 21 + 25 + 5 + a.size();
  const std::size_t b_data = b_at + 25 + 5;
  const struct {
    const char* where;
    std::size_t size;
  } cuts[] = {
      {"after the archive header", 21},
      {"between the entries", b_at},
      {"inside the second header", b_at + 10},
      {"inside the second name", b_at + 25 + 3},
      {"inside the second entry's data", whole.size() - 1},
  };
  for (const auto& cut : cuts) {
    test::TTempDir target;
    parcel.SetTargetPath(target.Path());
    TStringList given;
    given.Add("a.txt");
    given.Add("b.txt");
    const std::string error = Expand(Bytes(whole.begin(), whole.begin() + cut.size), &given);
    // The file's own check may find a cut entry's data first; an entry missing whole is the
    // archive's cut, after everything before it is written.
    if (cut.size <= b_data)
      EXPECT_EQ(error, "Archive ends before the last entry its header counts") << cut.where;
    else
      EXPECT_NE(error, "") << cut.where;
    EXPECT_EQ(given.Count(), 2u) << cut.where;  // the list stays as it was
    // The first entry's data end at 62, so only a cut at 21 leaves a.txt unwritten. Later cuts
    // must not undo it.
    EXPECT_EQ(test::FileExists(target.File("a.txt")), cut.size >= b_at) << cut.where;
    // The current name tells where the failure arose: it is empty when the next header or name
    // could not be read whole, and still b.txt when the entry had been entered and its data
    // failed.
    EXPECT_EQ(parcel.CurrentEntryName().empty(), cut.size <= b_data) << cut.where;
  }
  // Stopped by the application before the cut: no error.
  parcel.SetTargetPath(dir.Path());
  // Stopping at b.txt means its cut data are never needed, so the missing last byte must not turn
  // into an error after the fact.
  parcel.OnCheckFile = [](std::string& path, TParcelProcessMode) {
    if (path.ends_with("b.txt")) path = "*";
  };
  EXPECT_EQ(Expand(Bytes(whole.begin(), whole.end() - 1)), "");
}

TEST_F(Driver, EntriesOfMethodsNothingExpandsAreErrorsBeforeTheirFile) {
  // A handler serves the custom method alone. Method 255 is refused even with one assigned, and
  // method 3 is refused for want of one.
  const struct {
    uint8_t method;
    bool handler;  // an OnExpand handler is assigned
    const char* error;
  } cases[] = {
      {7, false, "Entry 'odd.bin' uses method 7, which this program does not know"},
      {255, true, "Entry 'odd.bin' uses method 255, which this program does not know"},
      {kMethodCustom, false,
       "Entry 'odd.bin' uses the custom method (3), and no OnExpand handler expands it"},
  };
  for (const auto& c : cases) {
    test::TTempDir target;
    parcel.SetTargetPath(target.Path());
    // The parcel is shared by the cases, so the handler of the one before has to go first.
    parcel.OnExpand = nullptr;
    if (c.handler)
      parcel.OnExpand = [](TStream&, TStream&, int32_t, int32_t, const std::string&, int32_t&) {};
    TArchiveBuilder builder;
    builder.Stored("a.txt", a).Stored("odd.bin", Bytes(300, 9)).Stored("b.txt", b);
    builder.entries[1].method = c.method;
    builder.entries[1].checksum = 0;  // the sum of the nothing that would be written
    EXPECT_EQ(Expand(builder.Build()), c.error);
    // The entries are handled in order and the refusal ends the run: what came before stays, the
    // refused entry leaves no file, and b.txt after it is not reached.
    EXPECT_TRUE(test::FileExists(target.File("a.txt")));
    EXPECT_FALSE(test::FileExists(target.File("odd.bin")));  // not even an empty one
    EXPECT_FALSE(test::FileExists(target.File("b.txt")));
  }
  // One passed over (not in the list) does not matter.
  TStringList names;
  names.Add("b.txt");
  // The last target was deleted at the end of the loop body, so the parcel still points at a
  // directory that is gone.
  parcel.SetTargetPath(dir.Path());
  TArchiveBuilder builder;
  builder.Stored("odd.bin", Bytes(300, 9)).Stored("b.txt", b);
  // The method is judged only for entries that are to be expanded. This one is not in the list, so
  // its unknown method must not keep b.txt from being written.
  builder.entries[0].method = 7;
  EXPECT_EQ(Expand(builder.Build(), &names), "");
  EXPECT_EQ(Out("b.txt"), b);
}

TEST_F(Driver, SubdirectoriesNeedMakeDirectories) {
  const Bytes archive =
      TArchiveBuilder().Stored("a.txt", a).Stored("sub\\deeper\\b.txt", b).Build();
  // The run fails at the second entry, whose directories do not exist; a.txt before it is kept.
  const std::string error = Expand(archive);
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
  EXPECT_TRUE(Has("a.txt"));
  parcel.ExceptionOnFileError = true;  // not consulted
  EXPECT_NE(Expand(archive), "");

  parcel.MakeDirectories = true;
  // The same archive again, now over the a.txt left by the earlier runs. Both missing levels are
  // made, and the backslashes of the entry name become host separators.
  EXPECT_EQ(Expand(archive), "");
  EXPECT_EQ(Out("sub/deeper/b.txt"), b);
}

TEST_F(Driver, ReadOnlyOutputStopsTheExpansionThere) {
  test::WriteFileBytes(dir.File("b.txt"), test::ToBytes("old"));
  // Renaming a finished file over a read-only one succeeds on POSIX systems, where the directory's
  // permissions decide. The refusal expected here therefore has to come from looking at the old
  // file's mode.
  ASSERT_EQ(::chmod(dir.File("b.txt").c_str(), 0444), 0);
  const Bytes archive =
      TArchiveBuilder().Stored("a.txt", a).Stored("b.txt", b).Stored("c.bin", c).Build();
  EXPECT_THROW(parcel.ExpandArchiveFile(Write(archive)), EFCreateError);
  EXPECT_TRUE(Has("a.txt"));
  EXPECT_EQ(Out("b.txt"), test::ToBytes("old"));
  EXPECT_FALSE(Has("c.bin"));
}

TEST_F(Driver, PlantedLinkIsNotFollowed) {
  const std::string victim = dir.File("victim");
  test::WriteFileBytes(victim, test::ToBytes("keep"));
  // Opening a.txt for writing would follow the link and overwrite the victim, so an unchanged
  // victim is checked as well as the exception.
  ASSERT_EQ(::symlink(victim.c_str(), dir.File("a.txt").c_str()), 0);
  EXPECT_THROW(parcel.ExpandArchiveFile(Write(TArchiveBuilder().Stored("a.txt", a).Build())),
               EFCreateError);
  EXPECT_EQ(test::ReadFileBytes(victim), test::ToBytes("keep"));
}

TEST_F(Driver, ForeignFilesCanBeRefused) {
  // Changing a file's owner to another user needs root; elsewhere the test is reported as skipped,
  // not passed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  test::WriteFileBytes(dir.File("a.txt"), test::ToBytes("planted"));
  ASSERT_EQ(::chown(dir.File("a.txt").c_str(), 65534, 65534), 0);
  const Bytes archive = TArchiveBuilder().Stored("a.txt", a).Build();
  parcel.RefuseForeignFiles = true;
  EXPECT_THROW(parcel.ExpandArchiveFile(Write(archive)), EFCreateError);
  EXPECT_EQ(Out("a.txt"), test::ToBytes("planted"));
  // The refused file is still in place and still foreign, so only the option differs between the
  // two runs.
  parcel.RefuseForeignFiles = false;
  EXPECT_EQ(Expand(archive), "");
  EXPECT_EQ(Out("a.txt"), a);
}

TEST_F(Driver, WrongKeyDeletesTheOutputAndDamageKeepsIt) {
  TArchiveBuilder locked;
  locked.Packed("a.txt", a, kMethodRunLength).Packed("b.txt", b, kMethodRunLength);
  // A locked entry's checksum is the sum of its bytes plus the key. Locked with 99 and opened with
  // 98, the sum is off by one, and the lock flag makes that a wrong key instead of damage. The
  // first entry is not locked and expands whatever the key is.
  locked.entries[1].lock_flag = 1;
  locked.entries[1].checksum += 99;
  parcel.Key = 98;
  EXPECT_THROW(parcel.ExpandArchiveFile(Write(locked.Build())), EInvalidKey);
  EXPECT_TRUE(Has("a.txt"));
  EXPECT_FALSE(Has("b.txt"));

  TArchiveBuilder damaged;
  damaged.Packed("c.bin", c, kMethodRunLength);
  // The same kind of mismatch without a lock flag is reported as damage. The key is still 98 here
  // and must not matter to an unlocked entry.
  damaged.entries[0].checksum ^= 1;
  damaged.entries[0].attributes = 0x21;
  EXPECT_THROW(parcel.ExpandArchiveFile(Write(damaged.Build())), EBadChecksum);
  EXPECT_EQ(Out("c.bin"), c);  // kept as written, with its attributes
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("c.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
}

TEST_F(Driver, UnsafeNamesAreRefusedBeforeAnythingIsWritten) {
  // Rooted names, drive letters with and without a separator, and ".." as a whole component at any
  // place, with either kind of slash. "a/../x" would end inside the target again and is refused
  // too: the component counts, not where the path leads.
  const char* names[] = {"\\etc\\x", "/etc/x",       "C:x",    "c:\\x",
                         "..\\x",    "a\\..\\..\\x", "a/../x", ".."};
  for (const char* name : names) {
    const std::string error = Expand(TArchiveBuilder().Stored(name, a).Build());
    EXPECT_EQ(error,
              std::string("Entry name '") + name + "' is absolute or leaves the target directory")
        << name;
  }
  // Only the archive that Write put there: no output, no directory and no temporary file came from
  // the eight attempts.
  EXPECT_EQ(test::ListDirectoryNames(dir.Path()), (std::vector<std::string>{"archive.dat"}));
  // Dots inside names are fine.
  EXPECT_EQ(Expand(TArchiveBuilder().Stored("a..b.txt", a).Stored("...", b).Build()), "");
  EXPECT_TRUE(Has("a..b.txt"));
}

TEST_F(Driver, RootedNamesWorkWhenAllowed) {
  parcel.AllowRootedNames = true;
  test::TTempDir elsewhere;
  std::string rooted = elsewhere.File("r.txt");
  // Entry names use backslashes, so the host path is turned into that form and the expansion has
  // to turn it back.
  std::replace(rooted.begin(), rooted.end(), '/', '\\');
  EXPECT_EQ(Expand(TArchiveBuilder().Stored(rooted, a).Build()), "");
  EXPECT_EQ(test::ReadFileBytes(elsewhere.File("r.txt")), a);
  // Still no way up from the target.
  EXPECT_NE(Expand(TArchiveBuilder().Stored("..\\x", a).Build()), "");
}

TEST_F(Driver, OnCheckFileMayPlaceAnyName) {
  test::TTempDir elsewhere;
  // The handler's path takes the place of the one made from the entry name, so a name that would
  // be refused by itself raises nothing: the application has chosen where the output goes.
  parcel.OnCheckFile = [&](std::string& path, TParcelProcessMode) { path = elsewhere.File("y"); };
  EXPECT_EQ(Expand(TArchiveBuilder().Stored("..\\x", a).Build()), "");
  EXPECT_EQ(test::ReadFileBytes(elsewhere.File("y")), a);
}

TEST_F(Driver, LongPathsAndNamesRaiseInsteadOfCutting) {
  // Target path and name together make 256 characters, one over the limit, while the name alone
  // stays within 255. It is the joined path that is refused, and the message gives it in full.
  const std::string long_name(255 - parcel.TargetPath().size() + 1, 'n');
  EXPECT_EQ(Expand(TArchiveBuilder().Stored(long_name, a).Build()),
            "Output path too long (more than 255 characters): " + parcel.TargetPath() + long_name);

  TArchiveBuilder builder;
  builder.Stored("a.txt", a);
  Bytes bytes = builder.Build();
  // The first entry header starts at byte 21, and 00 01 in little-endian order is 256. The length
  // is refused from the header itself, before any name is read.
  bytes[21] = 0x00;  // name length 256
  bytes[22] = 0x01;
  EXPECT_EQ(Expand(bytes), "Invalid entry header: name length 256 exceeds 255");
}

TEST_F(Driver, SpaceCheckCountsTheFileBeingReplaced) {
  parcel.CheckSpaceBeforeExpand = true;
  EXPECT_EQ(parcel.SpaceAvailable(dir.File("nothing")) >= 0, true);
  test::WriteFileBytes(dir.File("big"), Bytes(1000, 1));
  const int32_t without = parcel.SpaceAvailable(dir.File("nothing"));
  const int32_t with = parcel.SpaceAvailable(dir.File("big"));
  // The result is an int32_t, so with a lot of free space both calls sit at the top of the range
  // and show no difference. The comparison is made only where 1000 more bytes can still be seen.
  if (without < INT32_MAX - 2000) {
    // Free space can change between the two calls, so 4096 bytes of slack are allowed.
    EXPECT_GE(with, without + 1000 - 4096);
  }
  parcel.CheckSpaceBeforeExpand = false;
  // With the check switched off the answer is the largest value, so that no entry is ever held to
  // be too big.
  EXPECT_EQ(parcel.SpaceAvailable(dir.File("nothing")), INT32_MAX);
}

TEST_F(Driver, MissingArchiveRaisesOpenError) {
  EXPECT_THROW(parcel.ExpandArchiveFile(dir.File("none.dat")), EFOpenError);
}

// --- hostile archives --------------------------------------------------------------------------

// Files left under the temporary names new files are written to.
std::vector<std::string> PartFiles(const std::string& dir) {
  // Empty after a run that cleaned up after itself, also after one that failed; only a killed
  // process is expected to leave a name here.
  std::vector<std::string> parts;
  for (const std::string& name : test::ListDirectoryNames(dir))
    if (name.ends_with(".part")) parts.push_back(name);
  return parts;
}

TEST_F(Driver, SymbolicLinkAtADirectoryOfTheEntryPathIsRefused) {
  test::TTempDir outside;
  // The layout: sub is a link leading outside, real is a true directory holding such a link one
  // level down, and inside is a link to real.
  ASSERT_EQ(::mkdir(dir.File("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(outside.Path().c_str(), dir.File("sub").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Path().c_str(), dir.File("real/deeper").c_str()), 0);
  ASSERT_EQ(::symlink("real", dir.File("inside").c_str()), 0);  // even one that stays inside
  const struct {
    const char* name;
    bool make_directories;
    const char* link;
  } cases[] = {
      {"sub\\x.txt", false, "sub"},
      {"sub\\x.txt", true, "sub"},
      {"sub\\new\\x.txt", true, "sub"},
      {"real\\deeper\\x.txt", false, "real/deeper"},
      {"real\\deeper\\more\\x.txt", true, "real/deeper"},
      {"inside\\x.txt", false, "inside"},
  };
  for (const auto& c : cases) {
    parcel.MakeDirectories = c.make_directories;
    // The message gives the entry's path as stored but the link as a host path relative to the
    // target, up to the component that is the link.
    EXPECT_EQ(
        Expand(TArchiveBuilder().Stored(c.name, a).Build()),
        "cannot create '" + parcel.TargetPath() + c.name + "': '" + c.link + "' is a symbolic link")
        << c.name;
  }
  // With MakeDirectories on, "sub\new" would have been created in the outside directory if the
  // link were found only after making the missing parts.
  EXPECT_TRUE(test::ListDirectoryNames(outside.Path()).empty());
  EXPECT_TRUE(test::ListDirectoryNames(dir.File("real")).size() == 1);  // the link only
  // Real directories are entered, and made when asked.
  parcel.MakeDirectories = true;
  EXPECT_EQ(Expand(TArchiveBuilder().Stored("real\\new\\x.txt", a).Build()), "");
  EXPECT_EQ(Out("real/new/x.txt"), a);
}

TEST_F(Driver, FifoOrDeviceAtAnOutputNameIsRefusedWithoutWaiting) {
  // Opening a FIFO for writing blocks until someone reads from it, so a missing check would show
  // as a test that hangs, not one that fails.
  ASSERT_EQ(::mkfifo(dir.File("fifo.txt").c_str(), 0666), 0);
  std::vector<std::string> names = {"fifo.txt"};
  // Device nodes need root, and some systems refuse them even then; without one the FIFO alone is
  // tested.
  if (::geteuid() == 0 && ::mknod(dir.File("null.txt").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
    names.push_back("null.txt");
  for (const std::string& name : names) {
    EXPECT_EQ(Expand(TArchiveBuilder().Stored(name, a).Build()),
              "cannot create '" + parcel.TargetPath() + name + "': not a regular file")
        << name;
    struct stat st {};
    // lstat looks at the name itself: the special file must still be there and not have been
    // replaced by a regular one.
    ASSERT_EQ(::lstat(dir.File(name).c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode)) << name;
  }
  // The free-space check looks at the name too, and must not wait on it either.
  parcel.CheckSpaceBeforeExpand = true;
  EXPECT_GE(parcel.SpaceAvailable(dir.File("fifo.txt")), 0);
}

TEST_F(Driver, HardLinkAtAnOutputNameIsNotWrittenThrough) {
  test::TTempDir elsewhere;
  const std::string theirs = elsewhere.File("theirs.txt");
  test::WriteFileBytes(theirs, test::ToBytes("their data"));
  // Both names now share one file, so writing into a.txt in place would change theirs.txt as well.
  // Putting a new file under the name only changes the directory entry and leaves the other name
  // with its old data.
  ASSERT_EQ(::link(theirs.c_str(), dir.File("a.txt").c_str()), 0);
  EXPECT_EQ(Expand(TArchiveBuilder().Packed("a.txt", a, kMethodRunLength).Build()), "");
  EXPECT_EQ(Out("a.txt"), a);
  EXPECT_EQ(test::ReadFileBytes(theirs), test::ToBytes("their data"));
  EXPECT_TRUE(PartFiles(dir.Path()).empty());
}

TEST_F(Driver, FailedEntryLeavesNoNewFileAndKeepsWhatHadTheName) {
  // A wrong key: the file being written goes, and the file of that name is not lost.
  test::WriteFileBytes(dir.File("b.txt"), test::ToBytes("older b"));
  TArchiveBuilder locked;
  locked.Packed("b.txt", b, kMethodRunLength);
  locked.entries[0].lock_flag = 1;
  locked.entries[0].checksum += 99;
  parcel.Key = 98;
  EXPECT_THROW(parcel.ExpandArchiveFile(Write(locked.Build())), EInvalidKey);
  EXPECT_EQ(Out("b.txt"), test::ToBytes("older b"));
  EXPECT_TRUE(PartFiles(dir.Path()).empty());
}

TEST_F(Driver, InterruptedExtractionNeverLeavesATruncatedFileUnderItsName) {
  // Random bytes, so that the stored data stay large and there are enough progress reports to be
  // killed in the middle.
  const Bytes big = test::RandomBytes(200000, 7);
  test::WriteFileBytes(dir.File("big.bin"), test::ToBytes("older"));
  const std::string archive =
      Write(TArchiveBuilder().Packed("big.bin", big, kMethodRunLength).Build());
  // SIGKILL runs no handlers and no destructors, so the extraction has to happen in a process of
  // its own. The child leaves by _exit in any case and never returns into the test runner.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int calls = 0;
    // Killed halfway, after several output buffers reached the disk.
    parcel.OnShowProgress = [&](int32_t&) {
      if (++calls == 12) ::kill(::getpid(), SIGKILL);
    };
    try {
      parcel.ExpandArchiveFile(archive);
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Shows that the child really was killed. Had it finished or failed before the twelfth report it
  // would have exited normally, and the checks below would prove nothing.
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(Out("big.bin"), test::ToBytes("older"));
  // What was written so far lies under a name of its own (a kill leaves it behind).
  const std::vector<std::string> parts = PartFiles(dir.Path());
  ASSERT_EQ(parts.size(), 1u);
  // More than nothing and less than everything: output had reached the disk, yet none of it under
  // the final name.
  EXPECT_GT(Out(parts[0]).size(), 0u);
  EXPECT_LT(Out(parts[0]).size(), big.size());
}

TEST_F(Driver, OutputThatIsTheArchiveItselfIsRefused) {
  // The second entry bears the archive's own file name in the target directory. Writing it would
  // replace the data still being read.
  const Bytes archive = TArchiveBuilder().Stored("a.txt", a).Stored("archive.dat", b).Build();
  EXPECT_EQ(Expand(archive),
            "cannot create '" + parcel.TargetPath() + "archive.dat': it is the archive being read");
  EXPECT_EQ(Out("archive.dat"), archive);
  EXPECT_EQ(Out("a.txt"), a);
  // Under another name (a hard link) it is the same file.
  ASSERT_EQ(::link(dir.File("archive.dat").c_str(), dir.File("alias.dat").c_str()), 0);
  // Expand writes archive.dat anew before reading it. The case rests on that keeping the same
  // file, so that alias.dat is still a second name for it.
  EXPECT_EQ(Expand(TArchiveBuilder().Stored("alias.dat", b).Build()),
            "cannot create '" + parcel.TargetPath() + "alias.dat': it is the archive being read");
}

TEST_F(Driver, NegativeSizesAreInvalidEntryHeaders) {
  const struct {
    int32_t expanded, stored;
    const char* error;
  } cases[] = {
      {-1, 0, "Invalid entry header: negative expanded size -1"},
      {INT32_MIN, 4, "Invalid entry header: negative expanded size -2147483648"},
      {4, -5, "Invalid entry header: negative stored size -5"},
  };
  for (const auto& c : cases) {
    TArchiveBuilder builder;
    builder.Stored("a.txt", a);
    TArchiveBuilder::Entry e;
    e.name = "neg.bin";
    e.stored = Bytes(4, 0);
    e.expanded_size = c.expanded;
    builder.Add(e);
    // The largest total keeps the walk from ending after a.txt, so that it gets to the second
    // header.
    Bytes bytes = builder.Build(INT32_MAX);
    // The stored size is written as given.
    const std::size_t at = bytes.size() - 4 - 7 - kEntryHeaderSize + 12;
    for (int i = 0; i < 4; ++i)
      bytes[at + i] = static_cast<uint8_t>(static_cast<uint32_t>(c.stored) >> (8 * i));
    EXPECT_EQ(Expand(bytes), c.error);
  }
  // Entries that would balance each other to a total of 0 while 16 claim 2 GB each.
  TArchiveBuilder many;
  // Sixteen pairs of -2147483647 and 2147483647 add up to 0. Checking the sum alone would let them
  // through, so each size is checked by itself.
  for (int i = 0; i < 32; ++i) {
    TArchiveBuilder::Entry e;
    e.name = std::to_string(i);
    e.expanded_size = i % 2 == 0 ? -INT32_MAX : INT32_MAX;
    many.Add(e);
  }
  TStringList none;  // not even expanded: the walk itself refuses
  // The total of 1 keeps the archive from counting as empty. The list selects nothing, which shows
  // that headers are checked for entries passed over as well.
  EXPECT_EQ(Expand(many.Build(1), &none),
            "Invalid entry header: negative expanded size -2147483647");
}

TEST_F(Driver, TruncatedEntryIsDamageAndKeptUnderItsName) {
  // Cut where only zeros were lost: the byte sum still matches, but the data end too early.
  const Bytes content = test::ToBytes("head") + Bytes(100000, 0);
  TArchiveBuilder builder;
  builder.Packed("cut.bin", content, kMethodRunLength);
  // Two stored bytes are gone, and with them zeros that add nothing to the sum, so neither the
  // checksum nor the lock can reveal the loss.
  builder.entries[0].stored.resize(builder.entries[0].stored.size() - 2);
  EXPECT_EQ(Expand(builder.Build()),
            "Stored data ended before the entry was complete -- data may be invalid");
  EXPECT_TRUE(Has("cut.bin"));
  EXPECT_LT(Out("cut.bin").size(), content.size());
  EXPECT_TRUE(PartFiles(dir.Path()).empty());
}

// --- which failures keep what ----------------------------------------------------------------

// Damage of the archive keeps what was written of the entry under its name; any other failure
// (a wrong key, a stop asked by the progress handler) keeps what the name held. Neither leaves
// a side file.
TEST_F(Driver, OnlyDamageReplacesWhatTheNameHeld) {
  Bytes text;
  // Repetitive lines, which the LZH and LH5 decoders need here as data that shrink.
  for (int i = 0; i < 400; ++i) text = text + test::ToBytes("line " + std::to_string(i) + "\n");
  const Bytes big = test::RandomBytes(30000, 9);
  // Each case builds its entry through a function, not in the table, because some also set the key
  // or the progress handler. These must be set after the loop has cleared what the case before
  // left on the shared parcel.
  struct Case {
    const char* what;
    std::function<void(TArchiveBuilder&)> build;  // the one entry, named e.bin
    std::string error;
    bool damage;  // the output replaced the old file
  } cases[] = {
      {"bad checksum",
       [&](TArchiveBuilder& b) {
         b.Packed("e.bin", c, kMethodRunLength);
         b.entries[0].checksum ^= 1;
       },
       EBadChecksum().what(), true},
      {"size mismatch",
       [&](TArchiveBuilder& b) {
         // The data make more than the header says: the zeros of the last run that it cuts
         // leave the sum as it was, so only the size tells.
         b.Packed("e.bin", test::ToBytes("head") + Bytes(100000, 0), kMethodRunLength);
         // The header now claims 1000 bytes fewer than the data hold.
         b.entries[0].expanded_size -= 1000;
       },
       EEntrySizeMismatch().what(), true},
      {"stored data ended",
       [&](TArchiveBuilder& b) {
         b.Packed("e.bin", text, kMethodLZH);
         b.entries[0].stored.resize(b.entries[0].stored.size() / 2);
       },
       EStoredDataEnded().what(), true},
      {"bad decode table",
       [&](TArchiveBuilder& b) {
         b.Packed("e.bin", text, kMethodLZH5);
         b.entries[0].stored[3] = 0xFF;
       },
       ELZHBadDecodeTable().what(), true},
      {"wrong key",
       [&](TArchiveBuilder& b) {
         b.Packed("e.bin", c, kMethodRunLength);
         b.entries[0].lock_flag = 1;
         b.entries[0].checksum += 99;
         // Set while building, so after the reset to 0 at the top of the loop; together with the
         // 99 in the checksum it makes the wrong key.
         parcel.Key = 98;
       },
       EInvalidKey().what(), false},
      {"stop asked",
       [&](TArchiveBuilder& b) {
         b.Packed("e.bin", big, kMethodRunLength);
         // Lets the first half through before stopping, so there is partial output that must be
         // thrown away. The two cases below stop at the first report instead.
         parcel.OnShowProgress = [](int32_t& p) { p = p >= 50 ? -1 : p; };
       },
       ECancelled().what(), false},
      // The decoders then read on past what they were given: a stop, not damage.
      {"stop asked, LZH",
       [&](TArchiveBuilder& b) {
         b.Packed("e.bin", text, kMethodLZH);
         parcel.OnShowProgress = [](int32_t& p) { p = -1; };
       },
       ECancelled().what(), false},
      {"stop asked, LH5",
       [&](TArchiveBuilder& b) {
         b.Packed("e.bin", text + big, kMethodLZH5);
         parcel.OnShowProgress = [](int32_t& p) { p = -1; };
       },
       ECancelled().what(), false},
  };
  for (const Case& k : cases) {
    parcel.Key = 0;
    parcel.OnShowProgress = nullptr;
    // Written anew for each case, since a case of damage has just replaced it.
    test::WriteFileBytes(dir.File("e.bin"), test::ToBytes("older"));
    TArchiveBuilder builder;
    k.build(builder);
    // The expected messages come from default-built exceptions, so the table fixes which failure
    // is reported and does not repeat its wording.
    EXPECT_EQ(Expand(builder.Build()), k.error) << k.what;
    if (k.damage) {
      EXPECT_NE(Out("e.bin"), test::ToBytes("older")) << k.what;
    } else {
      EXPECT_EQ(Out("e.bin"), test::ToBytes("older")) << k.what;
    }
    EXPECT_TRUE(PartFiles(dir.Path()).empty()) << k.what;
  }
}

// A write that fails (here the file size limit, as a full disk does) is a failure of this
// machine: nothing of the entry takes the name, which keeps what it held, or stays free.
TEST_F(Driver, FailedWriteKeepsWhatTheNameHeld) {
  const Bytes big = test::RandomBytes(300000, 5);
  const std::string archive = Write(TArchiveBuilder()
                                        .Stored("small.txt", a)
                                        .Packed("big.bin", big, kMethodRunLength)
                                        .Stored("new.bin", big)
                                        .Build());
  test::WriteFileBytes(dir.File("big.bin"), test::ToBytes("older"));
  // The file size limit holds for a whole process, and a lowered hard limit cannot be raised again
  // without privileges, so it is set in a child. The parent has written the archive before, which
  // the limit would not have allowed.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past 100000 bytes fails with an error; by default the signal
    // would end the process. small.txt fits, the 300000 bytes of big.bin do not.
    const rlimit limit{100000, 100000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // The exit status carries the result to the parent: 0 for the expected write error, 1 for no
    // error at all, 2 for a failure taken for damage of the archive, 3 for anything else.
    // EDamagedData is caught apart because damage would keep the partial file.
    try {
      parcel.ExpandArchiveFile(archive);
    } catch (const EDamagedData&) {
      ::_exit(2);
    } catch (const EWriteError&) {
      ::_exit(0);
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Out("small.txt"), a);
  EXPECT_EQ(Out("big.bin"), test::ToBytes("older"));
  // It comes after the entry that failed, so this run never got to it; the second child below
  // selects it alone.
  EXPECT_FALSE(Has("new.bin"));
  EXPECT_TRUE(PartFiles(dir.Path()).empty());

  // The stored method's copy too, onto a name that held nothing.
  ::unlink(dir.File("big.bin").c_str());
  // The limit died with the first child, so this one starts from the parent's settings and sets
  // its own.
  const pid_t second = ::fork();
  ASSERT_GE(second, 0);
  if (second == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{100000, 100000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    TStringList names;
    names.Add("new.bin");
    try {
      parcel.ExpandArchiveFile(archive, &names);
    } catch (const EWriteError&) {
      ::_exit(0);
    } catch (...) {
      ::_exit(3);
    }
    ::_exit(1);
  }
  ASSERT_EQ(::waitpid(second, &status, 0), second);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(Has("new.bin"));
  EXPECT_TRUE(PartFiles(dir.Path()).empty());
}

// A NUL would cut the name where the host reads it; other control characters are legal in host
// names, so they are written (the archiver prints them escaped).
TEST_F(Driver, NamesWithNulAreRefusedOtherControlCharactersAreNot) {
  // The names are built with explicit lengths, since a string made from a plain literal would end
  // at its first NUL. "evil12.txt", the NUL and ".bmp" make 15.
  const struct {
    std::string name;
    const char* shown;
  } refused[] = {
      {std::string("evil12.txt\0.bmp", 15), "evil12.txt<NUL>.bmp"},
      {std::string("\0x", 2), "<NUL>x"},
      {std::string("x\0", 2), "x<NUL>"},
  };
  for (const auto& c : refused) {
    const std::string error = Expand(TArchiveBuilder().Stored(c.name, a).Build());
    EXPECT_EQ(error, std::string("Entry name '") + c.shown + "' holds a NUL character") << c.shown;
  }
  EXPECT_EQ(test::ListDirectoryNames(dir.Path()), (std::vector<std::string>{"archive.dat"}));
  // The message was compared above; this checks the type, which Expand does not show.
  EXPECT_THROW(
      parcel.ExpandArchiveFile(Write(TArchiveBuilder().Stored(std::string("x\0y", 3), a).Build())),
      EUnsafeEntryName);

  // A hex escape runs on for as long as hex digits follow. Here "[" and "." end the two of them,
  // which has to hold if the name is changed.
  const std::string controls = "esc\x1b[2J\a\n\t\x7f.txt";
  EXPECT_EQ(Expand(TArchiveBuilder().Stored(controls, a).Build()), "");
  EXPECT_EQ(Out(controls), a);
}

// A file that gives fewer bytes than its size when it was opened (one cut by another program
// meanwhile, or one of those whose size is a guess) would be stored with a size its data lack.
// Here, not with the writer's tests, which run on Windows too: there the file cannot be cut
// while the writer has it open.
TEST(WriterShrinking, AFileThatShrinksWhileReadIsAnErrorAndTheOldArchiveStays) {
  const struct {
    uint8_t method;
    bool compressible;  // else the coded form does not pay and the file is read again, stored
  } cases[] = {{kMethodRunLength, true},
               {kMethodLZH, true},
               {kMethodLZH5, true},
               {kMethodLZH5, false},
               {kMethodLZH, false}};
  for (const auto& c : cases) {
    test::TTempDir dir;
    const std::string file = dir.File("shrinking");
    // A run of one letter shrinks under each method, so the coded form is kept; random bytes do
    // not, which leads to the second reading.
    test::WriteFileBytes(file, c.compressible ? Bytes(20000, 'z') : test::RandomBytes(20000, 3));
    const std::string archive = dir.File("a.dat");
    test::WriteFileBytes(archive, test::ToBytes("the old archive"));
    TParcel writer;
    writer.CompressionMargin = 1;
    // The size is taken when the file is opened; the first block read cuts it, as another
    // program might.
    writer.OnShowProgress = [&](int32_t&) { ASSERT_EQ(::truncate(file.c_str(), 9000), 0); };
    try {
      writer.CompressArchiveFile(archive, {{file, "shrinking"}}, c.method);
      ADD_FAILURE() << "no error, method " << int{c.method};
    } catch (const EFileShrank& e) {
      EXPECT_EQ(std::string(e.what()), "'" + file +
                                           "' shrank by 11000 bytes while it was read (20000 "
                                           "bytes when opened)")
          << int{c.method};
    }
    // The new archive must not take the name before it is complete: the old content is still
    // there, and the listing after it shows that no temporary file stayed behind.
    EXPECT_EQ(test::ReadFileBytes(archive), test::ToBytes("the old archive"));
    EXPECT_EQ(test::ListDirectoryNames(dir.Path()),
              (std::vector<std::string>{"a.dat", "shrinking"}));
  }
}

}  // namespace
}  // namespace bootleaf
