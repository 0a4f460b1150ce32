// Writing archives and reading them back, every method, with and without a key.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "platform/filesys.h"
#include "tests/test_util.h"

namespace bootleaf {
namespace {

using test::Bytes;

// Entries are collected in archive order, so index i in such a list is entry i of the archive.
struct Listed {
  std::string name;
  EntryHeader header;
};

// Walks the archive by its headers, expanding nothing: read a header, read the name, skip the
// data. The archive's method identifier comes back through method_id.
std::vector<Listed> ListArchive(const std::string& path, std::string& method_id) {
  TParcel parcel;
  auto source = TFileStream::OpenRead(path);
  const ArchiveHeader h = parcel.ReadArchiveHeader(*source, method_id);
  std::vector<Listed> out;
  int32_t total = 0;
  Listed e;
  // The header is read before the total is tested, so the walk ends when no further header can be
  // read or when the entries so far add up to the archive's total. Entries of zero size are listed
  // while the total is still short.
  while (TParcel::ReadEntryHeader(*source, e.header) && total < h.TotalExpandedSize() &&
         TParcel::ReadEntryName(*source, e.header, e.name)) {
    out.push_back(e);
    total += e.header.expanded_size;
    // After the name the stream stands at the data, so skipping stored_size, not expanded_size,
    // lands it on the next entry header.
    source->Seek(e.header.stored_size, TSeekOrigin::Current);
  }
  // Catches a walk that broke off early. The check is not fatal, so the caller still gets the
  // entries found.
  EXPECT_EQ(total, h.TotalExpandedSize());
  return out;
}

// The parameter is the method number. files holds what goes in and items how it is named in the
// archive; both keep the same order, and the tests pair them by index.
class Writer : public ::testing::TestWithParam<uint8_t> {
 protected:
  void SetUp() override {
    // With the one-byte file last, the running total is still 1 short when a walk reaches "empty",
    // so that entry is listed like the rest. Entry 3 must stay "one", since its read-only bit is
    // checked by index.
    files = {{"text.txt", test::ReadCorpus("text.txt")},
             {"random.bin", test::RandomBytes(20000, 9)},
             {"empty", Bytes{}},
             {"one", Bytes{42}}};
    for (const auto& [name, content] : files) test::WriteFileBytes(in.File(name), content);
    // The mode changes after the content is written, because 0444 would bar an ordinary user from
    // opening the file for writing.
    ASSERT_EQ(::chmod(in.File("one").c_str(), 0444), 0);
    for (const auto& [name, content] : files)
      items.push_back({in.File(name), name == "text.txt" ? "docs\\text.txt" : name});
  }

