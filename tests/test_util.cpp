/*
 * Gives the tests their bytes: hex conversion, corpus and pseudo-random data, single-method
 * compression and expansion over memory streams, temporary directories and hand-built archives.
 * Encode and Decode both go through ProcessStream, on the caller's parcel or on a local one. The
 * archive builder collects entries, compressing some through Encode, and Build then writes the
 * archive header followed by each entry's header, name and stored bytes.
 */
#include "tests/test_util.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace bootleaf::test {

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes FromHex(const std::string& hex) {
  Bytes out;
  // Holds the high digit until its partner arrives; -1 means none is waiting. For "E6", 14 is
  // kept, then 14 << 4 | 6 gives 230. Other characters are skipped, even between the two digits of
  // a byte, and an odd last digit is dropped.
  int nibble = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9')
      v = c - '0';
    else if (c >= 'a' && c <= 'f')
      v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v = c - 'A' + 10;
    else
      continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble << 4 | v));
      nibble = -1;
    }
  }
  return out;
}

std::string ToHex(const Bytes& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) s += ' ';
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

Bytes Encode(uint8_t method, const Bytes& input, TParcel* parcel) {
  TParcel local;
  // Only the local parcel gets this margin; a caller's parcel keeps its own, so its limit can be
  // tested.
  local.CompressionMargin =
      kUnlimitedCompressionMargin;  // no size limit unless the caller's parcel sets one
  TParcel& p = parcel ? *parcel : local;
  TMemoryStream source(input);
  TMemoryStream dest;
  int32_t checksum = 0;
  p.ProcessStream(dest, source, static_cast<int32_t>(input.size()), 0, method, checksum,
                  TParcelProcessMode::Compress, false);
  return dest.Bytes();
}

Bytes Decode(uint8_t method, const Bytes& stored, int32_t expanded_size, int32_t* checksum,
             TParcel* parcel) {
  TParcel local;
  TParcel& p = parcel ? *parcel : local;
  TMemoryStream source(stored);
  TMemoryStream dest;
  int32_t sum = 0;
  // ProcessStream takes the stored size as the source size here, while Encode passes the plain
  // size and leaves the expanded size at 0.
  p.ProcessStream(dest, source, static_cast<int32_t>(stored.size()), expanded_size, method, sum,
                  TParcelProcessMode::Expand, false);
  if (checksum) *checksum = sum;
  return dest.Bytes();
}

Bytes ReadFileBytes(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + host_path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes ReadCorpus(const std::string& name) {
  return ReadFileBytes(std::string(BOOTLEAF_CORPUS_DIR) + "/" + name);
}

std::vector<std::string> CorpusNames() {
  return {"text.txt", "winexe.bin", "picture.bmp", "random.bin"};
}

Bytes RandomBytes(std::size_t n, uint32_t seed) {
  Bytes out(n);
  // Xorshift never leaves a zero state, so seed 0 is replaced by 1 and gives the same bytes as
  // seed 1.
  uint32_t x = seed ? seed : 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

uint32_t ByteSum(const Bytes& bytes) {
  // Unsigned, so a large sum wraps modulo 2^32 instead of overflowing.
  uint32_t s = 0;
  for (uint8_t b : bytes) s += b;
  return s;
}

}  // namespace bootleaf::test

#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <process.h>  // _getpid
#endif

#include <cstdlib>
#include <filesystem>

namespace bootleaf::test {

#ifdef _WIN32
// Windows has no mkdtemp: a name from the process id and a counter, which create_directory
// refuses when it exists already.
TTempDir::TTempDir() {
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (unsigned i = 0;; ++i) {
    const std::filesystem::path p =
        base / ("bootleaf-test-" + std::to_string(_getpid()) + "-" + std::to_string(i));
    // Returns false when the directory is already there, and the loop tries the next number; other
    // failures throw.
    if (std::filesystem::create_directory(p)) {
      path_ = p.string();
      return;
    }
  }
}
#else
TTempDir::TTempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp replaces the six X characters in this
  // buffer, so the string afterwards holds the real path.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/bootleaf-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}
#endif

TTempDir::~TTempDir() {
  // Errors are collected here and ignored, since a destructor must not throw.
  std::error_code ec;
  // Read-only files and directories must become writable before they can go.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Changing permissions follows a symlink, which could alter a file outside this directory, so
    // links are left alone.
    if (!it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void WriteFileBytes(const std::string& host_path, const Bytes& bytes) {
  std::ofstream out(host_path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Catches a failed open too, because a write on a stream that did not open leaves it failed.
  if (!out) throw std::runtime_error("cannot write " + host_path);
}

bool FileExists(const std::string& host_path) {
#ifdef _WIN32
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(host_path, ec));
#else
  // lstat looks at the link itself, so a dangling symlink counts as existing.
  struct stat st {};
  return ::lstat(host_path.c_str(), &st) == 0;
#endif
}

TArchiveBuilder& TArchiveBuilder::Stored(const std::string& name, const Bytes& content) {
  Entry e;
  e.name = name;
  e.stored = content;
  e.expanded_size = static_cast<int32_t>(content.size());
  e.method = 0;
  e.checksum = static_cast<int32_t>(ByteSum(content));
  return Add(e);
}

TArchiveBuilder& TArchiveBuilder::Packed(const std::string& name, const Bytes& content,
                                         uint8_t method) {
  Entry e;
  e.name = name;
  e.stored = Encode(method, content);
  e.expanded_size = static_cast<int32_t>(content.size());
  e.method = method;
  // The checksum covers the plain content, not the compressed bytes.
  e.checksum = static_cast<int32_t>(ByteSum(content));
  return Add(e);
}

TArchiveBuilder& TArchiveBuilder::Add(const Entry& entry) {
  entries.push_back(entry);
  return *this;
}

Bytes TArchiveBuilder::Build(int64_t total) const {
  int64_t sum = 0;
  // Two entries expanding to 10 and 20 bytes give a total of 30. A total of zero or more replaces
  // the sum unchecked, so a test can write a header that disagrees with its entries.
  for (const auto& e : entries) sum += e.expanded_size;
  TParcel p;
  const ArchiveHeader h = p.InitArchiveHeader(method_id_, kArchiveTypeMulti,
                                              static_cast<int32_t>(total < 0 ? sum : total));
  Bytes out(h.bytes.begin(), h.bytes.end());
  for (const auto& e : entries) {
    EntryHeader eh;
    // The name and stored lengths come from the actual bytes; the other fields are copied from the
    // entry as given, even when they contradict its data.
    eh.name_length = static_cast<uint16_t>(e.name.size());
    eh.file_time = e.time;
    eh.file_date = e.date;
    eh.attributes = e.attributes;
    eh.expanded_size = e.expanded_size;
    eh.stored_size = static_cast<int32_t>(e.stored.size());
    eh.method = e.method;
    eh.checksum = e.checksum;
    eh.lock_flag = e.lock_flag;
    uint8_t raw[kEntryHeaderSize];
    eh.Encode(raw);
    out.insert(out.end(), raw, raw + kEntryHeaderSize);
    out.insert(out.end(), e.name.begin(), e.name.end());
    out.insert(out.end(), e.stored.begin(), e.stored.end());
  }
  return out;
}

}  // namespace bootleaf::test

#include <algorithm>

namespace bootleaf::test {
std::vector<std::string> ListDirectoryNames(const std::string& host_path) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(host_path))
    names.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so sorting makes the list comparable.
  std::sort(names.begin(), names.end());
  return names;
}
}  // namespace bootleaf::test
