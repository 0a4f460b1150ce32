// The multi-file expansion driver: walks the entries of an archive and expands each into its
// output file under the component's TargetPath.
#include <memory>

#include "archive/entry_reader.h"
#include "archive/operations.h"
#include "platform/filesys.h"

namespace bootleaf {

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

    if (names != nullptr && !TParcel::NameInList(*names, name))
      continue;  // the reader skips its data

    const std::string joined = parcel.OutputPathOf(name);
    std::string output_path = joined;
    if (parcel.OnCheckFile) {
      parcel.OnCheckFile(output_path, TParcelProcessMode::Expand);
      if (output_path.empty()) continue;
      if (output_path == "*") {
        stopped = true;
        break;
      }
    }
    parcel.CheckEntryOutput(entry, name, joined, output_path);
    std::unique_ptr<TFileStream> output;
    try {
      parcel.WriteEntryFile(entry, output_path, source, method_id, output);
    } catch (const EDamagedData&) {
      // Damage of the archive: what was written of the entry is kept under its name.
      try {
        if (output) output->Commit();
      } catch (const Exception&) {
      }
      throw;
    }
    output->Commit();
    collected.Add(output_path);
  }

  // Entries cut off before the total: damage, reported once what came before is written.
  if (!stopped && !reader.ReachedTotal()) {
    current_name.clear();  // the cut is the archive's, not the last entry's
    throw EArchiveCutShort();
  }
  if (names != nullptr) *names = collected;
}

std::string TParcel::OutputPathOf(const std::string& name) const {
  const bool rooted = AllowRootedNames && !name.empty() && name[0] == '\\';
  std::string joined = rooted ? name : TargetPath() + name;
  if (joined.size() > static_cast<std::size_t>(kMaxNameLength)) throw EPathTooLong(joined);
  return joined;
}

void TParcel::CheckEntryOutput(const EntryHeader& entry, const std::string& name,
                               const std::string& joined, const std::string& output_path) const {
  // The application may map any name where it likes; a name used as stored must stay below
  // the target directory.
  if (output_path == joined) CheckStoredName(name, AllowRootedNames);

  // Before the file is made: an entry that cannot be expanded would leave an empty one.
  if (!CanExpand(*this, entry.method)) throw EMethodNotExpandable(entry.method, name);

  if (SpaceAvailable(output_path) < entry.expanded_size) throw EInsufficientDiskSpace(output_path);
}

void TParcel::WriteEntryFile(const EntryHeader& entry, const std::string& output_path,
                             TStream& source, const std::string& method_id,
                             std::unique_ptr<TFileStream>& output) {
  // The target directory (or the directory the application chose) is trusted as the host
  // resolves it; what the archive names below it is walked without following links.
  const std::string& target = TargetPath();
  const bool below_target = !target.empty() && output_path.size() > target.size() &&
                            output_path.compare(0, target.size(), target) == 0;
  const std::string base = below_target ? target : DirectoryPart(output_path);
  if (MakeDirectories) CreateDirectoryPath(base);
  TCreateOptions create;
  create.refuse_foreign_owner = RefuseForeignFiles;
  create.make_directories = MakeDirectories;
  create.not_this_file = dynamic_cast<const TFileStream*>(&source);
  output = TFileStream::CreateNew(base, output_path.substr(base.size()), create);
  try {
    ExpandEntry(*output, source, entry.stored_size, entry.expanded_size, entry.checksum,
                entry.method, method_id, entry.lock_flag);
    (void)output->SetDosDateTime(entry.DosDateTime());
    (void)output->SetAttributes(entry.attributes);
  } catch (const EDamagedData&) {
    (void)output->SetAttributes(entry.attributes);
    throw;
  } catch (...) {
    // A failure of this machine (a write, memory, a thread), a wrong key or a stop: the new
    // file goes, cut where the failure left it, and whatever had the name keeps it.
    output.reset();
    throw;
  }
}

}  // namespace bootleaf
