// LHA archives: real ones of about twenty archivers (tests/data/lha, each member checked by its
// own size and CRC-16), hand-made damaged headers, names in each code page, escapes, stubs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "archive/lha/lha_archive.h"
#include "archive/lha/lha_crc16.h"
#include "archive/lha/lha_names.h"
#include "platform/byte_order.h"
#include "platform/filesys.h"
#include "tests/test_util.h"

namespace bootleaf {
namespace {

using test::Bytes;
const std::string kSuite = std::string(BOOTLEAF_TEST_DATA_DIR) + "/lha";

// Archives of the suite that hold a method the engine refuses by name, and that name.
const std::map<std::string, std::string> kRefused = {
    {"lhark04d/lh7.lzh", "-lh7- (LHARK)"},
    {"unlha32/lh2.lzh", "-lh2-"},
    {"larc333/lz5.lzs", "-lz5-"},
    {"pmarc2/pm2.pma", "-pm2-"},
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

TRun Parcel(const std::string& args) {
  const std::string command = std::string(BOOTLEAF_BINARY_DIR) + "/parcel " + args + " 2>&1";
  TRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  const int raw = ::pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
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

TEST(LhaSuite, RefusalsAndDamageExitOne) {
  for (const auto& [archive, method] : kRefused) {
    const TRun run = Parcel("t '" + kSuite + "/" + archive + "'");
    EXPECT_EQ(run.status, 1) << archive;
    EXPECT_NE(run.out.find("method " + method + " is not supported"), std::string::npos) << run.out;
  }
  const TRun cut = Parcel("t '" + kSuite + "/regression/truncated.lzh'");
  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.out.find("the archive ends inside the member's data"), std::string::npos);
}

// A 4.5 GB member (0x42 sizes) is listed with its 64-bit size, and refused by name when tested.
TEST(LhaSuite, HugeMemberIsListedAndRefusedByName) {
  const std::string huge = kSuite + "/morphos_lha_2717/h2_huge.lzh";
  const TRun list = Parcel("l '" + huge + "'");
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("4718592000"), std::string::npos) << list.out;
  const TRun test = Parcel("t '" + huge + "'");
  EXPECT_EQ(test.status, 1);
  EXPECT_NE(test.out.find("members of 2 GiB or more can only be listed"), std::string::npos);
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
  for (const char* archive : {"lha213/lh0.lzh", "lharc113/lh1.lzh", "lha_amiga_122/lh4.lzh",
                              "lha213/lh5.lzh", "explzh_723/h1_lh6.lzh", "explzh_723/h2_lh7.lzh"}) {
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

// A small tree: text that shrinks, random bytes that do not, an empty file, a name beyond
// ASCII, a directory of its own.
void MakeTree(const test::TTempDir& dir) {
  std::filesystem::create_directories(dir.File("tree/sub/deeper"));
  test::WriteFileBytes(dir.File("tree/text.txt"), test::ReadCorpus("text.txt"));
  test::WriteFileBytes(dir.File("tree/random.bin"), test::RandomBytes(70000, 3));
  test::WriteFileBytes(dir.File("tree/empty"), {});
  test::WriteFileBytes(dir.File("tree/sub/deeper/日本語.txt"), Text("nihongo"));
  // 210 characters make a header of 256 bytes, whose length has a zero low byte.
  test::WriteFileBytes(dir.File("tree/sub/" + std::string(210, 'n')), Text("long"));
}

const char* const kTreeFiles[] = {"text.txt", "random.bin", "empty", "sub/deeper/日本語.txt"};

TEST(LhaWrite, ArchivesReadBackExactlyHereAndByPeers) {
  for (const char* method : {"lh5", "lzh"}) {
    SCOPED_TRACE(method);
    test::TTempDir dir;
    MakeTree(dir);
    const std::string archive = dir.File("x.lzh");
    const TRun add = Parcel("a -m " + std::string(method) + " -r " + Quote(archive) + " " +
                            Quote(dir.File("tree")));
    ASSERT_EQ(add.status, 0) << add.out;

    auto source = TFileStream::OpenRead(archive);
    const TWalked w = WalkArchive(*source);
    EXPECT_EQ(w.members, 8);  // 3 directories, 5 files
    EXPECT_EQ(w.directories, 3);
    EXPECT_EQ(w.exact, 5);
    std::map<std::string, std::string> methods;
    for (std::size_t i = 0; i < w.headers.size(); ++i) {
      EXPECT_EQ(w.headers[i].level, 2);
      methods[w.names[i].Joined()] = w.headers[i].method;
    }
    const std::string coded = std::string(method) == "lh5" ? "-lh5-" : "-lh1-";
    EXPECT_EQ(methods[dir.Path().substr(1) + "/tree/text.txt"], coded);
    EXPECT_EQ(methods[dir.Path().substr(1) + "/tree/random.bin"], "-lh0-");  // does not shrink

    const TRun x = Parcel("x -d " + Quote(dir.File("out")) + " " + Quote(archive));
    ASSERT_EQ(x.status, 0) << x.out;
    for (const char* name : kTreeFiles)
      EXPECT_EQ(test::ReadFileBytes(dir.File("out") + dir.Path() + "/tree/" + name),
                test::ReadFileBytes(dir.File("tree/") + name))
          << name;

    const std::string inside = dir.Path().substr(1) + "/tree/";
    EXPECT_EQ(Parcel("-q t " + Quote(archive)).status, 0);
    // The peers, where installed: lhasa (as "lha"), libarchive's bsdtar, 7-Zip.
    if (Installed("lha")) {
      EXPECT_EQ(std::system(("lha t " + Quote(archive) + " >/dev/null 2>&1").c_str()), 0);
    }
    // libarchive and 7-Zip read no -lh1-.
    const bool lh5 = std::string(method) == "lh5";
    if (lh5 && Installed("bsdtar")) {
      EXPECT_EQ(std::system(("bsdtar -tf " + Quote(archive) + " >/dev/null 2>&1").c_str()), 0);
      for (const char* name : kTreeFiles) {
        const std::string command = "bsdtar -xOf " + Quote(archive) + " " + Quote(inside + name);
        FILE* pipe = ::popen(command.c_str(), "r");
        Bytes got;
        int ch;
        while ((ch = std::fgetc(pipe)) != EOF) got.push_back(static_cast<uint8_t>(ch));
        EXPECT_EQ(::pclose(pipe), 0) << name;
        EXPECT_EQ(got, test::ReadFileBytes(dir.File("tree/") + name)) << name;
      }
    }
    if (lh5 && Installed("7zz")) {
      EXPECT_EQ(std::system(("7zz t " + Quote(archive) + " >/dev/null 2>&1").c_str()), 0);
    }
  }
}

TEST(LhaWrite, AddingReplacesInPlaceAndKeepsTheOthersAsStored) {
  test::TTempDir dir;
  test::WriteFileBytes(dir.File("a.txt"), Text("first a"));
  test::WriteFileBytes(dir.File("b.txt"), Text("first b"));
  const std::string archive = Quote(dir.File("u.lha"));
  ASSERT_EQ(std::system(("cd " + Quote(dir.Path()) + " && " + BOOTLEAF_BINARY_DIR +
                         "/parcel -q a u.lha a.txt b.txt")
                            .c_str()),
            0);
  const Bytes before = test::ReadFileBytes(dir.File("u.lha"));
  test::WriteFileBytes(dir.File("a.txt"), Text("second a, longer"));
  test::WriteFileBytes(dir.File("c.txt"), Text("c"));
  ASSERT_EQ(std::system(("cd " + Quote(dir.Path()) + " && " + BOOTLEAF_BINARY_DIR +
                         "/parcel -q a u.lha a.txt c.txt")
                            .c_str()),
            0);
  const TWalked w = WalkBytes(test::ReadFileBytes(dir.File("u.lha")));
  ASSERT_EQ(w.members, 3);
  EXPECT_EQ(w.names[0].Joined(), "a.txt");
  EXPECT_EQ(w.names[1].Joined(), "b.txt");
  EXPECT_EQ(w.names[2].Joined(), "c.txt");
  EXPECT_EQ(w.headers[0].original_size, 16u);
  // b.txt's header and data are the bytes it had.
  const TWalked first = WalkBytes(before);
  const Bytes after = test::ReadFileBytes(dir.File("u.lha"));
  const auto member = [](const Bytes& bytes, const TLhaHeader& h) {
    return Bytes(bytes.begin() + h.header_start,
                 bytes.begin() + h.DataStart() + static_cast<long>(h.packed_size));
  };
  EXPECT_EQ(member(after, w.headers[1]), member(before, first.headers[1]));
  const TRun p = Parcel("p " + archive + " a.txt");
  EXPECT_EQ(p.out, "second a, longer");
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

}  // namespace
}  // namespace bootleaf
