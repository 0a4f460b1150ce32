// Writing archives and reading them back, every method, with and without a key.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/filesys.h"
#include "tests/test_util.h"

namespace bootleaf {
namespace {

using test::Bytes;

struct Listed {
  std::string name;
  EntryHeader header;
};

std::vector<Listed> ListArchive(const std::string& path, std::string& method_id) {
  TParcel parcel;
  auto source = TFileStream::OpenRead(path);
  const ArchiveHeader h = parcel.ReadArchiveHeader(*source, method_id);
  std::vector<Listed> out;
  int32_t total = 0;
  Listed e;
  while (TParcel::ReadEntryHeader(*source, e.header) && total < h.TotalExpandedSize() &&
         TParcel::ReadEntryName(*source, e.header, e.name)) {
    out.push_back(e);
    total += e.header.expanded_size;
    source->Seek(e.header.stored_size, TSeekOrigin::Current);
  }
  EXPECT_EQ(total, h.TotalExpandedSize());
  return out;
}

class Writer : public ::testing::TestWithParam<uint8_t> {
 protected:
  void SetUp() override {
    files = {{"text.txt", test::ReadCorpus("text.txt")},
             {"random.bin", test::RandomBytes(20000, 9)},
             {"empty", Bytes{}},
             {"one", Bytes{42}}};
    for (const auto& [name, content] : files) test::WriteFileBytes(in.File(name), content);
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
  writer.CompressionMargin = 1;
  const std::string archive = out.File("a.dat");
  writer.CompressArchiveFile(archive, items, method);

  std::string id;
  const auto listed = ListArchive(archive, id);
  EXPECT_EQ(id, kMethodIds[method]);
  ASSERT_EQ(listed.size(), files.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const EntryHeader& h = listed[i].header;
    EXPECT_EQ(listed[i].name, items[i].stored_name);
    EXPECT_EQ(static_cast<uint32_t>(h.checksum), test::ByteSum(files[i].second));
    EXPECT_EQ(h.lock_flag, 0);
    // An empty file codes to nothing, which passes any margin.
    const bool coded = method != kMethodStored &&
                       (files[i].first == "text.txt" || files[i].first == "empty");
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
  struct stat st_in {}, st_out {};
  ASSERT_EQ(::stat(in.File("text.txt").c_str(), &st_in), 0);
  ASSERT_EQ(::stat(out.File("docs/text.txt").c_str(), &st_out), 0);
  EXPECT_LE(std::abs(static_cast<long>(st_in.st_mtime - st_out.st_mtime)), 2);  // DOS: 2 s steps
}

TEST_P(Writer, KeyLocksEveryEntry) {
  const uint8_t method = GetParam();
  TParcel writer;
  writer.Key = 0x1234567;
  writer.CompressionMargin = 1;
  const std::string archive = out.File("locked.dat");
  writer.CompressArchiveFile(archive, items, method);
  std::string id;
  for (const auto& e : ListArchive(archive, id)) {
    EXPECT_EQ(e.header.lock_flag, 2) << e.name;
    EXPECT_NE(e.header.method, kMethodStored) << e.name;  // the stored method cannot carry a key
  }

  TParcel reader;
  reader.SetTargetPath(out.Path());
  reader.MakeDirectories = true;
  EXPECT_THROW(reader.ExpandArchiveFile(archive), EInvalidKey);
  reader.Key = 0x1234568;
  EXPECT_THROW(reader.ExpandArchiveFile(archive), EInvalidKey);
  reader.Key = writer.Key;
  reader.ExpandArchiveFile(archive);
  EXPECT_EQ(test::ReadFileBytes(out.File("docs/text.txt")), files[0].second);
  EXPECT_EQ(test::ReadFileBytes(out.File("random.bin")), files[1].second);
}

INSTANTIATE_TEST_SUITE_P(Methods, Writer,
                         ::testing::Values(kMethodStored, kMethodRunLength, kMethodLZH,
                                           kMethodLZH5),
                         [](const auto& info) { return std::string(kMethodIds[info.param]); });

TEST(WriterFailure, LeavesNoArchiveBehind) {
  test::TTempDir dir;
  test::WriteFileBytes(dir.File("old.dat"), test::ToBytes("previous archive"));
  test::WriteFileBytes(dir.File("a"), test::ToBytes("aaaa"));
  TParcel writer;
  std::vector<TArchiveItem> items = {{dir.File("a"), "a"}, {dir.File("missing"), "missing"}};
  EXPECT_THROW(writer.CompressArchiveFile(dir.File("old.dat"), items, kMethodRunLength),
               EFOpenError);
  EXPECT_EQ(test::ReadFileBytes(dir.File("old.dat")), test::ToBytes("previous archive"));
  EXPECT_FALSE(test::FileExists(dir.File("old.dat.part")));

  items = {{dir.File("a"), "..\\a"}};
  EXPECT_THROW(writer.CompressArchiveFile(dir.File("new.dat"), items, kMethodRunLength),
               EUnsafeEntryName);
  EXPECT_FALSE(test::FileExists(dir.File("new.dat")));
}

}  // namespace
}  // namespace bootleaf
