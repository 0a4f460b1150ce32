// LHA archives: real ones of about twenty archivers (tests/data/lha, each member checked by its
// own size and CRC-16), hand-made damaged headers, names in each code page, escapes, stubs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "archive/exceptions.h"
#include "archive/lha/larc_coders.h"
#include "archive/lha/lha_archive.h"
#include "archive/lha/lha_crc16.h"
#include "archive/lha/lha_names.h"
#include "platform/byte_order.h"
#include "platform/filesys.h"
#include "tests/terminal_run.h"
#include "tests/test_util.h"

namespace bootleaf {
namespace {

using test::Bytes;
const std::string kSuite = std::string(BOOTLEAF_TEST_DATA_DIR) + "/lha";

// Archives of the suite that hold a method the engine refuses by name, and that name.
const std::map<std::string, std::string> kRefused = {
    {"lhark04d/lh7.lzh", "-lh7- (LHARK)"}, {"lhark04d/lh7_long.lzh", "-lh7- (LHARK)"},
    {"unlha32/lh2.lzh", "-lh2-"},          {"unlha32/lh3.lzh", "-lh3-"},
    {"pmarc124/pm1.pma", "-pm1-"},         {"pmarc124/pm1_long.pma", "-pm1-"},
    {"pmarc124/mtcd.pma", "-pm1-"},        {"generated/pm1/pm1.pma", "-pm1-"},
    {"pmarc2/pm2.pma", "-pm2-"},           {"pmarc2/long.pma", "-pm2-"},
    {"pmarc2/comment.pma", "-pm2-"},       {"pmarc2/sfx.com", "-pm2-"},
};

std::vector<std::string> SuiteArchives() {
  std::vector<std::string> found;
  for (const auto& e : std::filesystem::recursive_directory_iterator(kSuite))
    if (e.is_regular_file() && e.path().extension() != ".md")
      found.push_back(std::filesystem::relative(e.path(), kSuite).string());
  std::sort(found.begin(), found.end());
  return found;
}

struct TRun {
  int status = -1;
  std::string out;
};

// Runs parcel with args (shell words) in cwd, or in the test's own directory when it is empty.
TRun Parcel(const std::string& args, const std::string& cwd = "") {
  const std::string command = (cwd.empty() ? "" : "cd '" + cwd + "' && ") +
                              std::string(BOOTLEAF_BINARY_DIR) + "/parcel " + args + " 2>&1";
  TRun run;
  run.status = test::RunShell(command, run.out);
  return run;
}

// What every member of an archive came to, in memory.
struct TWalked {
  int members = 0, exact = 0, directories = 0;
  std::vector<std::string> refused;  // method names
  std::vector<TLhaHeader> headers;
  std::vector<TLhaName> names;
};

TWalked WalkArchive(TStream& source) {
  TWalked w;
  const std::optional<int64_t> start = FindLhaStart(source);
  if (!start) throw ELhaBadHeader(TLhaHeaderFault::BadMethod);
  TLhaReader reader(source, *start);
  TLhaHeader h;
  TParcel parcel;
  while (reader.Next(h)) {
    ++w.members;
    w.headers.push_back(h);
    w.names.push_back(DecodeLhaName(h));
    if (LhaMethodKind(h) == TLhaMethodKind::Directory) {
      ++w.directories;
      continue;
    }
    TSumSink sink;
    try {
      ExpandLhaMember(parcel, source, h, sink);
      ++w.exact;
    } catch (const ELhaUnsupportedMethod&) {
      w.refused.push_back(LhaMethodName(h));
    }
  }
  return w;
}

TWalked WalkBytes(const Bytes& bytes) {
  TBorrowedStream source(bytes.data(), bytes.size());
  return WalkArchive(source);
}

// Every member of the suite decodes to its exact size and CRC-16, or is refused by its
// method's name; the counts per level and method are printed for the record.
TEST(LhaSuite, EveryMemberExactOrRefusedByName) {
  std::map<std::string, std::pair<int, int>> per_method;  // "level method" -> exact, refused
  for (const std::string& archive : SuiteArchives()) {
    SCOPED_TRACE(archive);
    if (archive == "regression/truncated.lzh" || archive == "morphos_lha_2717/h2_huge.lzh")
      continue;  // below
    auto source = TFileStream::OpenRead(kSuite + "/" + archive);
    const TWalked w = WalkArchive(*source);
    EXPECT_GT(w.members, 0);
    const auto refused = kRefused.find(archive);
    if (refused == kRefused.end()) {
      EXPECT_TRUE(w.refused.empty()) << w.refused.front();
    } else {
      ASSERT_FALSE(w.refused.empty());
      EXPECT_EQ(w.refused.front(), refused->second);
    }
    for (std::size_t i = 0; i < w.headers.size(); ++i) {
      const std::string key =
          "level " + std::to_string(w.headers[i].level) + " " + LhaMethodName(w.headers[i]);
      (LhaMethodKind(w.headers[i]) == TLhaMethodKind::Unsupported ? per_method[key].second
                                                                  : per_method[key].first)++;
    }
  }
  for (const auto& [key, counts] : per_method)
    std::printf("  %-22s %3d exact, %d refused\n", key.c_str(), counts.first, counts.second);
}

TEST(LhaSuite, TestCommandExitsZeroOnEveryDecodableArchive) {
  int tested = 0;
  for (const std::string& archive : SuiteArchives()) {
    if (kRefused.count(archive) || archive == "regression/truncated.lzh" ||
        archive == "morphos_lha_2717/h2_huge.lzh")
      continue;
    const TRun run = Parcel("t '" + kSuite + "/" + archive + "'");
    EXPECT_EQ(run.status, 0) << archive << "\n" << run.out;
    EXPECT_NE(run.out.find("all OK"), std::string::npos) << archive;
    ++tested;
  }
  EXPECT_GT(tested, 170);
}

// Each archive of a method the engine cannot decode (all its members are of that method) is
// refused by the method's name, by t and by x, and x writes nothing.
TEST(LhaSuite, RefusalsAndDamageExitOne) {
  for (const auto& [archive, method] : kRefused) {
    SCOPED_TRACE(archive);
    const std::string refusal = "method " + method + " is not supported";
    const TRun run = Parcel("t '" + kSuite + "/" + archive + "'");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find(refusal), std::string::npos) << run.out;
    test::TTempDir dir;
    const TRun x = Parcel("x '" + kSuite + "/" + archive + "'", dir.Path());
    EXPECT_EQ(x.status, 1);
    EXPECT_NE(x.out.find(refusal), std::string::npos) << x.out;
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path())) << x.out;
  }
  const TRun cut = Parcel("t '" + kSuite + "/regression/truncated.lzh'");
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.out.find("the archive ends inside the member's data"), std::string::npos);
}

// A 4.4 GiB member of zeros (0x42 sizes) is listed with its 64-bit size, tested and printed
// whole. The suite's loops leave it to this one test: it decodes for a second or two.
TEST(LhaSuite, HugeMemberIsListedTestedAndPrinted) {
  const std::string huge = kSuite + "/morphos_lha_2717/h2_huge.lzh";
  const TRun list = Parcel("l '" + huge + "'");
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("4718592000"), std::string::npos) << list.out;
  const TRun test = Parcel("t '" + huge + "'");
  EXPECT_EQ(test.status, 0) << test.out;
  EXPECT_NE(test.out.find("all OK"), std::string::npos) << test.out;
  // p writes every byte: counted through a pipe, parcel's status kept aside.
  test::TTempDir dir;
  std::string count;
  ASSERT_EQ(test::RunShell("(" + std::string(BOOTLEAF_BINARY_DIR) + "/parcel p '" + huge +
                               "'; echo $? >'" + dir.File("status") + "') | wc -c",
                           count),
            0);
  EXPECT_EQ(std::stoll(count), 4718592000LL);
  EXPECT_EQ(test::ReadFileBytes(dir.File("status")), (Bytes{'0', '\n'}));
}

// --- hand-made headers ---------------------------------------------------------------------------

struct TExtended {
  uint8_t type;
  Bytes data;
};

void Put16(Bytes& b, uint16_t v) { b.push_back(v & 0xFF), b.push_back(v >> 8); }
void Put32(Bytes& b, uint32_t v) { Put16(b, v & 0xFFFF), Put16(b, v >> 16); }