  std::vector<std::pair<std::string, Bytes>> files;
  std::vector<TArchiveItem> items;
  test::TTempDir in, out;
};

TEST_P(Writer, RoundTripsAndStoresWhatDoesNotShrink) {
  const uint8_t method = GetParam();
  TParcel writer;
  // At this margin the test expects text.txt to be kept coded, while random.bin and the single
  // byte fall back to stored.
  writer.CompressionMargin = 1;
  const std::string archive = out.File("a.dat");
  writer.CompressArchiveFile(archive, items, method);

  std::string id;
  const auto listed = ListArchive(archive, id);
  EXPECT_EQ(id, kMethodIds[method]);
  // Fatal, because the lines below index items, files and listed[3] by entry and need the lists to
  // be equally long.
  ASSERT_EQ(listed.size(), files.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const EntryHeader& h = listed[i].header;
    EXPECT_EQ(listed[i].name, items[i].stored_name);
    // The sum covers the original content, not the stored bytes, so the expected value does not
    // depend on the method.
    EXPECT_EQ(static_cast<uint32_t>(h.checksum), test::ByteSum(files[i].second));
    EXPECT_EQ(h.lock_flag, 0);
    // An empty file codes to nothing, which passes any margin.
    const bool coded =
        method != kMethodStored && (files[i].first == "text.txt" || files[i].first == "empty");
    // In the LZH run the four entries must read LZH, stored, LZH, stored; in the stored run they
    // all read stored.
    EXPECT_EQ(h.method, coded ? method : uint8_t{kMethodStored}) << files[i].first;
  }
  EXPECT_EQ(listed[3].header.attributes & kAttrReadOnly, kAttrReadOnly);

  TParcel reader;
  reader.SetTargetPath(out.Path());
  reader.MakeDirectories = true;
  reader.ExpandArchiveFile(archive);
  EXPECT_EQ(test::ReadFileBytes(out.File("docs/text.txt")), files[0].second);
  EXPECT_EQ(test::ReadFileBytes(out.File("random.bin")), files[1].second);
  EXPECT_EQ(test::ReadFileBytes(out.File("empty")), Bytes{});
  EXPECT_EQ(test::ReadFileBytes(out.File("one")), Bytes{42});
  struct stat st_in {
  }, st_out{};
  ASSERT_EQ(::stat(in.File("text.txt").c_str(), &st_in), 0);
  ASSERT_EQ(::stat(out.File("docs/text.txt").c_str(), &st_out), 0);
  // An odd second cannot be held: 10:15:07 has to come back as :06 or :08. The absolute value
  // accepts rounding in either direction.
  EXPECT_LE(std::abs(static_cast<long>(st_in.st_mtime - st_out.st_mtime)), 2);  // DOS: 2 s steps
}

// One reader makes three attempts, so this also checks that a refused key leaves the parcel able
// to expand once the right key is set.
TEST_P(Writer, KeyLocksEveryEntry) {
  const uint8_t method = GetParam();
  TParcel writer;
  writer.Key = 0x1234567;
  writer.CompressionMargin = 1;
  const std::string archive = out.File("locked.dat");
  writer.CompressArchiveFile(archive, items, method);
  std::string id;
  // This covers the random and the empty entry, and also the run that asks for the stored method:
  // a key outranks both the margin and the method requested.
  for (const auto& e : ListArchive(archive, id)) {
    EXPECT_EQ(e.header.lock_flag, 2) << e.name;
    EXPECT_NE(e.header.method, kMethodStored) << e.name;  // the stored method cannot carry a key
  }

  TParcel reader;
  reader.SetTargetPath(out.Path());
  reader.MakeDirectories = true;
  EXPECT_THROW(reader.ExpandArchiveFile(archive), EInvalidKey);
  // One above the right key, so a near miss must be refused just like the missing key before it.
  reader.Key = 0x1234568;
  EXPECT_THROW(reader.ExpandArchiveFile(archive), EInvalidKey);
  reader.Key = writer.Key;
  reader.ExpandArchiveFile(archive);
  EXPECT_EQ(test::ReadFileBytes(out.File("docs/text.txt")), files[0].second);
  EXPECT_EQ(test::ReadFileBytes(out.File("random.bin")), files[1].second);
}

// The custom method is left out because it needs handlers and has its own test. The test names
// come from the method identifiers, and gtest needs them to be unique.
INSTANTIATE_TEST_SUITE_P(Methods, Writer,
                         ::testing::Values(kMethodStored, kMethodRunLength, kMethodLZH,
                                           kMethodLZH5),
                         [](const auto& info) { return std::string(kMethodIds[info.param]); });

// One directory serves three steps in turn: a failed rewrite, a successful one beside an occupied
// side name, and a refused entry name. Later steps rely on files the earlier ones left.
TEST(WriterFailure, LeavesNoArchiveBehind) {
  test::TTempDir dir;
  test::WriteFileBytes(dir.File("old.dat"), test::ToBytes("previous archive"));
  test::WriteFileBytes(dir.File("a"), test::ToBytes("aaaa"));
  TParcel writer;
  // The readable file stands before the missing one, so a writer that takes items in order has
  // already begun when the open fails.
  std::vector<TArchiveItem> items = {{dir.File("a"), "a"}, {dir.File("missing"), "missing"}};
  EXPECT_THROW(writer.CompressArchiveFile(dir.File("old.dat"), items, kMethodRunLength),
               EFOpenError);
  EXPECT_EQ(test::ReadFileBytes(dir.File("old.dat")), test::ToBytes("previous archive"));
  EXPECT_FALSE(test::FileExists(dir.File("old.dat.part")));

  // The side file never takes the name of a file that is there already.
  test::WriteFileBytes(dir.File("old.dat.part"), test::ToBytes("someone's file"));
  items = {{dir.File("a"), "a"}};
  writer.CompressArchiveFile(dir.File("old.dat"), items, kMethodRunLength);
  EXPECT_EQ(test::ReadFileBytes(dir.File("old.dat.part")), test::ToBytes("someone's file"));
  EXPECT_FALSE(test::FileExists(dir.File("old.dat.1.part")));
  std::string id;
  // One entry shows that the new archive did replace the old content, which was plain text.
  EXPECT_EQ(ListArchive(dir.File("old.dat"), id).size(), 1u);

  // A stored name that climbs out of the target directory is refused at writing time, before a
  // reader could meet it.
  items = {{dir.File("a"), "..\\a"}};
  EXPECT_THROW(writer.CompressArchiveFile(dir.File("new.dat"), items, kMethodRunLength),
               EUnsafeEntryName);
  EXPECT_FALSE(test::FileExists(dir.File("new.dat")));
}

// A stop asked by the progress handler ends the writing with ECancelled, on one thread or many,
// with or without the key (whose entries fall back to run-length form): the archive being
// replaced stays as it was and no side file is left.
TEST(WriterFailure, StopRequestLeavesTheOldArchive) {
  test::TTempDir dir;
  test::WriteFileBytes(dir.File("text"), test::ReadCorpus("text.txt"));
  test::WriteFileBytes(dir.File("random"), test::RandomBytes(100000, 2));
  const struct {
    uint8_t method;
    int threads;
    int32_t key;
    const char* file;
  } cases[] = {
      {kMethodRunLength, 1, 0, "text"}, {kMethodLZH, 1, 0, "text"},  {kMethodLZH5, 1, 0, "text"},
      {kMethodLZH, 4, 0, "text"},       {kMethodLZH5, 4, 0, "text"}, {kMethodLZH, 1, 7, "random"},
  };
  for (const auto& c : cases) {
    const std::string what = std::string(kMethodIds[c.method]) + " on " +
                             std::to_string(c.threads) + " threads, key " + std::to_string(c.key);
    test::WriteFileBytes(dir.File("old.dat"), test::ToBytes("previous archive"));
    TParcel writer;
    writer.CompressionThreads = c.threads;
    writer.CompressionMargin = 1;
    writer.Key = c.key;
    int calls = 0;
    writer.OnShowProgress = [&](int32_t& p) {
      if (++calls == 3) p = -1;
    };
    const std::vector<TArchiveItem> items = {{dir.File(c.file), "first"},
                                             {dir.File(c.file), "second"}};
    EXPECT_THROW(writer.CompressArchiveFile(dir.File("old.dat"), items, c.method), ECancelled)
        << what;
    EXPECT_EQ(calls, 3) << what;
    EXPECT_EQ(test::ReadFileBytes(dir.File("old.dat")), test::ToBytes("previous archive")) << what;
    EXPECT_EQ(test::ListDirectoryNames(dir.Path()),
              (std::vector<std::string>{"old.dat", "random", "text"}))
        << what;
  }
}

// The custom method hands each entry to the application's handlers in both directions; without
// a compressing handler the writer stops before any archive appears.
TEST(WriterCustomMethod, GoesThroughTheHandlersAndNeedsOne) {
  test::TTempDir dir;
  const Bytes content = test::ToBytes("custom coded content");
  test::WriteFileBytes(dir.File("a.txt"), content);
  const std::vector<TArchiveItem> items = {{dir.File("a.txt"), "a.txt"}};

  const struct {
    bool with_handler;
    bool archive_written;
  } cases[] = {{true, true}, {false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.with_handler ? "with a handler" : "without a handler");
    // Separate names keep the first case's archive from being mistaken for one written by the
    // second.
    const std::string archive = dir.File(c.with_handler ? "with.dat" : "without.dat");
    TParcel writer;
    if (c.with_handler) {
      // Reverses the bytes: a coding the engine cannot know, so the reader must call back.
      writer.OnCompress = [](TStream& dest, TStream& source, std::string& id, int32_t& size,
                             int32_t& checksum) {
        std::string bytes(static_cast<std::size_t>(source.Size()), '\0');
        source.ReadBuffer(bytes.data(), bytes.size());
        // Besides the data the handler has two results to set: the checksum, taken over the plain
        // bytes before reversal, and the size, the count of coded bytes.
        checksum = static_cast<int32_t>(test::ByteSum(test::ToBytes(bytes)));
        std::string reversed(bytes.rbegin(), bytes.rend());
        dest.WriteBuffer(reversed.data(), reversed.size());
        size = static_cast<int32_t>(reversed.size());
        EXPECT_EQ(id, "CUS");
      };
      writer.CompressArchiveFile(archive, items, kMethodCustom);
    } else {
      // Caught by hand because EXPECT_THROW would check the type but not the message.
      try {
        writer.CompressArchiveFile(archive, items, kMethodCustom);
        ADD_FAILURE() << "no exception";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "No compressing handler for the custom method");
      }
    }
    EXPECT_EQ(test::FileExists(archive), c.archive_written);
    EXPECT_FALSE(test::FileExists(archive + ".part"));
    if (!c.archive_written) continue;

    std::string method_id;
    const auto listed = ListArchive(archive, method_id);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].header.method, kMethodCustom);

