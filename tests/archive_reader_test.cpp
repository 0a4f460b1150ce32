// Reading entries into memory with TArchiveReader, and writing entries from memory.
// Through the public API's one header, so that it is built here too.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>

#include "bootleaf/bootleaf.h"
#include "platform/filesys.h"
#include "tests/test_util.h"

namespace bootleaf {
namespace {

using test::Bytes;

constexpr uint32_t kFixed = (uint32_t{(22 << 9) | (4 << 5) | 12} << 16) | (13 << 11) | (5 << 5);

// An archive of three entries: text from memory, an empty one from memory and random bytes
// from a read-only file, every one with method unless it does not shrink.
struct TSample {
  Bytes text = test::ReadCorpus("text.txt");
  Bytes random = test::RandomBytes(3000, 5);
  Bytes empty;
  test::TTempDir dir;

  Bytes Archive(uint8_t method, int32_t key = 0) {
    const std::string file = dir.File("random.bin");
    test::WriteFileBytes(file, random);
    EXPECT_EQ(::chmod(file.c_str(), 0444), 0);
    TParcel writer;
    writer.Key = key;
    writer.CompressionMargin = 1;
    writer.FixedDosDateTime = kFixed;
    TArchiveChanges changes;
    changes.items = {TArchiveItem::FromBytes("docs\\text.txt", text),
                     TArchiveItem::FromBytes("empty", empty), TArchiveItem(file, "random.bin")};
    TMemoryStream out;
    writer.UpdateArchive(out, nullptr, changes, method);
    return out.Bytes();
  }
};

class ArchiveReader : public ::testing::TestWithParam<uint8_t> {};

TEST_P(ArchiveReader, ListsEveryEntryAndReadsItsBytes) {
  const uint8_t method = GetParam();
  TSample sample;
  TMemoryStream source(sample.Archive(method));
  TParcel parcel;
  TArchiveReader reader(parcel, source);
  EXPECT_EQ(reader.MethodId(), kMethodIds[method]);

  const struct {
    const char* name;
    const Bytes& bytes;
    uint16_t attributes;
  } expected[] = {
      {"docs\\text.txt", sample.text, kAttrArchive},
      {"empty", sample.empty, kAttrArchive},
      {"random.bin", sample.random, kAttrReadOnly | kAttrArchive},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    ASSERT_TRUE(reader.Next());
    const TEntryInfo& info = reader.Entry();
    EXPECT_EQ(info.name, e.name);
    EXPECT_EQ(parcel.CurrentEntryName(), e.name);
    EXPECT_EQ(info.expanded_size, static_cast<int32_t>(e.bytes.size()));
    EXPECT_EQ(info.dos_date_time, kFixed);
    EXPECT_EQ(info.attributes, e.attributes);
    EXPECT_FALSE(info.locked);
    EXPECT_EQ(info.checksum, static_cast<int32_t>(test::ByteSum(e.bytes)));
    // Random bytes do not shrink and are stored; text shrinks under every method.
    const bool stored = method == kMethodStored || e.bytes.size() != sample.text.size();
    if (!e.bytes.empty()) {
      EXPECT_EQ(info.method, stored ? uint8_t{kMethodStored} : method);
    }
    if (!stored) {
      EXPECT_LT(info.stored_size, info.expanded_size);
    }

    EXPECT_EQ(reader.ReadAll(), e.bytes);
    TMemoryStream again;  // a second read of the same entry starts over
    EXPECT_EQ(reader.ReadTo(again), static_cast<int64_t>(e.bytes.size()));
    EXPECT_EQ(again.Bytes(), e.bytes);
  }
  EXPECT_FALSE(reader.Next());
  EXPECT_EQ(parcel.CurrentEntryName(), "");
}

// Entries need not be read: Next passes over what was not.
TEST_P(ArchiveReader, EntriesLeftUnreadArePassedOver) {
  TSample sample;
  TMemoryStream source(sample.Archive(GetParam()));
  TParcel parcel;
  TArchiveReader reader(parcel, source);
  ASSERT_TRUE(reader.Next());
  ASSERT_TRUE(reader.Next());
  ASSERT_TRUE(reader.Next());
  EXPECT_EQ(reader.ReadAll(), sample.random);
  EXPECT_FALSE(reader.Next());
}

TEST_P(ArchiveReader, LockedEntriesNeedTheKey) {
  const uint8_t method = GetParam();
  TSample sample;
  const Bytes archive = sample.Archive(method, 4711);
  for (const int32_t key : {4711, 0, 4712}) {
    SCOPED_TRACE(key);
    TMemoryStream source(archive);
    TParcel parcel;
    parcel.Key = key;
    TArchiveReader reader(parcel, source);
    ASSERT_TRUE(reader.Next());
    EXPECT_TRUE(reader.Entry().locked);
    if (key == 4711)
      EXPECT_EQ(reader.ReadAll(), sample.text);
    else
      EXPECT_THROW(reader.ReadAll(), EInvalidKey);
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, ArchiveReader,
                         ::testing::Values(kMethodStored, kMethodRunLength, kMethodLZH,
                                           kMethodLZH5),
                         [](const auto& info) { return std::string(kMethodIds[info.param]); });

// The handler hears of every block of stored data read, up to 100; -1 stops that entry alone.
TEST(ArchiveReaderProgress, EveryBlockReadIsReportedAndAStopEndsTheEntry) {
  TSample sample;
  TMemoryStream source(sample.Archive(kMethodLZH5));
  TParcel parcel;
  std::vector<int32_t> seen;
  bool stop = false;
  parcel.OnShowProgress = [&](int32_t& percent) {
    seen.push_back(percent);
    if (stop) percent = -1;
  };
  TArchiveReader reader(parcel, source);
  ASSERT_TRUE(reader.Next());
  const int32_t stored = reader.Entry().stored_size;
  ASSERT_GT(stored, 2 * 8192);  // three blocks at least
  EXPECT_EQ(reader.ReadAll(), sample.text);
  EXPECT_EQ(seen.size(), static_cast<std::size_t>((stored + 8191) / 8192));
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), 100);