// A level-2 member (header with a correct 0x00 CRC, then data stored as -lh0-).
Bytes Level2(const std::vector<TExtended>& extended, const Bytes& data, uint8_t os = 'U',
             const std::string& method = "-lh0-") {
  Bytes h;
  Put16(h, 0);  // the length, below
  h.insert(h.end(), method.begin(), method.end());
  Put32(h, static_cast<uint32_t>(data.size()));
  Put32(h, static_cast<uint32_t>(data.size()));
  Put32(h, 1700000000);
  h.push_back(0x20);
  h.push_back(2);
  Put16(h, UpdateCrc16(0, data.data(), data.size()));
  h.push_back(os);
  std::vector<TExtended> all = {{0x00, {0, 0}}};
  all.insert(all.end(), extended.begin(), extended.end());
  Put16(h, static_cast<uint16_t>(all[0].data.size() + 3));
  std::size_t crc_at = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    h.push_back(all[i].type);
    if (all[i].type == 0x00 && crc_at == 0) crc_at = h.size();
    h.insert(h.end(), all[i].data.begin(), all[i].data.end());
    Put16(h, i + 1 < all.size() ? static_cast<uint16_t>(all[i + 1].data.size() + 3) : 0);
  }
  StoreLE16(&h[0], static_cast<uint16_t>(h.size()));
  StoreLE16(&h[crc_at], UpdateCrc16(0, h.data(), h.size()));
  h.insert(h.end(), data.begin(), data.end());
  return h;
}

// A level-0 member, stored; extra goes behind the CRC.
Bytes Level0(const std::string& name, const Bytes& data, const Bytes& extra = {}) {
  Bytes h = {0, 0};
  const std::string method = "-lh0-";
  h.insert(h.end(), method.begin(), method.end());
  Put32(h, static_cast<uint32_t>(data.size()));
  Put32(h, static_cast<uint32_t>(data.size()));
  Put32(h, 0x5A215800);  // 2025-01-01 11:00
  h.push_back(0x20);
  h.push_back(0);
  h.push_back(static_cast<uint8_t>(name.size()));
  h.insert(h.end(), name.begin(), name.end());
  Put16(h, UpdateCrc16(0, data.data(), data.size()));
  h.insert(h.end(), extra.begin(), extra.end());
  h[0] = static_cast<uint8_t>(h.size() - 2);
  uint8_t sum = 0;
  for (std::size_t i = 2; i < h.size(); ++i) sum = static_cast<uint8_t>(sum + h[i]);
  h[1] = sum;
  h.insert(h.end(), data.begin(), data.end());
  return h;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes Archive(std::initializer_list<Bytes> members) {
  Bytes a;
  for (const Bytes& m : members) a.insert(a.end(), m.begin(), m.end());
  a.push_back(0);
  return a;
}

TLhaHeaderFault FaultOf(const Bytes& archive) {
  try {
    (void)WalkBytes(archive);
  } catch (const ELhaBadHeader& e) {
    return e.Fault();
  }
  ADD_FAILURE() << "no fault";
  return TLhaHeaderFault::CutShort;
}

// The CRC eight bytes at a time equals the bit-at-a-time one, over every length of the
// eight-byte step and its tail, and carried on from any split.
TEST(LhaCrc16, EqualsTheBitwiseCrcForEveryLengthAndSplit) {
  Bytes data(41);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 151 + 7);
  const auto bitwise = [](const uint8_t* p, std::size_t n) {
    unsigned crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
      crc ^= p[i];
      for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    return static_cast<uint16_t>(crc);
  };
  EXPECT_EQ(UpdateCrc16(0, Text("123456789").data(), 9), 0xBB3D);  // CRC-16/ARC's check value
  for (std::size_t n = 0; n <= data.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(UpdateCrc16(0, data.data(), n), bitwise(data.data(), n));
    const std::size_t split = n / 3;
    EXPECT_EQ(UpdateCrc16(UpdateCrc16(0, data.data(), split), data.data() + split, n - split),
              bitwise(data.data(), n));
  }
}

TEST(LhaHeader, BuiltMembersReadBack) {
  const TWalked w = WalkBytes(
      Archive({Level0("A.TXT", Text("hello")), Level2({{0x01, Text("b.txt")}}, Text("world"))}));
  ASSERT_EQ(w.members, 2);
  EXPECT_EQ(w.exact, 2);
  EXPECT_EQ(w.names[0].Joined(), "a.txt");  // all capitals from DOS: lower case
  EXPECT_EQ(w.names[1].Joined(), "b.txt");
  EXPECT_EQ(*w.headers[1].unix_time, 1700000000);
}

// Each check of the header, by a hand-made or a mended member.
TEST(LhaHeader, EveryDamageIsAFaultNotTheEnd) {
  const Bytes good0 = Level0("A.TXT", Text("hello"));
  const Bytes good2 = Level2({{0x01, Text("b.txt")}}, Text("world"));
  struct TCase {
    const char* what;
    Bytes archive;
    TLhaHeaderFault fault;
  };
  std::vector<TCase> cases;
  {
    Bytes a = good0;
    a[22] ^= 1;  // a name byte: the sum no longer matches
    cases.push_back({"level-0 sum", Archive({a}), TLhaHeaderFault::BadSum});
  }
  {
    Bytes a = good2;
    a[33] ^= 1;  // inside the 0x01 name: the header CRC no longer matches
    cases.push_back({"level-2 CRC", Archive({a}), TLhaHeaderFault::BadCrc});
  }
  cases.push_back(
      {"cut inside a header", Bytes(good2.begin(), good2.begin() + 24), TLhaHeaderFault::CutShort});
  {
    // Behind a good member, where too little to look like a header is still a cut one.
    Bytes a = good2;
    a.insert(a.end(), good0.begin(), good0.begin() + 10);
    cases.push_back({"cut inside the base", a, TLhaHeaderFault::CutShort});
  }
  {
    Bytes a = good2;
    a[2 + 4] = 'x';  // "-lh0x"
    cases.push_back({"method", Archive({a}), TLhaHeaderFault::BadMethod});
  }
  {
    Bytes a = good2;
    a[20] = 4;
    cases.push_back({"level", Archive({good2, a}), TLhaHeaderFault::BadLevel});
  }
  cases.push_back({"extended overrun",
                   [] {
                     // The 0x01 header claims more bytes than the header holds; the CRC is
                     // right for what is there, so only the walk can tell.
                     Bytes a = Level2({{0x01, Text("b.txt")}}, Text("world"));
                     StoreLE16(&a[29], 200);  // the next size behind the 0x00 header
                     a[27] = a[28] = 0;
                     StoreLE16(&a[27], UpdateCrc16(0, a.data(), LoadLE16(&a[0])));
                     return Archive({a});
                   }(),
                   TLhaHeaderFault::ExtendedOverrun});
  cases.push_back({"odd UTF-16", Archive({Level2({{0x44, {'a', 0, 'b'}}}, Text("x"))}),
                   TLhaHeaderFault::OddUtf16});
  {
    Bytes sizes;
    Put32(sizes, 5), Put32(sizes, 0), Put32(sizes, 0), Put32(sizes, 0x80000000);  // 2^63
    cases.push_back({"absurd 64-bit size", Archive({Level2({{0x42, sizes}}, Text("hello"))}),
                     TLhaHeaderFault::AbsurdSize});
    cases.push_back({"64-bit sizes of 12 bytes",
                     Archive({Level2({{0x42, Bytes(12, 0)}}, Text("hello"))}),
                     TLhaHeaderFault::AbsurdSize});
  }
  cases.push_back({"short 0x54", Archive({Level2({{0x54, {1, 2}}}, Text("x"))}),
                   TLhaHeaderFault::BadExtendedField});
  {
    // Level 3 with a header length of 20: it would underflow the base header (CVE-2016-2347).
    Bytes a(32, 0);
    StoreLE16(&a[0], 4);
    std::memcpy(&a[2], "-lh0-", 5);
    a[20] = 3;
    StoreLE32(&a[24], 20);
    cases.push_back({"level-3 underflow", Archive({a}), TLhaHeaderFault::Level3Size});
    StoreLE32(&a[24], 70000);
    cases.push_back({"level-3 too large", Archive({a}), TLhaHeaderFault::Level3Size});
    StoreLE32(&a[24], 32);
    StoreLE16(&a[0], 2);
    cases.push_back({"level-3 word size", Archive({a}), TLhaHeaderFault::BadWordSize});
  }
  {
    // Level 1 whose extended headers claim more than the skip size (CVE-2017-5601).
    Bytes level1 = test::ReadFileBytes(kSuite + "/lha_unix114i/h1_lh0.lzh");
    ASSERT_EQ(level1[20], 1);
    StoreLE32(&level1[7], 4);  // skip size 4: less than the extended headers
    uint8_t sum = 0;
    for (std::size_t i = 2; i < 2u + level1[0]; ++i) sum = static_cast<uint8_t>(sum + level1[i]);
    level1[1] = sum;
    cases.push_back(
        {"level-1 extended beyond the skip size", level1, TLhaHeaderFault::ExtendedTooLarge});
  }
  {
    // A good member, then a damaged one: not taken for the end of the archive.
    Bytes bad = good0;
    bad[1] ^= 0x55;
    Bytes a = good2;
    a.insert(a.end(), bad.begin(), bad.end());
    a.push_back(0);
    cases.push_back({"damage after a good member", a, TLhaHeaderFault::BadSum});
  }
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(FaultOf(c.archive), c.fault);
  }
}