    TParcel reader;
    reader.SetTargetPath(dir.File("out"));
    reader.MakeDirectories = true;
    // The mirror of the compressing handler: it takes exactly source_size bytes, reverses them and
    // sums the restored bytes. "abc" lies in the archive as "cba" and comes back as "abc".
    reader.OnExpand = [](TStream& dest, TStream& source, int32_t source_size, int32_t,
                         const std::string&, int32_t& checksum) {
      std::string bytes(static_cast<std::size_t>(source_size), '\0');
      source.ReadBuffer(bytes.data(), bytes.size());
      std::string restored(bytes.rbegin(), bytes.rend());
      dest.WriteBuffer(restored.data(), restored.size());
      checksum = static_cast<int32_t>(test::ByteSum(test::ToBytes(restored)));
    };
    reader.ExpandArchiveFile(archive);
    EXPECT_EQ(test::ReadFileBytes(dir.File("out/a.txt")), content);
  }
}

// The entries of an archive in memory, as the expansion walks them.
std::vector<Listed> ListStream(TStream& source, std::string& method_id) {
  TParcel parcel;
  // Rewound first, since a stream just written or walked need not stand at its start.
  source.SetPosition(0);
  const ArchiveHeader h = parcel.ReadArchiveHeader(source, method_id);
  std::vector<Listed> out;
  int32_t total = 0;
  Listed e;
  while (TParcel::ReadEntryHeader(source, e.header) && total < h.TotalExpandedSize() &&
         TParcel::ReadEntryName(source, e.header, e.name)) {
    out.push_back(e);
    total += e.header.expanded_size;
    source.Seek(e.header.stored_size, TSeekOrigin::Current);
  }
  return out;
}