  seen.clear();
  stop = true;
  EXPECT_THROW(reader.ReadAll(), ECancelled);
  EXPECT_EQ(seen.size(), 1u);
  stop = false;
  ASSERT_TRUE(reader.Next());
  ASSERT_TRUE(reader.Next());
  EXPECT_EQ(reader.ReadAll(), sample.random);
}

TEST(ArchiveReaderDamage, CutAndFalseArchivesRaise) {
  const Bytes two = test::TArchiveBuilder()
                        .Stored("a", test::ToBytes("first"))
                        .Stored("b", test::ToBytes("second"))
                        .Build();
  {  // cut inside the second entry's data: the first reads, then the cut is reported
    TMemoryStream source(Bytes(two.begin(), two.end() - 3));
    TParcel parcel;
    TArchiveReader reader(parcel, source);
    ASSERT_TRUE(reader.Next());
    EXPECT_EQ(reader.ReadAll(), test::ToBytes("first"));
    ASSERT_TRUE(reader.Next());
    EXPECT_THROW(reader.ReadAll(), EDamagedData);
    EXPECT_THROW(reader.Next(), EArchiveCutShort);
  }
  {  // a stored entry whose data do not match its sum
    Bytes bad = two;
    bad.back() ^= 1;
    TMemoryStream source(bad);
    TParcel parcel;
    TArchiveReader reader(parcel, source);
    ASSERT_TRUE(reader.Next());
    ASSERT_TRUE(reader.Next());
    EXPECT_THROW(reader.ReadAll(), EBadChecksum);
  }
  {  // a locked stored entry: its sum holds the key
    test::TArchiveBuilder builder;
    builder.Stored("k", test::ToBytes("keyed"));
    builder.entries[0].lock_flag = 1;
    builder.entries[0].checksum = KeyedChecksum(builder.entries[0].checksum, 99);
    const Bytes locked = builder.Build();
    for (const int32_t key : {99, 98}) {
      TMemoryStream source(locked);
      TParcel parcel;
      parcel.Key = key;
      TArchiveReader reader(parcel, source);
      ASSERT_TRUE(reader.Next());
      if (key == 99)
        EXPECT_EQ(reader.ReadAll(), test::ToBytes("keyed"));
      else
        EXPECT_THROW(reader.ReadAll(), EInvalidKey);
    }
  }
  {
    TMemoryStream source(test::ToBytes("not an archive, but long enough for a header"));
    TParcel parcel;
    EXPECT_THROW(TArchiveReader(parcel, source), EInvalidHeader);
  }
}

// Bytes from memory without FixedDosDateTime are dated when they are written; an item from
// memory replaces a member as a file would.
TEST(MemoryItems, AreDatedWhenWrittenAndReplaceMembers) {
  const Bytes old_bytes = test::ToBytes("old content of b");
  const Bytes new_bytes = test::ToBytes("new content of b, from memory");
  TParcel writer;
  TMemoryStream first;
  TArchiveChanges changes;
  changes.items = {TArchiveItem::FromBytes("a", test::ToBytes("a")),
                   TArchiveItem::FromBytes("b", old_bytes)};
  const uint32_t before = DosDateTimeFromUnix(static_cast<int64_t>(std::time(nullptr)));
  writer.UpdateArchive(first, nullptr, changes, kMethodLZH);
  const uint32_t after = DosDateTimeFromUnix(static_cast<int64_t>(std::time(nullptr)));

  TArchiveChanges update;
  update.items = {TArchiveItem::FromBytes("B", new_bytes)};
  TMemoryStream second;
  first.SetPosition(0);
  writer.UpdateArchive(second, &first, update, kMethodLZH);

  second.SetPosition(0);
  TParcel parcel;
  TArchiveReader reader(parcel, second);
  ASSERT_TRUE(reader.Next());
  EXPECT_GE(reader.Entry().dos_date_time, before);
  EXPECT_LE(reader.Entry().dos_date_time, after);
  ASSERT_TRUE(reader.Next());
  EXPECT_EQ(reader.Entry().name, "B");
  EXPECT_EQ(reader.ReadAll(), new_bytes);
  EXPECT_FALSE(reader.Next());
}

}  // namespace
}  // namespace bootleaf