TEST(LhaHeader, DataDamageIsCaughtForEachMethod) {
  for (const char* archive :
       {"lha213/lh0.lzh", "lharc113/lh1.lzh", "lha_amiga_122/lh4.lzh", "lha213/lh5.lzh",
        "explzh_723/h1_lh6.lzh", "explzh_723/h2_lh7.lzh", "unlha32/lhx_long.lzh", "larc333/lz5.lzs",
        "lharc_atari_313a/h2_lz5.lzh", "generated/lzs/lzs.lzs", "pmarc124/pm0.pma"}) {
    SCOPED_TRACE(archive);
    const Bytes good = test::ReadFileBytes(kSuite + "/" + archive);
    TBorrowedStream probe(good.data(), good.size());
    TLhaReader reader(probe, *FindLhaStart(probe));
    TLhaHeader h;
    ASSERT_TRUE(reader.Next(h));
    const std::size_t data = static_cast<std::size_t>(h.DataStart());
    Bytes flipped = good;
    flipped[data + h.packed_size / 2] ^= 0x10;
    EXPECT_ANY_THROW((void)WalkBytes(flipped));
    // Cut inside the data: damage before any decoding.
    const Bytes cut(good.begin(), good.begin() + static_cast<long>(data + h.packed_size / 2));
    EXPECT_THROW((void)WalkBytes(cut), ELhaDataCutShort);
  }
}

// A 0x42 size far beyond what the data make (12 GiB claimed for a real member's data): the
// decoder runs out of data, and the member is damage at once, with nothing extracted; -lh1-,
// whose coder counts in 32 bits, is refused for its size by name.
TEST(LhaHeader, SizeBeyondWhatTheDataMakeIsRefused) {
  const struct {
    const char* archive;
    std::string method;
    std::string error;
  } cases[] = {
      {"lha213/lh5.lzh", "-lh5-", "Stored data ended before the entry was complete"},
      {"explzh_723/h2_lh7.lzh", "-lh7-", "Stored data ended before the entry was complete"},
      {"unlha32/h2_lhx.lzh", "-lhx-", "Stored data ended before the entry was complete"},
      {"larc333/lz5.lzs", "-lz5-", "Stored data ended before the entry was complete"},
      {"generated/lzs/lzs.lzs", "-lzs-", "Stored data ended before the entry was complete"},
      {"lharc113/lh1.lzh", "-lh1-", "-lh1- members of 2 GiB or more can only be listed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive);
    const Bytes real = test::ReadFileBytes(kSuite + "/" + c.archive);
    TBorrowedStream probe(real.data(), real.size());
    TLhaReader reader(probe, *FindLhaStart(probe));
    TLhaHeader h;
    ASSERT_TRUE(reader.Next(h));
    ASSERT_EQ(h.method, c.method);
    const auto start = real.begin() + h.DataStart();
    const Bytes data(start, start + static_cast<long>(h.packed_size));
    Bytes sizes;
    Put32(sizes, static_cast<uint32_t>(data.size())), Put32(sizes, 0);
    Put32(sizes, 0), Put32(sizes, 3);
    const Bytes archive =
        Archive({Level2({{0x01, Text("big")}, {0x42, sizes}}, data, 'U', c.method)});
    test::TTempDir dir;
    test::WriteFileBytes(dir.File("a.lzh"), archive);
    const TRun t = Parcel("t '" + dir.File("a.lzh") + "'");
    EXPECT_EQ(t.status, 1);
    EXPECT_NE(t.out.find("member 'big': " + c.error), std::string::npos) << t.out;
    const TRun x = Parcel("x -d '" + dir.File("out") + "' '" + dir.File("a.lzh") + "'");
    EXPECT_EQ(x.status, 1) << x.out;
    EXPECT_FALSE(test::FileExists(dir.File("out/big")));
  }
}

TEST(LhaHeader, QuirksOfRealArchivesAreRead) {
  // OS-9/68k's level-2 length 2 bytes short, Amiga LhA's nameless -lh0- directories, MorphOS
  // comments behind a NUL, LHARK's own -lh7-: all in the suite, read as their archivers meant.
  for (const char* archive : {"lha_osk_201/h2_lh5.lzh", "lha_amiga_122/lh0_dirs_bug.lzh",
                              "morphos_lha_2717/h1_metadata.lzh"}) {
    auto source = TFileStream::OpenRead(kSuite + "/" + archive);
    const TWalked w = WalkArchive(*source);
    EXPECT_TRUE(w.refused.empty()) << archive;
    EXPECT_EQ(w.exact + w.directories, w.members) << archive;
  }
  // Amiga LhA 1.22's empty directory: -lh0-, no data, no file name behind its directory field.
  auto amiga = TFileStream::OpenRead(kSuite + "/lha_amiga_122/lh0_dirs_bug.lzh");
  const TWalked dirs = WalkArchive(*amiga);
  ASSERT_EQ(dirs.members, 5);
  EXPECT_EQ(dirs.names[2].Joined(), "MainDir/02_EmptyDir");
  EXPECT_TRUE(dirs.names[2].ends_with_separator);
  EXPECT_FALSE(dirs.names[1].ends_with_separator);
  auto lhark = TFileStream::OpenRead(kSuite + "/lhark04d/lh7.lzh");
  EXPECT_EQ(WalkArchive(*lhark).refused.front(), "-lh7- (LHARK)");
}

// --- LArc's coders on hand-made streams
// -----------------------------------------------------------

// A code of either LArc method: a literal byte, or a reference of length bytes from a ring
// position.
struct TLzssCode {
  int literal = -1;
  int position = 0, length = 0;
};
TLzssCode Lit(char c) { return {static_cast<uint8_t>(c), 0, 0}; }
TLzssCode Ref(int position, int length) { return {-1, position, length}; }

// -lz5-: a flag byte (lowest bit first, set for a literal) before every eight codes.
Bytes Lz5Stream(const std::vector<TLzssCode>& codes) {
  Bytes out;
  std::size_t flag_at = 0;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i % 8 == 0) {
      flag_at = out.size();
      out.push_back(0);
    }
    const TLzssCode& c = codes[i];
    if (c.literal >= 0) {
      out[flag_at] |= static_cast<uint8_t>(1u << (i % 8));
      out.push_back(static_cast<uint8_t>(c.literal));
    } else {
      out.push_back(static_cast<uint8_t>(c.position & 0xFF));
      out.push_back(static_cast<uint8_t>(((c.position >> 4) & 0xF0) | (c.length - 3)));
    }
  }
  return out;
}

// -lzs-: one bit stream, highest bit first, padded with zero bits to a whole byte.
Bytes LzsStream(const std::vector<TLzssCode>& codes) {
  Bytes out;
  int used = 8;
  const auto put = [&](unsigned value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      if (used == 8) out.push_back(0), used = 0;
      out.back() |= static_cast<uint8_t>(((value >> i) & 1u) << (7 - used++));
    }
  };
  for (const TLzssCode& c : codes) {
    if (c.literal >= 0) {
      put(1, 1), put(static_cast<unsigned>(c.literal), 8);
    } else {
      put(0, 1), put(static_cast<unsigned>(c.position), 11),
          put(static_cast<unsigned>(c.length - 2), 4);
    }
  }
  return out;
}

using TExpand = void (*)(TFrame&, int64_t);

// Expands stored into expected_size bytes with the end of the stored data checked, as for a
// member.
// progress, when given, is called on every refill.
Bytes RunCoder(TExpand expand, const Bytes& stored, int32_t expected_size,
               const TShowProgressEvent* progress = nullptr) {
  TBorrowedStream source(stored.data(), stored.size());
  TMemoryStream dest;
  TFrame::Setup setup;
  setup.source_size = static_cast<int32_t>(stored.size());
  setup.output_allowance = INT32_MAX;
  setup.limit_past_end = true;
  setup.progress = progress;
  TFrame frame(dest, source, setup);
  expand(frame, expected_size);
  frame.Finish();
  return dest.Bytes();
}