// One member as stored, header, name and data, found by walking the archive.
Bytes MemberBytes(TStream& archive, const std::string& name) {
  TParcel parcel;
  std::string id;
  archive.SetPosition(0);
  parcel.ReadArchiveHeader(archive, id);
  EntryHeader header;
  std::string found;
  // at is set before the condition reads a header, so it marks the first byte of the entry. The
  // continue below still runs the update, which moves it to the next entry.
  for (int64_t at = archive.Position();
       TParcel::ReadEntryHeader(archive, header) && TParcel::ReadEntryName(archive, header, found);
       at = archive.Position()) {
    // Skipping the data first puts the position at the member's end, so its length is the distance
    // from at: 26 bytes of header and name plus 41 of data give 67.
    archive.Seek(header.stored_size, TSeekOrigin::Current);
    if (found != name) continue;
    Bytes bytes(static_cast<std::size_t>(archive.Position() - at));
    archive.SetPosition(at);
    archive.ReadBuffer(bytes.data(), bytes.size());
    return bytes;
  }
  return {};
}

std::vector<std::string> Names(const std::vector<Listed>& entries) {
  std::vector<std::string> names;
  for (const Listed& e : entries) names.push_back(e.name);
  return names;
}

class Update : public ::testing::Test {
 protected:
  // File "a" holds forty letters and a newline, 41 bytes, and the other lettered files likewise.
  // The damaged-archive test counts on that length.
  void SetUp() override {
    for (const char* name : {"a", "b", "c", "d"})
      test::WriteFileBytes(dir.File(name), test::ToBytes(std::string(40, name[0]) + "\n"));
    test::WriteFileBytes(dir.File("empty"), Bytes{});
  }
  TArchiveItem Item(const std::string& file, const std::string& stored) {
    return {dir.File(file), stored};
  }
  // An archive of the named files, written afresh.
  Bytes Archive(const std::vector<TArchiveItem>& items, uint8_t method, int32_t key = 0) {
    TParcel writer;
    writer.Key = key;
    writer.CompressionMargin = 1;
    TMemoryStream out;
    TArchiveChanges changes;
    changes.items = items;
    // With a null existing archive the update starts from nothing, so the same call serves for
    // building and for changing.
    writer.UpdateArchive(out, nullptr, changes, method);
    return out.Bytes();
  }
  test::TTempDir dir;
};

