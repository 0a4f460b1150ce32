// The multi-file expansion driver: walks the entries of an archive and expands each into its
// output file under the component's TargetPath.
#include <memory>

#include "archive/entry_reader.h"
#include "archive/operations.h"
#include "platform/ascii.h"
#include "platform/filesys.h"

namespace bootleaf {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// Characters up to and including the last separator or ':'; empty when there is none.
std::string DirectoryPart(const std::string& path) {
  const auto cut = path.find_last_of("\\/:");
  return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

}  // namespace

bool NameInList(const TStringList& list, const std::string& name) {
  for (const std::string& item : list) {
    if (item.size() != name.size()) continue;
    bool equal = true;
    for (std::size_t i = 0; i < item.size() && equal; ++i)
      equal = AsciiUpper(item[i]) == AsciiUpper(name[i]);
    if (equal) return true;
  }
  return false;
}

int32_t SpaceAvailable(const std::string& path) {
  int64_t result = INT32_MAX;
  const int64_t free_bytes = DiskFree(path);
  if (free_bytes >= 0) result = free_bytes;
  if (result != INT32_MAX) {
    // A file that will be replaced gives its space back. The path is taken as given: the host
    // may tell letter case apart.
    TFileInfo info;
    if (GetFileInfo(path, info) && info.is_regular) {
      auto existing = TFileStream::OpenRead(path);
      result += existing->Size();
    }
  }
  return result > INT32_MAX ? INT32_MAX : static_cast<int32_t>(result);
}

bool PathIsDirectory(const std::string& path) {
  std::string p = path;
  if (!p.empty() && IsSeparator(p.back())) p.pop_back();
  uint16_t attributes = 0;
  return FindFirst(p, kAttrDirectory, attributes) && (attributes & kAttrDirectory) != 0;
}

void CreateDirectoryPath(const std::string& dir) {
  if (dir.empty()) return;
  std::string d = dir;
  if (IsSeparator(d.back())) d.pop_back();
  if (d.size() < 3 || PathIsDirectory(d)) return;
  CreateDirectoryPath(DirectoryPart(d));
  MakeDirectory(d);
}

void ExpandArchiveEntries(TParcel& parcel, std::string& current_name, TStream& source,
                          TStringList* names) {
  TStringList collected;
  TEntryReader reader(source, parcel.OnRecognize, parcel.Key);
  const std::string& method_id = reader.MethodId();
  current_name.clear();

  bool stopped = false;  // by the application, through OnCheckFile
  while (reader.Next()) {
    const EntryHeader& entry = reader.Entry();
    const std::string& name = reader.Name();
    current_name = name;

    if (names != nullptr && !NameInList(*names, name)) continue;  // the reader skips its data

    const bool rooted = parcel.AllowRootedNames && !name.empty() && name[0] == '\\';
    const std::string joined = rooted ? name : parcel.TargetPath() + name;
    if (joined.size() > static_cast<std::size_t>(kMaxNameLength)) throw EPathTooLong(joined);
    std::string output_path = joined;
    if (parcel.OnCheckFile) {
      parcel.OnCheckFile(output_path, TParcelProcessMode::Expand);
      if (output_path.empty()) continue;
      if (output_path == "*") {
        stopped = true;
        break;
      }
    }
    // The application may map any name where it likes; a name used as stored must stay below
    // the target directory.
    if (output_path == joined) CheckStoredName(name, parcel.AllowRootedNames);

    // Before the file is made: an entry that cannot be expanded would leave an empty one.
    if (!CanExpand(parcel, entry.method)) throw EMethodNotExpandable(entry.method, name);

    if (parcel.SpaceAvailable(output_path) < entry.expanded_size)
      throw EInsufficientDiskSpace(output_path);

    // The target directory (or the directory the application chose) is trusted as the host
    // resolves it; what the archive names below it is walked without following links.
    const std::string& target = parcel.TargetPath();
    const bool below_target = !target.empty() && output_path.size() > target.size() &&
                              output_path.compare(0, target.size(), target) == 0;
    const std::string base = below_target ? target : DirectoryPart(output_path);
    if (parcel.MakeDirectories) CreateDirectoryPath(base);
    TCreateOptions create;
    create.refuse_foreign_owner = parcel.RefuseForeignFiles;
    create.make_directories = parcel.MakeDirectories;
    create.not_this_file = dynamic_cast<const TFileStream*>(&source);
    std::unique_ptr<TFileStream> output =
        TFileStream::CreateNew(base, output_path.substr(base.size()), create);
    try {
      parcel.ExpandEntry(*output, source, entry.stored_size, entry.expanded_size, entry.checksum,
                         entry.method, method_id, entry.lock_flag);
      (void)output->SetDosDateTime(entry.DosDateTime());
      (void)output->SetAttributes(entry.attributes);
      output->Commit();
      collected.Add(output_path);
    } catch (const EDamagedData&) {
      // Damage of the archive: what was written of the entry is kept under its name.
      (void)output->SetAttributes(entry.attributes);
      try {
        output->Commit();
      } catch (const Exception&) {
      }
      throw;
    } catch (...) {
      // A failure of this machine (a write, memory, a thread), a wrong key or a stop: the new
      // file goes, cut where the failure left it, and whatever had the name keeps it.
      output.reset();
      throw;
    }
  }

  // Entries cut off before the total: damage, reported once what came before is written.
  if (!stopped && !reader.ReachedTotal()) {
    current_name.clear();  // the cut is the archive's, not the last entry's
    throw EArchiveCutShort();
  }
  if (names != nullptr) *names = collected;
}

}  // namespace bootleaf