// The encoders start writing 18 (-lz5-) and 17 (-lzs-) bytes before the end of the ring, so the
// first byte made sits there; references copy byte by byte, so one may overlap what it makes.
TEST(LarcCoders, ReferencesAreRingPositionsAndMayOverlap) {
  struct TCase {
    const char* name;
    TExpand expand;
    Bytes stored;
    std::string expected;
  };
  const std::vector<TCase> cases = {
      {"lz5 overlap", ExpandLZ5, Lz5Stream({Lit('a'), Lit('b'), Ref(4078, 7)}), "ababababa"},
      {"lzs overlap", ExpandLZS, LzsStream({Lit('a'), Lit('b'), Ref(2031, 7)}), "ababababa"},
      // The ring wraps: position 4095 then 0, which has been written by then.
      {"lz5 wrap", ExpandLZ5,
       Lz5Stream({Lit('x'), Lit('y'), Ref(4078, 16), Ref(4078, 18), Ref(0, 4)}),
       "xyxyxyxyxyxyxyxyxy"
       "xyxyxyxyxyxyxyxyxy"
       "xyxy"},
      // -lz5-'s ring starts with runs of 13 of each byte value, then spaces before its last 18
      // bytes; -lzs-'s starts as spaces.
      {"lz5 initial runs", ExpandLZ5, Lz5Stream({Ref(13 * 'A', 13), Ref(4000, 3)}),
       "AAAAAAAAAAAAA   "},
      {"lzs initial spaces", ExpandLZS, LzsStream({Lit('<'), Ref(0, 5), Lit('>')}), "<     >"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes out = RunCoder(c.expand, c.stored, static_cast<int32_t>(c.expected.size()));
    EXPECT_EQ(std::string(out.begin(), out.end()), c.expected);
  }
}

// References to every stretch of the ring, the first before any byte is made: what lhasa made
// of the same streams in level-0 members (size and CRC-16), so both rings start as the
// encoders' do.
TEST(LarcCoders, RingSweepsMatchLhasa) {
  std::vector<TLzssCode> lz5, lzs;
  for (int p = 0; p < 4096; p += 18) lz5.push_back(Ref(p, 18));
  for (int p = 0; p < 2048; p += 17) lzs.push_back(Ref(p, 17));
  struct TCase {
    TExpand expand;
    Bytes stored;
    int32_t size;
    uint16_t crc;
  };
  for (const TCase& c : {TCase{ExpandLZ5, Lz5Stream(lz5), 4104, 0xAF73},
                         TCase{ExpandLZS, LzsStream(lzs), 2057, 0xEE85}}) {
    const Bytes out = RunCoder(c.expand, c.stored, c.size);
    ASSERT_EQ(out.size(), static_cast<std::size_t>(c.size));
    EXPECT_EQ(UpdateCrc16(0, out.data(), out.size()), c.crc);
  }
}

// A stop asked at the first refill ends either coder there: nothing more is read or made, and
// the missing data are no damage.
TEST(LarcCoders, StopRequestEndsTheMemberAtOnce) {
  std::vector<TLzssCode> codes(3000, Lit('z'));
  for (const auto& [expand, stored] : {std::pair<TExpand, Bytes>{ExpandLZ5, Lz5Stream(codes)},
                                       std::pair<TExpand, Bytes>{ExpandLZS, LzsStream(codes)}}) {
    int calls = 0;
    const TShowProgressEvent stop = [&](int32_t& p) {
      ++calls;
      p = -1;
    };
    EXPECT_TRUE(RunCoder(expand, stored, 3000, &stop).empty());
    EXPECT_EQ(calls, 1);
  }
}

// Stored data that end before the size is made, or hold codes the size does not need, are
// damage; -lzs- may leave up to 7 bits of padding in its last byte.
TEST(LarcCoders, EndOfStoredDataIsChecked) {
  const std::vector<TLzssCode> codes = {Lit('h'), Lit('i'), Ref(4078, 6), Lit('!')};
  const Bytes lz5 = Lz5Stream(codes);
  const Bytes lzs = LzsStream({Lit('h'), Lit('i'), Ref(2031, 6), Lit('!')});
  ASSERT_EQ(lzs.size(), 6u);  // 9 + 9 + 16 + 9 bits: 5 bits of padding
  Bytes lz5_more = lz5, lzs_more = lzs;
  lz5_more.push_back(0x01);
  lzs_more.push_back(0x80);
  struct TCase {
    const char* name;
    TExpand expand;
    Bytes stored;
    int32_t size;
    int fault;  // 0 none, 1 EStoredDataEnded, 2 EEntrySizeMismatch
  };
  const std::vector<TCase> cases = {
      {"lz5 exact", ExpandLZ5, lz5, 9, 0},
      {"lzs exact", ExpandLZS, lzs, 9, 0},
      {"lz5 size beyond the data", ExpandLZ5, lz5, 10, 1},
      {"lzs size beyond the data", ExpandLZS, lzs, 10, 1},
      {"lz5 a byte left over", ExpandLZ5, lz5_more, 9, 2},
      {"lzs a byte left over", ExpandLZS, lzs_more, 9, 2},
      {"lz5 cut inside a reference", ExpandLZ5, Bytes(lz5.begin(), lz5.begin() + 4), 9, 1},
      {"lzs cut inside a reference", ExpandLZS, Bytes(lzs.begin(), lzs.begin() + 3), 9, 1},
      {"lz5 nothing from nothing", ExpandLZ5, {}, 0, 0},
      {"lz5 data for an empty member", ExpandLZ5, lz5, 0, 2},
      {"lzs data for an empty member", ExpandLZS, lzs, 0, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    int fault = 0;
    Bytes out;
    try {
      out = RunCoder(c.expand, c.stored, c.size);
    } catch (const EStoredDataEnded&) {
      fault = 1;
    } catch (const EEntrySizeMismatch&) {
      fault = 2;
    }
    EXPECT_EQ(fault, c.fault);
    if (fault == 0) {
      EXPECT_EQ(std::string(out.begin(), out.end()), std::string("hihihihi!", c.size));
    }
  }
}

// --- names ---------------------------------------------------------------------------------------

TEST(LhaNames, EachCodePageToUtf8) {
  struct TCase {
    const char* what;
    Bytes member;
    const char* utf8;
  };
  Bytes codepage1252, codepage932;
  Put32(codepage1252, 1252);
  Put32(codepage932, 932);
  const TCase cases[] = {
      // 表 is 0x95 0x5C: its trail byte is "\", which must not split the name.
      {"Shift_JIS by the bytes, level 0", Level0("\x95\x5C\\a.txt", Text("x")), "表/a.txt"},
      {"UTF-16 header", Level2({{0x44, {0xE5, 0x65, 0x2C, 0x67, '.', 0}}}, Text("x")), "日本."},
      {"code page 1252", Level2({{0x46, codepage1252}, {0x01, {0xE9, '.', 't'}}}, Text("x"), 'M'),
       "é.t"},
      {"code page 932", Level2({{0x46, codepage932}, {0x01, {0x82, 0xA0}}}, Text("x"), 'U'), "あ"},
      {"Amiga Latin-1", Level2({{0x01, {0xE4, 'b'}}}, Text("x"), 'A'), "äb"},
      {"DOS CP437", Level0("\x84.TXT", Text("x")), "ä.txt"},
      {"0xFF directories",
       Level2({{0x02, Text("d1\xFF"
                           "d2\xFF")},
               {0x01, Text("f")}},
              Text("x")),
       "d1/d2/f"},
      {"no final 0xFF",
       Level2({{0x02, Text("d1\xFF"
                           "d2")},
               {0x01, Text("f")}},
              Text("x")),
       "d1/d2/f"},
      {"mixed case kept", Level0("ReadMe.TXT", Text("x")), "ReadMe.TXT"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const TWalked w = WalkBytes(Archive({c.member}));
    ASSERT_EQ(w.names.size(), 1u);
    EXPECT_EQ(w.names[0].Joined(), c.utf8);
  }
}

TEST(LhaNames, DotDotInEveryFormLeavesTheTarget) {
  const Bytes cases[] = {
      Level0("..\\EVIL.TXT", Text("x")),
      Level2({{0x02, Text("..\xFF")}, {0x01, Text("evil")}}, Text("x")),
      Level2({{0x01, Text("a/../../evil")}}, Text("x")),
      Level2({{0x44, {'.', 0, '.', 0, '/', 0, 'e', 0}}}, Text("x")),
  };
  for (const Bytes& member : cases) {
    const TWalked w = WalkBytes(Archive({member}));
    EXPECT_TRUE(w.names[0].leaves_target) << w.names[0].Joined();
  }
}

// --- the command line ----------------------------------------------------------------------------

TEST(LhaCli, ExtractionKeepsEverythingInsideTheTarget) {
  test::TTempDir dir;
  const Bytes archive = Archive({
      Level0("..\\EVIL1.TXT", Text("bad")),
      Level2({{0x02, Text("..\xFF")}, {0x01, Text("evil2")}}, Text("bad")),
      Level2({{0x01, Text("/abs.txt")}}, Text("rooted")),
      Level2({{0x01, Text("link|../../etc/passwd")}, {0x50, {0xFF, 0xA1}}}, {}, 'U', "-lhd-"),
      Level2({{0x01, Text("ok.txt")}, {0x50, {0xED, 0x09}}}, Text("fine")),  // 04755
  });
  test::WriteFileBytes(dir.File("a.lzh"), archive);
  const TRun run = Parcel("x -d '" + dir.File("out/in") + "' '" + dir.File("a.lzh") + "'");
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("'../evil1.txt': a '..' component leaves the target"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("removing the leading separator"), std::string::npos);
  EXPECT_NE(run.out.find("a symbolic link to '../../etc/passwd': not extracted"),
            std::string::npos);
  EXPECT_FALSE(test::FileExists(dir.File("out/evil1.txt")));
  EXPECT_FALSE(test::FileExists(dir.File("evil1.txt")));
  EXPECT_FALSE(test::FileExists(dir.File("out/evil2")));
  EXPECT_EQ(test::ReadFileBytes(dir.File("out/in/abs.txt")), Text("rooted"));
  EXPECT_EQ(test::ReadFileBytes(dir.File("out/in/ok.txt")), Text("fine"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("out/in/ok.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u);  // never set-user-id
  EXPECT_EQ(st.st_mtime, 1700000000);
  struct stat link {};
  EXPECT_NE(::lstat(dir.File("out/in/link").c_str(), &link), 0);
}

// With --links, a link is made after every file, and only when its target stays inside.
TEST(LhaCli, LinksAreMadeOnlyInsideTheTarget) {
  const auto link = [](const std::string& name_and_target) {
    return Level2({{0x01, Text(name_and_target)}, {0x50, {0xFF, 0xA1}}}, {}, 'U', "-lhd-");
  };
  struct TCase {
    const char* name_and_target;
    const char* refusal;  // nullptr: made
  };
  const TCase cases[] = {
      {"l1|file.txt", nullptr},
      {"sub/l2|../file.txt", nullptr},
      {"l3|../outside", "a target above the target directory"},
      {"sub/l4|../../outside", "a target above the target directory"},
      {"l5|sub/../../x", "a '..' behind a name"},
      {"l6|/etc/passwd", "an absolute target"},
      {"file.txt|elsewhere", "File exists"},  // a file of the name came first
  };
  Bytes archive = Level2({{0x01, Text("file.txt")}}, Text("data"));
  const Bytes dir_member = Level2({{0x02, Text("sub\xFF")}}, {}, 'U', "-lhd-");
  archive.insert(archive.end(), dir_member.begin(), dir_member.end());
  for (const TCase& c : cases) {
    const Bytes m = link(c.name_and_target);
    archive.insert(archive.end(), m.begin(), m.end());
  }
  archive.push_back(0);
  test::TTempDir dir;
  test::WriteFileBytes(dir.File("l.lzh"), archive);
  const TRun run = Parcel("x --links -d " + dir.File("o") + " " + dir.File("l.lzh"));
  EXPECT_EQ(run.status, 1);
  for (const TCase& c : cases) {
    const std::string text = c.name_and_target;
    const std::string name = text.substr(0, text.find('|'));
    struct stat st {};
    const bool made = ::lstat(dir.File("o/" + name).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    EXPECT_EQ(made, c.refusal == nullptr) << name;
    if (c.refusal != nullptr) {
      EXPECT_NE(run.out.find(c.refusal), std::string::npos) << name << run.out;
    }
  }
  EXPECT_EQ(test::ReadFileBytes(dir.File("o/file.txt")), Text("data"));
  // Without --links none is made.
  const TRun plain = Parcel("x -d " + dir.File("p") + " " + dir.File("l.lzh"));
  EXPECT_EQ(plain.status, 0) << plain.out;
  struct stat st {};
  EXPECT_NE(::lstat(dir.File("p/l1").c_str(), &st), 0);
}

TEST(LhaCli, UnicodeNamesAreWrittenAndListedEscaped) {
  test::TTempDir dir;
  const Bytes archive = Archive({
      Level2({{0x44, {0xE5, 0x65, 0x2C, 0x67, 0x9E, 0x8A, '.', 0, 't', 0}}}, Text("jp")),
      Level2({{0x01, Text("bell\x07.txt")}}, Text("ring")),
  });
  test::WriteFileBytes(dir.File("u.lzh"), archive);
  const TRun list = Parcel("l '" + dir.File("u.lzh") + "'");
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("日本語.t"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("bell\\a.txt"), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find('\x07'), std::string::npos);
  const TRun x = Parcel("x -d '" + dir.Path() + "/o' '" + dir.File("u.lzh") + "'");
  EXPECT_EQ(x.status, 0) << x.out;
  EXPECT_EQ(test::ReadFileBytes(dir.File("o/日本語.t")), Text("jp"));
  const TRun again = Parcel("x -d '" + dir.Path() + "/o' '" + dir.File("u.lzh") + "'");
  EXPECT_EQ(again.status, 1);  // existing files are kept without -f
  EXPECT_NE(again.out.find("exists; not overwritten"), std::string::npos);
  const TRun p = Parcel("p '" + dir.File("u.lzh") + "' 日本語.t");
  EXPECT_EQ(p.out, "jp");
}

// An existing file is replaced only when -f, the user at a terminal, or "all" says so; elsewhere
// it is kept with a line naming it, and quitting stops before the next member; on threads too.
TEST(LhaCli, ExistingFilesAreAskedForOnATerminal) {
  test::TTempDir dir;
  test::WriteFileBytes(
      dir.File("e.lzh"),
      Archive({Level2({{0x01, Text("a.txt")}}, Text("new a")),
               Level2({{0x02, Text("sub\xFF")}, {0x01, Text("b.bin")}}, Text("new b"))}));
  struct TCase {
    const char* options;
    const char* answers;  // nullptr: not on a terminal
    int status;
    bool a_replaced, b_replaced, asked_for_b;
    const char* summary;
  };
  const TCase cases[] = {
      {"", "n\nA\n", 0, false, true, true, "1 file extracted, 1 existing kept"},
      {"", "y\nN\n", 0, true, false, true, "1 file extracted, 1 existing kept"},
      {"", "maybe\ny\nn\n", 0, true, false, true, ""},  // an unknown answer is asked again
      {"", "q\n", 1, false, false, false, "0 files extracted, stopped"},
      {"", nullptr, 1, false, false, false, "0 files extracted, 2 refused"},
      {"-f", nullptr, 0, true, true, false, "2 files extracted"},
      {"--skip-existing", nullptr, 0, false, false, false, "0 files extracted, 2 existing kept"},
  };
  for (const char* jobs : {"1", "8"})
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string("-j ") + jobs + " " + c.options + " " +
                   (c.answers ? c.answers : "(no terminal)"));
      std::filesystem::create_directories(dir.File("out/sub"));
      test::WriteFileBytes(dir.File("out/a.txt"), Text("mine a"));
      test::WriteFileBytes(dir.File("out/sub/b.bin"), Text("mine b"));
      std::vector<std::string> argv = {
          std::string(BOOTLEAF_BINARY_DIR) + "/parcel", "x", "-j", jobs, "-d", "out"};
      if (*c.options) argv.push_back(c.options);
      argv.push_back("e.lzh");
      TRun run;
      if (c.answers != nullptr) {
        test::TTerminalOptions options;
        options.cwd = dir.Path();
        options.typed = std::string(c.answers) + "\x04";  // ^D: a question too many cannot wait
        const test::TTerminalRun ran = test::RunOnTerminal(argv, options);
        run = {ran.exit_code, ran.screen};
        EXPECT_NE(
            run.out.find("parcel: overwrite 'out/a.txt'? [y]es, [n]o, [A]ll, [N]one, [q]uit: "),
            std::string::npos)
            << run.out;
      } else {
        run = Parcel(std::string("x -j ") + jobs + " -d out " + c.options + " e.lzh", dir.Path());
      }
      EXPECT_EQ(run.status, c.status) << run.out;
      EXPECT_EQ(run.out.find("overwrite 'out/sub/b.bin'?") != std::string::npos, c.asked_for_b)
          << run.out;
      EXPECT_NE(run.out.find(c.summary), std::string::npos) << run.out;
      EXPECT_EQ(test::ReadFileBytes(dir.File("out/a.txt")),
                Text(c.a_replaced ? "new a" : "mine a"));
      EXPECT_EQ(test::ReadFileBytes(dir.File("out/sub/b.bin")),
                Text(c.b_replaced ? "new b" : "mine b"));
      if (c.answers == nullptr && c.status == 1) {
        EXPECT_NE(run.out.find("parcel: 'out/a.txt' exists; not overwritten"), std::string::npos)
            << run.out;
      }
    }
}

// --name-charset overrides the guess (here: bytes that are valid Shift_JIS too).
TEST(LhaCli, NameCharsetIsTakenAsGiven) {
  test::TTempDir dir;
  test::WriteFileBytes(dir.File("c.lzh"), Archive({Level0("\xE9t\xE9", Text("x"))}));
  const TRun guessed = Parcel("l " + dir.File("c.lzh"));
  EXPECT_EQ(guessed.out.find("été"), std::string::npos) << guessed.out;
  const TRun latin = Parcel("l --name-charset LATIN-1 " + dir.File("c.lzh"));
  EXPECT_EQ(latin.status, 0);
  EXPECT_NE(latin.out.find("été"), std::string::npos) << latin.out;
  EXPECT_EQ(Parcel("l --name-charset ebcdic " + dir.File("c.lzh")).status, 2);
}

// The first header is found behind any stub of up to 256 KiB, and text that looks like a
// method inside the stub is no header.
TEST(LhaCli, SelfExtractingStubs) {
  test::TTempDir dir;
  const Bytes member = Archive({Level2({{0x01, Text("in.txt")}}, Text("inside"))});
  for (const std::size_t stub_size : {std::size_t{100}, std::size_t{200000}, std::size_t{300000}}) {
    Bytes file = test::RandomBytes(stub_size, 7);
    const std::string fake = "xx-lh5-";  // a method's text, no header
    std::copy(fake.begin(), fake.end(), file.begin() + 50);
    file.insert(file.end(), member.begin(), member.end());
    test::WriteFileBytes(dir.File("s.exe"), file);
    const TRun run = Parcel("t '" + dir.File("s.exe") + "'");
    if (stub_size < 256 * 1024) {
      EXPECT_EQ(run.status, 0) << stub_size << run.out;
    } else {
      EXPECT_NE(run.status, 0) << stub_size;
    }
  }
}

// --- writing -------------------------------------------------------------------------------------

bool Installed(const std::string& tool) {
  return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

std::string Quote(const std::string& path) { return "'" + path + "'"; }

// What lies below root: each file's bytes by its path from root, and each directory as its
// path and a "/" with no bytes.
using TTree = std::map<std::string, Bytes>;
TTree TreeOf(const std::string& root) {
  TTree tree;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = std::filesystem::relative(e.path(), root).generic_string();
    if (e.is_directory())
      tree[path + "/"] = {};
    else
      tree[path] = test::ReadFileBytes(e.path().string());
  }
  return tree;
}

std::string Listed(const TTree& tree) {
  std::string names;
  for (const auto& [name, bytes] : tree)
    names += name + " (" + std::to_string(bytes.size()) + ")\n";
  return names;
}

// Each LHA reader of another maker that is installed tests the archive and extracts it into a
// directory of its own, which must then hold the tree expected: lhasa (as "lha") always,
// libarchive's bsdtar and 7-Zip only for the methods they know, which leave -lh1- out.
void ExpectPeersExtract(const test::TTempDir& dir, const std::string& archive,
                        const TTree& expected, bool lh1) {
  struct TPeer {
    const char* tool;
    bool reads_lh1;
    std::string test, extract;  // extract runs in the output directory
  };
  const TPeer peers[] = {
      {"lha", true, "lha t " + Quote(archive), "lha xq " + Quote(archive)},
      {"bsdtar", false, "bsdtar -tf " + Quote(archive), "bsdtar -xf " + Quote(archive)},
      {"7zz", false, "7zz t " + Quote(archive), "7zz x -y " + Quote(archive)},
  };
  for (const TPeer& peer : peers) {
    if (!Installed(peer.tool) || (lh1 && !peer.reads_lh1)) continue;
    SCOPED_TRACE(peer.tool);
    EXPECT_EQ(std::system((peer.test + " </dev/null >/dev/null 2>&1").c_str()), 0);
    const std::string out = dir.File(std::string("by-") + peer.tool);
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    EXPECT_EQ(
        std::system(
            ("cd " + Quote(out) + " && " + peer.extract + " </dev/null >/dev/null 2>&1").c_str()),
        0);
    const TTree got = TreeOf(out);
    EXPECT_TRUE(got == expected) << "made:\n" << Listed(got) << "expected:\n" << Listed(expected);
  }
}

// Runs parcel with args in dir and expects it to succeed.
void ParcelOk(const test::TTempDir& dir, const std::string& args) {
  const TRun run = Parcel(args, dir.Path());
  ASSERT_EQ(run.status, 0) << args << "\n" << run.out;
}

// A small tree: text that shrinks, random bytes that do not, an empty file, a name beyond
// ASCII, an empty directory and one of its own.
void MakeTree(const test::TTempDir& dir) {
  std::filesystem::create_directories(dir.File("tree/sub/deeper"));
  std::filesystem::create_directories(dir.File("tree/hollow"));
  test::WriteFileBytes(dir.File("tree/text.txt"), test::ReadCorpus("text.txt"));
  test::WriteFileBytes(dir.File("tree/random.bin"), test::RandomBytes(70000, 3));
  test::WriteFileBytes(dir.File("tree/empty"), {});
  test::WriteFileBytes(dir.File("tree/sub/deeper/日本語.txt"), Text("nihongo"));
  // 210 characters make a header of 256 bytes, whose length has a zero low byte.
  test::WriteFileBytes(dir.File("tree/sub/" + std::string(210, 'n')), Text("long"));
}

TEST(LhaWrite, ArchivesReadBackExactlyHereAndByPeers) {
  for (const char* method : {"lh5", "lzh", "non"}) {
    SCOPED_TRACE(method);
    test::TTempDir dir;
    MakeTree(dir);
    const std::string archive = dir.File("x.lzh");
    ParcelOk(dir, "a -q -m " + std::string(method) + " -r x.lzh tree");

    auto source = TFileStream::OpenRead(archive);
    const TWalked w = WalkArchive(*source);
    EXPECT_EQ(w.members, 9);  // 4 directories, 5 files
    EXPECT_EQ(w.directories, 4);
    EXPECT_EQ(w.exact, 5);
    std::map<std::string, std::string> methods;
    for (std::size_t i = 0; i < w.headers.size(); ++i) {
      EXPECT_EQ(w.headers[i].level, 2);
      methods[w.names[i].Joined()] = w.headers[i].method;
    }
    const std::string coded = std::string(method) == "lh5"   ? "-lh5-"
                              : std::string(method) == "lzh" ? "-lh1-"
                                                             : "-lh0-";
    EXPECT_EQ(methods["tree/text.txt"], coded);
    EXPECT_EQ(methods["tree/random.bin"], "-lh0-");  // does not shrink
    EXPECT_EQ(methods["tree/hollow"], "-lhd-");

    ParcelOk(dir, "x -q -d out x.lzh");
    const TTree expected = TreeOf(dir.File("tree"));
    EXPECT_TRUE(TreeOf(dir.File("out/tree")) == expected) << Listed(TreeOf(dir.File("out")));
    EXPECT_EQ(Parcel("-q t " + Quote(archive)).status, 0);

    TTree in_archive;
    for (const auto& [name, bytes] : expected) in_archive["tree/" + name] = bytes;
    in_archive["tree/"] = {};
    ExpectPeersExtract(dir, archive, in_archive, std::string(method) == "lzh");
  }
}

// The bytes of the member at index i of an archive's walk: header and data.
Bytes MemberAt(const Bytes& bytes, const TWalked& w, std::size_t i) {
  const TLhaHeader& h = w.headers[i];
  return Bytes(bytes.begin() + h.header_start,
               bytes.begin() + h.DataStart() + static_cast<long>(h.packed_size));
}

TEST(LhaWrite, AddingReplacesInPlaceAndKeepsTheOthersAsStored) {
  test::TTempDir dir;
  test::WriteFileBytes(dir.File("a.txt"), Text("first a"));
  test::WriteFileBytes(dir.File("b.txt"), Text("first b"));
  ParcelOk(dir, "-q a u.lha a.txt b.txt");
  const Bytes before = test::ReadFileBytes(dir.File("u.lha"));
  test::WriteFileBytes(dir.File("a.txt"), Text("second a, longer"));
  test::WriteFileBytes(dir.File("c.txt"), Text("c"));
  ParcelOk(dir, "-q a u.lha a.txt c.txt");
  const Bytes after = test::ReadFileBytes(dir.File("u.lha"));
  const TWalked w = WalkBytes(after);
  ASSERT_EQ(w.members, 3);
  EXPECT_EQ(w.names[0].Joined(), "a.txt");
  EXPECT_EQ(w.names[1].Joined(), "b.txt");
  EXPECT_EQ(w.names[2].Joined(), "c.txt");
  EXPECT_EQ(w.headers[0].original_size, 16u);
  // b.txt's header and data are the bytes it had.
  EXPECT_EQ(MemberAt(after, w, 1), MemberAt(before, WalkBytes(before), 1));
  const TRun p = Parcel("p " + Quote(dir.File("u.lha")) + " a.txt");
  EXPECT_EQ(p.out, "second a, longer");
  ExpectPeersExtract(
      dir, dir.File("u.lha"),
      {{"a.txt", Text("second a, longer")}, {"b.txt", Text("first b")}, {"c.txt", Text("c")}},
      false);
}

// d drops the members named (the exact name when one matches so, else any letter case) and
// copies every other one as it is stored; a name that matches none, a self-extracting
// archive and a damaged one change nothing.
// What lies behind an archive's end byte is no member: a and d end the new archive at its end
// byte and say how many bytes were not kept, CP/M's ^Z padding named as such; with nothing
// behind it (or no end byte at all) they say nothing.
TEST(LhaWrite, BytesBehindTheEndAreDroppedWithAWarning) {
  test::TTempDir dir;
  test::WriteFileBytes(dir.File("new.txt"), Text("new"));
  const Bytes two = Archive(
      {Level2({{0x01, Text("a.txt")}}, Text("1")), Level2({{0x01, Text("b.txt")}}, Text("2"))});
  const auto behind = [&](const Bytes& trailer) {
    Bytes a = two;
    a.insert(a.end(), trailer.begin(), trailer.end());
    return a;
  };
  const struct {
    const char* what;
    Bytes archive;
    std::string warning;
  } cases[] = {
      {"nothing behind", two, ""},
      {"no end byte", Bytes(two.begin(), two.end() - 1), ""},
      {"CP/M padding", behind(Bytes(37, 0x1A)),
       "37 bytes after the end of the archive (CP/M ^Z padding) not kept"},
      {"one ^Z", behind({0x1A}), "1 byte after the end of the archive (CP/M ^Z padding) not kept"},
      {"other bytes", behind(Text("\x1A\x1Ajunk")),
       "6 bytes after the end of the archive not kept"},
      {"a header behind the end", behind(Level2({{0x01, Text("c.txt")}}, Text("3"))),
       "bytes after the end of the archive not kept"},
  };
  for (const auto& c : cases) {
    for (const auto& [command, members] :
         {std::pair{"a x.lzh new.txt", 3}, std::pair{"d x.lzh b.txt", 1}}) {
      SCOPED_TRACE(std::string(c.what) + ", " + command);
      test::WriteFileBytes(dir.File("x.lzh"), c.archive);
      const TRun run = Parcel(command, dir.Path());
      ASSERT_EQ(run.status, 0) << run.out;
      if (c.warning.empty()) {
        EXPECT_EQ(run.out.find("warning"), std::string::npos) << run.out;
      } else {
        EXPECT_NE(run.out.find("parcel: warning: x.lzh: "), std::string::npos) << run.out;
        EXPECT_NE(run.out.find(c.warning), std::string::npos) << run.out;
      }
      const Bytes after = test::ReadFileBytes(dir.File("x.lzh"));
      const TWalked w = WalkBytes(after);
      ASSERT_EQ(w.members, members);
      EXPECT_EQ(w.exact, members);
      const TLhaHeader& last = w.headers.back();
      EXPECT_EQ(static_cast<std::size_t>(last.DataStart()) + last.packed_size + 1, after.size());
      EXPECT_EQ(after.back(), 0);
    }
  }
}

TEST(LhaWrite, DeletingKeepsTheOthersAsStored) {
  test::TTempDir dir;
  MakeTree(dir);
  ParcelOk(dir, "a -q -r x.lzh tree");
  const Bytes before = test::ReadFileBytes(dir.File("x.lzh"));
  const TWalked was = WalkBytes(before);
  const TRun d =
      Parcel("d -v x.lzh TREE/TEXT.TXT 'tree\\sub\\deeper\\日本語.txt' tree/hollow", dir.Path());
  ASSERT_EQ(d.status, 0) << d.out;
  EXPECT_NE(d.out.find("deleted tree/sub/deeper/日本語.txt\n"), std::string::npos) << d.out;
  EXPECT_NE(d.out.find("x.lzh: 3 files deleted, 6 files in the archive\n"), std::string::npos)
      << d.out;
  const Bytes after = test::ReadFileBytes(dir.File("x.lzh"));
  const TWalked now = WalkBytes(after);
  ASSERT_EQ(now.members, 6);
  for (std::size_t i = 0, j = 0; i < was.headers.size(); ++i) {
    const std::string name = was.names[i].Joined();
    if (name == "tree/text.txt" || name == "tree/sub/deeper/日本語.txt" || name == "tree/hollow")
      continue;
    EXPECT_EQ(now.names[j].Joined(), name);
    EXPECT_EQ(MemberAt(after, now, j), MemberAt(before, was, i)) << name;
    ++j;
  }
  std::filesystem::remove(dir.File("tree/text.txt"));
  std::filesystem::remove(dir.File("tree/sub/deeper/日本語.txt"));
  std::filesystem::remove(dir.File("tree/hollow"));
  TTree expected;
  for (const auto& [name, bytes] : TreeOf(dir.File("tree"))) expected["tree/" + name] = bytes;
  expected["tree/"] = {};
  ExpectPeersExtract(dir, dir.File("x.lzh"), expected, false);

  // Letter case: the exact name alone when one matches so.
  test::WriteFileBytes(dir.File("c.lzh"), Archive({Level2({{0x01, Text("a.txt")}}, Text("1")),
                                                   Level2({{0x01, Text("A.txt")}}, Text("2")),
                                                   Level2({{0x01, Text("b.txt")}}, Text("3"))}));
  const struct {
    const char* name;
    std::vector<std::string> left;
  } cases[] = {{"A.txt", {"a.txt", "b.txt"}}, {"A.TXT", {"b.txt"}}};
  for (const auto& c : cases) {
    std::filesystem::copy_file(dir.File("c.lzh"), dir.File("k.lzh"),
                               std::filesystem::copy_options::overwrite_existing);
    ParcelOk(dir, std::string("-q d k.lzh ") + c.name);
    const TWalked k = WalkBytes(test::ReadFileBytes(dir.File("k.lzh")));
    std::vector<std::string> left;
    for (const TLhaName& n : k.names) left.push_back(n.Joined());
    EXPECT_EQ(left, c.left) << c.name;
  }

  // Deleting every member leaves the end byte alone, which reads as an archive of none.
  ParcelOk(dir, "-q d k.lzh b.txt");
  EXPECT_EQ(test::ReadFileBytes(dir.File("k.lzh")), Bytes{0});
  for (const char* command : {"l", "t", "x -d none"}) {
    const TRun run = Parcel(std::string(command) + " k.lzh", dir.Path());
    EXPECT_EQ(run.status, 0) << command << run.out;
  }
  if (Installed("lha")) {
    EXPECT_EQ(std::system(("lha t " + Quote(dir.File("k.lzh")) + " >/dev/null 2>&1").c_str()), 0);
  }
  ParcelOk(dir, "-q a k.lzh tree/empty");
  EXPECT_EQ(WalkBytes(test::ReadFileBytes(dir.File("k.lzh"))).members, 1);

  // Refusals: the archive keeps every byte, and no side file stays.
  Bytes stubbed = test::RandomBytes(3000, 9);
  stubbed.insert(stubbed.end(), after.begin(), after.end());
  test::WriteFileBytes(dir.File("s.exe"), stubbed);
  Bytes damaged = after;
  damaged[now.headers[1].header_start + 3] ^= 0x01;  // in the method text
  test::WriteFileBytes(dir.File("bad.lzh"), damaged);
  const struct {
    const char* args;
    const char* message;
  } refusals[] = {
      {"d x.lzh tree/random.bin nothere",
       "parcel: x.lzh: no member named 'nothere'; nothing deleted"},
      {"d s.exe tree/random.bin",
       "parcel: s.exe: a self-extracting archive (its first member is at byte 3000)"},
      {"d bad.lzh tree/random.bin", "parcel: bad.lzh: "},
  };
  const auto listing = [&] {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.Path()))
      names.insert(e.path().filename().string());
    return names;
  };
  const std::set<std::string> files = listing();
  for (const auto& r : refusals) {
    const std::string file = std::string(r.args).substr(2, std::string(r.args).find(' ', 2) - 2);
    const Bytes kept = test::ReadFileBytes(dir.File(file));
    const TRun run = Parcel(r.args, dir.Path());
    EXPECT_EQ(run.status, 1) << r.args;
    EXPECT_EQ(run.out.rfind(r.message, 0), 0u) << run.out;
    EXPECT_EQ(test::ReadFileBytes(dir.File(file)), kept) << r.args;
    EXPECT_EQ(listing(), files) << r.args;
  }
}

// a keeps every byte of an archive it cannot add to, and names it once in the message.
TEST(LhaWrite, AddingRefusesAFileItCannotKeepWhole) {
  test::TTempDir dir;
  test::WriteFileBytes(dir.File("a.txt"), Text("a"));
  test::WriteFileBytes(dir.File("junk.lzh"), Text("not an archive at all"));
  Bytes stubbed = test::RandomBytes(500, 4);
  const Bytes member = Archive({Level2({{0x01, Text("in.txt")}}, Text("inside"))});
  stubbed.insert(stubbed.end(), member.begin(), member.end());
  test::WriteFileBytes(dir.File("sfx.lzh"), stubbed);
  const struct {
    const char* archive;
    const char* message;
  } cases[] = {
      {"junk.lzh", "parcel: junk.lzh: not an LHA archive (use -n to replace it)\n"},
      {"sfx.lzh",
       "parcel: sfx.lzh: a self-extracting archive (its first member is at byte 500); "
       "parcel changes only archives that start with one\n"},
  };
  for (const auto& c : cases) {
    const Bytes before = test::ReadFileBytes(dir.File(c.archive));
    const TRun run = Parcel(std::string("a ") + c.archive + " a.txt", dir.Path());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.message);
    EXPECT_EQ(test::ReadFileBytes(dir.File(c.archive)), before);
  }
}

TEST(LhaWrite, KeysAndOtherMethodsAreRefused) {
  test::TTempDir dir;
  test::WriteFileBytes(dir.File("a.txt"), Text("a"));
  EXPECT_EQ(Parcel("a -k 5 " + Quote(dir.File("k.lzh")) + " " + Quote(dir.File("a.txt"))).status,
            2);
  EXPECT_EQ(Parcel("a -m rle " + Quote(dir.File("k.lzh")) + " " + Quote(dir.File("a.txt"))).status,
            2);
  EXPECT_FALSE(test::FileExists(dir.File("k.lzh")));
}

// What x left below root, one line an entry: its path, kind, mode bits, time and bytes (a link's
// target). Directory times are those of the archive where it gave one, and "now" for those
// made at the run's time.
std::string Described(const std::string& root, int64_t run_started) {
  std::set<std::string> lines;
  if (!std::filesystem::exists(root)) return "(none)";
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const std::string path = std::filesystem::relative(e.path(), root).generic_string();
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    std::string line = path + " " + std::to_string(st.st_mode & 07777) + " ";
    if (S_ISDIR(st.st_mode)) {
      line += "d " + (st.st_mtime < run_started ? std::to_string(st.st_mtime) : "now");
    } else if (S_ISLNK(st.st_mode)) {
      line += "l -> " + std::filesystem::read_symlink(e.path()).string();
    } else {
      const Bytes bytes = test::ReadFileBytes(e.path().string());
      line += "f " + std::to_string(st.st_mtime) + " " + std::to_string(bytes.size()) + " " +
              std::to_string(std::hash<std::string>{}(std::string(bytes.begin(), bytes.end())));
    }
    lines.insert(line);
  }
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

// What one run of parcel came to: status, output (messages and data alike), and the tree x made.
struct TOutcome {
  int status = -1;
  std::string out, tree;
  bool operator==(const TOutcome&) const = default;
};

// Runs "parcel COMMAND -j JOBS ARCHIVE" in a fresh directory that prepare may fill first.
TOutcome RunAtJobs(const std::string& command, const std::string& archive, int jobs,
                   const std::function<void(const std::string&)>& prepare = {}) {
  test::TTempDir dir;
  const std::string out = dir.File("o");
  std::filesystem::create_directories(out);
  if (prepare) prepare(out);
  const int64_t started = static_cast<int64_t>(std::time(nullptr));
  const TRun run =
      Parcel(command + " -j " + std::to_string(jobs) + " " + Quote(archive), dir.Path());
  return {run.status, run.out, Described(out, started)};
}

// Every command gives at -j 3 and -j 8 exactly what it gives at -j 1.
void ExpectSameAtEveryJobs(const std::string& command, const std::string& archive,
                           const std::function<void(const std::string&)>& prepare = {}) {
  SCOPED_TRACE(command);
  const TOutcome one = RunAtJobs(command, archive, 1, prepare);
  for (const int jobs : {3, 8}) {
    const TOutcome many = RunAtJobs(command, archive, jobs, prepare);
    EXPECT_EQ(many.status, one.status) << "-j " << jobs;
    EXPECT_EQ(many.out, one.out) << "-j " << jobs;
    EXPECT_EQ(many.tree, one.tree) << "-j " << jobs;
  }
}

// t, p and x of every archive of the suite, refused and damaged ones too, on threads.
TEST(LhaThreads, SuiteGivesTheSameAtEveryJobs) {
  for (const std::string& archive : SuiteArchives()) {
    if (archive == "morphos_lha_2717/h2_huge.lzh") continue;  // decodes for seconds at each -j
    SCOPED_TRACE(archive);
    for (const char* command : {"t -v", "p", "x -v -d o", "x --links -d o"})
      ExpectSameAtEveryJobs(command, kSuite + "/" + archive);
  }
}

// An archive of many members of each method, with bits flipped and cut short at places spread
// over it: every damage is met in the same member, with the same message and tree.
TEST(LhaThreads, DamageGivesTheSameAtEveryJobs) {
  test::TTempDir dir;
  MakeTree(dir);
  std::filesystem::create_directories(dir.File("tree/many"));
  for (int i = 0; i < 12; ++i)
    test::WriteFileBytes(dir.File("tree/many/f" + std::to_string(i)),
                         test::RandomBytes(static_cast<std::size_t>(900 * i), i % 3 == 0 ? 7 : 0));
  for (int i = 0; i < 12; ++i) {
    Bytes text = test::ReadCorpus("text.txt");
    text.resize(text.size() / static_cast<std::size_t>(i + 1));
    test::WriteFileBytes(dir.File("tree/many/t" + std::to_string(i)), text);
  }
  for (const char* method : {"lh5", "lzh"}) {
    SCOPED_TRACE(method);
    const std::string archive = dir.File(std::string(method) + ".lzh");
    // Times of the past, which x sets on every directory too, whatever the moment of the run.
    ::setenv("SOURCE_DATE_EPOCH", "1600000000", 1);
    ParcelOk(dir, "a -q -m " + std::string(method) + " -r " + Quote(archive) + " tree");
    ::unsetenv("SOURCE_DATE_EPOCH");
    const Bytes whole = test::ReadFileBytes(archive);
    int refused = 0, variants = 0;
    for (int k = 1; k <= 16; ++k) {
      const std::size_t at = whole.size() * static_cast<std::size_t>(k) / 17;
      for (const bool cut : {false, true}) {
        SCOPED_TRACE((cut ? "cut at " : "flipped at ") + std::to_string(at));
        Bytes damaged = whole;
        if (cut)
          damaged.resize(at);
        else
          damaged[at] ^= 0x10;
        const std::string path = dir.File("damaged.lzh");
        test::WriteFileBytes(path, damaged);
        refused += Parcel("-q t " + Quote(path)).status != 0 ? 1 : 0;
        ++variants;
        for (const char* command : {"t -v", "p", "x -v -d o"}) ExpectSameAtEveryJobs(command, path);
      }
    }
    EXPECT_GT(refused, variants * 3 / 4);  // a flip of a -lh0- member's data or name may pass
  }
}

// Escapes, links, repeated names, a file where a directory is wanted and the other way round,
// and files already there: kept, refused or replaced alike at every -j.
TEST(LhaThreads, EscapesLinksAndClashesGiveTheSameAtEveryJobs) {
  const auto link = [](const std::string& name_and_target) {
    return Level2({{0x01, Text(name_and_target)}, {0x50, {0xFF, 0xA1}}}, {}, 'U', "-lhd-");
  };
  const auto file = [](const std::string& name, const std::string& data) {
    return Level2({{0x01, Text(name)}, {0x50, {0xA4, 0x01}}}, Text(data));
  };
  const struct {
    const char* name;
    Bytes archive;
  } cases[] = {
      {"escapes", Archive({Level0("..\\EVIL1.TXT", Text("bad")),
                           Level2({{0x02, Text("..\xFF")}, {0x01, Text("evil2")}}, Text("bad")),
                           Level2({{0x01, Text("/abs.txt")}}, Text("rooted")), file("a", "1"),
                           link("l1|../../etc/passwd"), link("l2|a"), file("l2", "2"),
                           link("sub/l3|../a"), file("sub/b", "3")})},
      {"repeats", Archive({file("a", "first"), file("b", "b"), file("a", "second"),
                           file("c/d", "d"), file("c", "a file where a directory is"),
                           file("e", "e"), file("e/f", "below a file"),
                           Level2({{0x02, Text("g\xFF")}, {0x50, {0xED, 0x01}}}, {}, 'U', "-lhd-"),
                           file("g", "where a directory is"), file("g/h", "h")})},
  };
  // What was there gets a fixed time: runs a second apart must describe what they kept alike.
  const auto existing = [](const std::string& out) {
    test::WriteFileBytes(out + "/a", Text("mine"));
    std::filesystem::create_directories(out + "/sub");
    test::WriteFileBytes(out + "/sub/b", Text("mine too"));
    const struct timespec kept[2] = {{1600000000, 0}, {1600000000, 0}};
    for (const char* path : {"/a", "/sub/b", "/sub"})
      ASSERT_EQ(::utimensat(AT_FDCWD, (out + path).c_str(), kept, 0), 0) << path;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TTempDir dir;
    const std::string archive = dir.File("a.lzh");
    test::WriteFileBytes(archive, c.archive);
    for (const char* command : {"x -v -d o", "x -v --links -d o", "t -v", "p"})
      ExpectSameAtEveryJobs(command, archive);
    SCOPED_TRACE("with files there");
    for (const char* command : {"x -v -d o", "x -f -d o", "x --skip-existing --links -d o"})
      ExpectSameAtEveryJobs(command, archive, existing);
  }
}

}  // namespace
}  // namespace bootleaf