TEST_F(Update, KeptMembersAreCopiedAsStoredReplacedOnesKeepTheirPlace) {
  // Locked LH5 members, then an update with another method and no key at all: what stays must
  // still expand with the first key, so it was not recoded.
  TMemoryStream existing(
      Archive({Item("a", "docs\\a"), Item("b", "b"), Item("c", "c")}, kMethodLZH5, 4711));
  const Bytes before = existing.Bytes();

  TParcel writer;
  writer.CompressionMargin = 1;
  TMemoryStream out;
  TArchiveChanges changes;
  changes.items = {Item("d", "B"), Item("d", "new\\d")};  // replaces "b" in any letter case
  // Deletion ignores letter case too, and the deleted list reports the archive's own spelling,
  // docs\a, not the one asked for.
  changes.deletions.Add("DOCS\\A");
  TStringList deleted;
  writer.UpdateArchive(out, &existing, changes, kMethodRunLength, &deleted);

  std::string id;
  const auto listed = ListStream(out, id);
  EXPECT_EQ(id, "LH5");  // the header keeps its method identifier
  // "B" takes the place of "b" under its new spelling; "new\d" matches no member and goes to the
  // end.
  EXPECT_EQ(Names(listed), (std::vector<std::string>{"B", "c", "new\\d"}));
  EXPECT_EQ(std::vector<std::string>(deleted.begin(), deleted.end()),
            std::vector<std::string>{"docs\\a"});
  EXPECT_EQ(listed[0].header.method, kMethodRunLength);
  EXPECT_EQ(listed[0].header.lock_flag, 0);
  EXPECT_EQ(listed[1].header.lock_flag, 2);

  // "c": header, name and stored data byte for byte.
  EXPECT_EQ(MemberBytes(out, "c"), MemberBytes(existing, "c"));
  // MemberBytes returns nothing for a name it cannot find, so two failed lookups would make the
  // comparison above pass.
  EXPECT_FALSE(MemberBytes(out, "c").empty());
  EXPECT_EQ(before, existing.Bytes());

  TParcel reader;
  // "c" needs the first key; setting it does not get in the way of "B", which carries no lock.
  reader.Key = 4711;
  reader.SetTargetPath(dir.File("out"));
  reader.MakeDirectories = true;
  out.SetPosition(0);
  reader.ExpandArchiveStream(out);
  EXPECT_EQ(test::ReadFileBytes(dir.File("out/B")), test::ReadFileBytes(dir.File("d")));
  EXPECT_EQ(test::ReadFileBytes(dir.File("out/c")), test::ReadFileBytes(dir.File("c")));
  EXPECT_FALSE(test::FileExists(dir.File("out/docs/a")));
}

// The expansion stops when the running total reaches the header's: an empty entry written
// after the last one with data would never be expanded.
TEST_F(Update, EmptyEntriesAfterTheLastDataStillExpand) {
  // Two members of 41 bytes give a total of 82. With "empty" before "b" the walk has counted 41 on
  // reaching it; after "b" it would have counted 82 and stopped.
  TMemoryStream existing(Archive({Item("a", "a"), Item("b", "b")}, kMethodLZH));
  TParcel writer;
  TMemoryStream out;
  TArchiveChanges changes;
  changes.items = {Item("empty", "empty")};
  writer.UpdateArchive(out, &existing, changes, kMethodLZH);
  std::string id;
  EXPECT_EQ(Names(ListStream(out, id)), (std::vector<std::string>{"a", "empty", "b"}));

  TParcel reader;
  reader.SetTargetPath(dir.File("out"));
  reader.MakeDirectories = true;
  out.SetPosition(0);
  reader.ExpandArchiveStream(out);
  EXPECT_TRUE(test::FileExists(dir.File("out/empty")));
}

// Shorter than a header, an existing stream reads as an empty archive; the update writes one
// that names its method, not the three zero bytes of no header.
TEST_F(Update, AStreamShorterThanAHeaderIsUpdatedAsAnEmptyArchive) {
  for (const std::size_t size : {0, 20}) {
    for (const bool add : {true, false}) {
      SCOPED_TRACE(std::to_string(size) + (add ? " bytes, one item" : " bytes, a deletion"));
      TMemoryStream existing(Bytes(size, 'V'));
      TMemoryStream out;
      TParcel writer;
      TArchiveChanges changes;
      if (add) changes.items = {Item("a", "a")};
      changes.deletions.Add("b");
      writer.UpdateArchive(out, &existing, changes, kMethodLZH);
      std::string id;
      EXPECT_EQ(Names(ListStream(out, id)),
                add ? std::vector<std::string>{"a"} : std::vector<std::string>{});
      EXPECT_EQ(id, "LZH");
    }
  }
}

