// An archive from memory updated: members replaced, added and deleted. The first byte chooses
// the run: bits 0-1 the method of the new entries (RLE, LZH, LH5, LH5), bit 2 a key, bit 3 an
// item "a.txt" (replacing the first member of that name in any letter case), bit 4 an item
// "new.bin" (bit 5: empty), bit 6 the deletion of every "b.txt", bit 7 no existing archive. The
// second byte is the length of a.txt's content, which follows; the rest is the archive.
//
// A failure must be one of ours. An update that succeeds must write an archive that is read to
// its total, holds the members that stayed and the new ones (none when no member holds a byte:
// the total is then 0), and expands the new ones to their files.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/entry_reader.h"
#include "archive/parcel.h"

namespace {

using bootleaf::TStringList;
using Bytes = std::vector<uint8_t>;

const std::string& ScratchDirectory() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/fuzz-update-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    if (made == nullptr) std::abort();
    return std::string(made);
  }();
  return dir;
}

std::string WriteItem(const char* name, const Bytes& content) {
  const std::string path = ScratchDirectory() + "/" + name;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr ||
      (!content.empty() && std::fwrite(content.data(), content.size(), 1, f) != 1) ||
      std::fclose(f) != 0)
    std::abort();
  return path;
}

bool Named(const std::string& list_name, const std::string& name) {
  TStringList one;
  one.Add(list_name);
  return bootleaf::TParcel::NameInList(one, name);
}

// A member where a reader found it.
struct TSeen {
  bootleaf::EntryHeader entry;
  std::string name;
  int64_t data_at;
};
TSeen Seen(const bootleaf::TEntryReader& reader) {
  return {reader.Entry(), reader.Name(), reader.DataStart()};
}

// A member as the archive holds it: header, name and stored data.
Bytes Member(bootleaf::TStream& archive, const TSeen& m) {
  uint8_t header[bootleaf::kEntryHeaderSize];
  m.entry.Encode(header);
  Bytes bytes(header, header + sizeof header);
  bytes.insert(bytes.end(), m.name.begin(), m.name.end());
  const std::size_t name_end = bytes.size();
  bytes.resize(name_end + static_cast<std::size_t>(m.entry.stored_size));
  archive.SetPosition(m.data_at);
  archive.ReadBuffer(bytes.data() + name_end, bytes.size() - name_end);
  return bytes;
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "update: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace bootleaf;
  if (size < 2) return 0;
  static constexpr uint8_t kMethods[] = {kMethodRunLength, kMethodLZH, kMethodLZH5, kMethodLZH5};
  const uint8_t choice = data[0];
  const uint8_t method = kMethods[choice & 3];
  const std::size_t a_length = std::min<std::size_t>(data[1], size - 2);
  const Bytes a_content(data + 2, data + 2 + a_length);
  const Bytes new_content = (choice & 0x20) ? Bytes() : Bytes(a_content.rbegin(), a_content.rend());
  TBorrowedStream existing(data + 2 + a_length, size - 2 - a_length);
  const bool has_existing = (choice & 0x80) == 0;

  TArchiveChanges changes;
  std::vector<Bytes> contents;  // of changes.items
  if (choice & 0x08) {
    changes.items.push_back({WriteItem("a.txt", a_content), "a.txt"});
    contents.push_back(a_content);
  }
  if (choice & 0x10) {
    changes.items.push_back({WriteItem("new.bin", new_content), "new.bin"});
    contents.push_back(new_content);
  }
  if (choice & 0x40) changes.deletions.Add("b.txt");

  TParcel parcel;
  parcel.Key = (choice & 0x04) ? 0x01020304 : 0;
  TMemoryStream dest;
  TStringList deleted;
  try {
    parcel.UpdateArchive(dest, has_existing ? &existing : nullptr, changes, method, &deleted);
  } catch (const Exception&) {
    return 0;  // damaged input, or an archive that would grow past its size field
  }

  // The names the result must hold, in any order: the existing members less the deleted ones,
  // the first member of an item's name (in any letter case) under the item's, the other items
  // behind them. The members that stay are copied as stored, byte for byte.
  std::vector<std::string> expected;
  std::vector<bool> replaced;
  std::vector<int64_t> sizes;  // expanded
  std::vector<TSeen> members;  // existing
  TStringList gone;
  if (has_existing) {
    existing.SetPosition(0);
    TParcel walker;
    TEntryReader reader(walker, existing);
    while (reader.Next()) {
      if ((choice & 0x40) && Named("b.txt", reader.Name())) {
        gone.Add(reader.Name());
        continue;
      }
      expected.push_back(reader.Name());
      replaced.push_back(false);
      sizes.push_back(reader.Entry().expanded_size);
      members.push_back(Seen(reader));
    }
  }
  if (!std::equal(gone.begin(), gone.end(), deleted.begin(), deleted.end()))
    Fail("the deleted names are not the members deleted");
  for (std::size_t i = 0; i < changes.items.size(); ++i) {
    const std::string& name = changes.items[i].stored_name;
    std::size_t k = 0;
    while (k < expected.size() && (replaced[k] || !Named(name, expected[k]))) ++k;
    if (k == expected.size()) {
      expected.emplace_back();
      replaced.push_back(false);
      sizes.push_back(0);
    }
    expected[k] = name;
    replaced[k] = true;
    sizes[k] = static_cast<int64_t>(contents[i].size());
  }
  // With no data at all the header's total is 0, and the expansion reads no entry.
  const bool any_data = std::any_of(sizes.begin(), sizes.end(), [](int64_t n) { return n != 0; });
  if (!any_data) expected.clear();
  // (A replaced member is not read: its data may run past the end of a last entry.)
  std::vector<Bytes> kept;
  for (std::size_t k = 0; k < members.size(); ++k)
    if (any_data && !replaced[k]) kept.push_back(Member(existing, members[k]));

  dest.SetPosition(0);
  TParcel check;
  check.Key = parcel.Key;
  TEntryReader reader(check, dest);
  std::vector<std::string> names;
  std::vector<Bytes> written;
  std::vector<bool> found(changes.items.size(), false);
  while (reader.Next()) {
    names.push_back(reader.Name());
    written.push_back(Member(dest, Seen(reader)));
    const EntryHeader& e = reader.Entry();
    for (std::size_t i = 0; i < changes.items.size(); ++i) {
      // A kept member may carry the same name; the new entry is the one with the item's bytes.
      if (found[i] || reader.Name() != changes.items[i].stored_name ||
          e.expanded_size != static_cast<int32_t>(contents[i].size()))
        continue;
      TMemoryStream out;
      try {
        dest.SetPosition(reader.DataStart());
        check.ExpandEntry(out, dest, e.stored_size, e.expanded_size, e.checksum, e.method,
                          reader.MethodId(), e.lock_flag);
      } catch (const Exception&) {
        continue;  // a damaged kept member of that name
      }
      found[i] = out.Bytes() == contents[i];
    }
  }
  if (!reader.ReachedTotal()) Fail("the result ends before its total");
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  if (names != expected) Fail("the result holds other members");
  std::sort(kept.begin(), kept.end());
  std::sort(written.begin(), written.end());
  if (!std::includes(written.begin(), written.end(), kept.begin(), kept.end()))
    Fail("a member that stays is not copied as stored");
  if (any_data && std::find(found.begin(), found.end(), false) != found.end())
    Fail("a new entry does not expand to its file");
  return 0;
}