// Another writer may have stored names that differ only in letter case. A name equal to one
// exactly takes that one; a name equal to none exactly takes all that match in any case.
TEST_F(Update, NamesTakeTheExactMemberBeforeTheOthersOfTheirCase) {
  const Bytes existing = test::TArchiveBuilder()
                             .Stored("Read.me", test::ToBytes("upper"))
                             .Stored("read.me", test::ToBytes("lower"))
                             .Stored("docs\\x", test::ToBytes("x"))
                             .Build();
  const struct {
    const char* what;
    std::vector<std::string> deletions;
    std::vector<TArchiveItem> items;
    std::vector<std::string> after;
    std::vector<std::string> deleted;
  } cases[] = {
      {"delete the exact one", {"read.me"}, {}, {"Read.me", "docs\\x"}, {"read.me"}},
      {"delete the other", {"Read.me"}, {}, {"read.me", "docs\\x"}, {"Read.me"}},
      {"no exact one: every case", {"READ.ME"}, {}, {"docs\\x"}, {"Read.me", "read.me"}},
      {"a slash names a backslash", {"docs/x"}, {}, {"Read.me", "read.me"}, {"docs\\x"}},
      {"replace the exact one", {}, {Item("a", "read.me")}, {"Read.me", "read.me", "docs\\x"}, {}},
      {"replace the first in any case",
       {},
       {Item("a", "READ.ME")},
       {"READ.ME", "read.me", "docs\\x"},
       {}},
  };
  for (const auto& c : cases) {
    TMemoryStream in(existing), out;
    TParcel writer;
    TArchiveChanges changes;
    changes.items = c.items;
    for (const std::string& name : c.deletions) changes.deletions.Add(name);
    TStringList deleted;
    writer.UpdateArchive(out, &in, changes, kMethodLZH, &deleted);
    std::string id;
    const auto listed = ListStream(out, id);
    EXPECT_EQ(Names(listed), c.after) << c.what;
    EXPECT_EQ(std::vector<std::string>(deleted.begin(), deleted.end()), c.deleted) << c.what;
    if (!c.items.empty()) {  // the item took its member's place, the other kept its data
      const std::size_t replaced = c.items[0].stored_name == "read.me" ? 1 : 0;
      EXPECT_EQ(listed[replaced].header.expanded_size, 41) << c.what;
      EXPECT_EQ(listed[1 - replaced].header.expanded_size, 5) << c.what;
    }
  }
}

// A total of 0 ends the archive before its first entry: only empty files would be lost.
TEST_F(Update, AnArchiveOfOnlyEmptyFilesIsRefused) {
  test::WriteFileBytes(dir.File("empty2"), Bytes{});
  TParcel writer;
  TArchiveChanges changes;
  changes.items = {Item("empty", "e1"), Item("empty2", "e2")};
  TMemoryStream out;
  EXPECT_THROW(writer.UpdateArchive(out, nullptr, changes, kMethodLZH), EOnlyEmptyFiles);

  // Deleting the last member with data leaves only empty ones: refused the same way.
  TMemoryStream existing(Archive({Item("a", "a"), Item("empty", "e1")}, kMethodLZH));
  TArchiveChanges deletion;
  deletion.deletions.Add("a");
  TMemoryStream out2;
  EXPECT_THROW(writer.UpdateArchive(out2, &existing, deletion, kMethodLZH), EOnlyEmptyFiles);

  // Deleting every member leaves an empty archive, which is what it reads as.
  deletion.deletions.Add("e1");
  existing.SetPosition(0);
  TMemoryStream out3;
  writer.UpdateArchive(out3, &existing, deletion, kMethodLZH);
  EXPECT_EQ(out3.Bytes().size(), 21u);
}

TEST_F(Update, DamagedArchivesAreNotRewritten) {
  const Bytes good = Archive({Item("a", "a"), Item("b", "b")}, kMethodStored);
  Bytes negative = test::TArchiveBuilder().Stored("a", test::ToBytes("aaaa")).Build();
  for (int i = 0; i < 4; ++i) negative[21 + 12 + i] = i == 0 ? 0xFC : 0xFF;  // stored size -4
  enum class TRaises { ReadError, CutShort, InvalidEntryHeader };
  struct Case {
    const char* what;
    Bytes archive;
    TRaises raises;
  } cases[] = {
      {"cut inside the last entry's data", Bytes(good.begin(), good.end() - 10), TRaises::CutShort},
      {"cut before the last entry", Bytes(good.begin(), good.end() - 41 - 26), TRaises::CutShort},
      {"negative stored size", negative, TRaises::InvalidEntryHeader},
  };
  for (const Case& c : cases) {
    TMemoryStream existing(c.archive);
    TMemoryStream out;
    TParcel writer;
    TArchiveChanges changes;
    changes.items = {Item("c", "c")};
    const auto update = [&] { writer.UpdateArchive(out, &existing, changes, kMethodLZH); };
    switch (c.raises) {
      case TRaises::ReadError:
        EXPECT_THROW(update(), EReadError) << c.what;
        break;
      case TRaises::CutShort:
        EXPECT_THROW(update(), EArchiveCutShort) << c.what;
        break;
      case TRaises::InvalidEntryHeader:
        EXPECT_THROW(update(), EInvalidEntryHeader) << c.what;
        break;
    }
  }
}

// An archive may be written behind other data in its stream (an installer's program image):
// its header goes where the stream stood, and the prefix stays as it was.
TEST_F(Update, AStreamNotAtItsStartGetsTheArchiveWhereItStands) {
  const Bytes existing = Archive({Item("a", "a"), Item("b", "b")}, kMethodLZH);
  for (const bool update : {false, true}) {
    SCOPED_TRACE(update ? "update" : "new archive");
    TArchiveChanges changes;
    changes.items = {Item("c", "c")};
    const auto write = [&](TStream& dest) {
      TMemoryStream in(existing);
      TParcel writer;
      writer.FixedDosDateTime = 0x00210000;
      writer.UpdateArchive(dest, update ? &in : nullptr, changes, kMethodLZH);
    };
    TMemoryStream alone;
    write(alone);

    const Bytes prefix = test::ToBytes(std::string(100, 'P'));
    TMemoryStream behind(prefix);
    behind.SetPosition(static_cast<int64_t>(prefix.size()));
    write(behind);
    EXPECT_EQ(behind.Position(), static_cast<int64_t>(behind.Bytes().size()));
    ASSERT_EQ(behind.Bytes().size(), prefix.size() + alone.Bytes().size());
    EXPECT_EQ(Bytes(behind.Bytes().begin(), behind.Bytes().begin() + 100), prefix);
    EXPECT_EQ(Bytes(behind.Bytes().begin() + 100, behind.Bytes().end()), alone.Bytes());
  }
}

}  // namespace
}  // namespace bootleaf

namespace bootleaf {
namespace {

// Entries coded on workers at once: the archive, the progress events (entry and percentage,
// in order) and the failure reported are those of one entry after another, whatever the count.
class EntriesAtOnce : public ::testing::Test {
 protected:
  void SetUp() override {
    const Bytes text = test::ReadCorpus("text.txt");
    for (int i = 0; i < 40; ++i) {
      // Small files of every sort, and two over a megabyte (coded alone) among them.
      Bytes content;
      if (i == 9 || i == 27) {
        while (content.size() < (1u << 20) + 5000)
          content.insert(content.end(), text.begin(), text.end());
        const Bytes noise = test::RandomBytes(70000, static_cast<uint32_t>(i));
        content.insert(content.begin() + 3000, noise.begin(), noise.end());
      } else if (i % 4 == 0) {
        content = test::RandomBytes(static_cast<std::size_t>(i) * 300, static_cast<uint32_t>(i));
      } else {
        const std::size_t from = static_cast<std::size_t>(i) * 997 % text.size();
        content.assign(text.begin() + static_cast<std::ptrdiff_t>(from), text.end());
        content.resize(std::min<std::size_t>(content.size(), static_cast<std::size_t>(i) * 1500));
      }
      const std::string name = std::string("f").append(std::to_string(i));
      test::WriteFileBytes(dir.File(name), content);
      items.push_back({dir.File(name), "d\\" + name});
    }
  }

  struct Run {
    Bytes archive;
    std::vector<std::pair<std::string, int32_t>> events;
    std::string failure, failed_entry;
  };
  // stop_at: the event (counted from 1) whose handler asks to stop; 0 for none.
  Run Write(uint8_t method, int threads, int32_t key, int stop_at = 0, Bytes existing = {}) {
    TParcel writer;
    writer.CompressionMargin = 1;
    writer.CompressionThreads = threads;
    writer.CodeEntriesAtOnce = true;
    writer.Key = key;
    writer.FixedDosDateTime = 0x5A215B3C;
    Run run;
    writer.OnShowProgress = [&](int32_t& p) {
      run.events.emplace_back(writer.CurrentEntryName(), p);
      if (static_cast<int>(run.events.size()) == stop_at) p = -1;
    };
    TMemoryStream dest, old(existing);
    TArchiveChanges changes;
    changes.items = items;
    try {
      writer.UpdateArchive(dest, existing.empty() ? nullptr : &old, changes, method);
    } catch (const std::exception& e) {
      run.failure = e.what();
      run.failed_entry = writer.CurrentEntryName();
    }
    run.archive = dest.Bytes();
    return run;
  }

  test::TTempDir dir;
  std::vector<TArchiveItem> items;
};

TEST_F(EntriesAtOnce, TheArchiveAndItsEventsAreThoseOfOneAtATime) {
  for (const uint8_t method : {kMethodRunLength, kMethodLZH, kMethodLZH5}) {
    for (const int32_t key : {0, 5}) {
      const Run one = Write(method, 1, key);
      ASSERT_EQ(one.failure, "");
      ASSERT_GT(one.events.size(), items.size());
      for (const int threads : {2, 4, 8}) {
        const std::string what = std::string(kMethodIds[method]) + " key " + std::to_string(key) +
                                 " at " + std::to_string(threads);
        const Run many = Write(method, threads, key);
        EXPECT_EQ(many.failure, "") << what;
        EXPECT_TRUE(many.archive == one.archive) << what;
        EXPECT_TRUE(many.events == one.events) << what;
      }
    }
  }
}

// An update keeps its members where they stand and codes the new ones around them alike.
TEST_F(EntriesAtOnce, AnUpdateIsTheSameToo) {
  std::vector<TArchiveItem> all = items;
  items = {all[3], all[9], all[20]};
  const Bytes existing = Write(kMethodLZH5, 1, 0).archive;
  items = all;
  // f9 replaces its member, f3 and f20 stay as they were, every other entry is new.
  for (auto& item : items)
    if (item.stored_name != "d\\f9") item.stored_name.push_back('x');
  const Run one = Write(kMethodLZH5, 1, 0, 0, existing);
  ASSERT_EQ(one.failure, "");
  EXPECT_TRUE(Write(kMethodLZH5, 4, 0, 0, existing).archive == one.archive);
}

TEST_F(EntriesAtOnce, TheFirstFailureInArchiveOrderIsTheOneReported) {
  std::remove(dir.File("f31").c_str());
  std::remove(dir.File("f5").c_str());
  const Run one = Write(kMethodLZH, 1, 0);
  ASSERT_NE(one.failure, "");
  EXPECT_EQ(one.failed_entry, "d\\f5");
  for (const int threads : {2, 8}) {
    const Run many = Write(kMethodLZH, threads, 0);
    EXPECT_EQ(many.failure, one.failure) << threads;
    EXPECT_EQ(many.failed_entry, one.failed_entry) << threads;
    EXPECT_TRUE(many.events == one.events) << threads;
  }
}

TEST_F(EntriesAtOnce, AStopEndsWhereItEndsOneAtATime) {
  const Run all = Write(kMethodLZH5, 1, 0);
  // In a small entry, in one coded alone, and at the last event.
  const std::size_t in_f9 = std::find_if(all.events.begin(), all.events.end(),
                                         [](const auto& e) { return e.first == "d\\f9"; }) -
                            all.events.begin();
  for (const std::size_t stop_at : {std::size_t{7}, in_f9 + 2, all.events.size()}) {
    const Run one = Write(kMethodLZH5, 1, 0, static_cast<int>(stop_at));
    ASSERT_NE(one.failure, "") << stop_at;
    for (const int threads : {3, 8}) {
      const Run many = Write(kMethodLZH5, threads, 0, static_cast<int>(stop_at));
      EXPECT_EQ(many.failure, one.failure) << stop_at << " at " << threads;
      EXPECT_EQ(many.failed_entry, one.failed_entry) << stop_at << " at " << threads;
      EXPECT_TRUE(many.events == one.events) << stop_at << " at " << threads;
    }
  }
}

}  // namespace
}  // namespace bootleaf
