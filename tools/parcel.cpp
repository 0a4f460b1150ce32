// parcel: the command-line archiver. Adds to, lists, tests, extracts from and deletes in
// archives, and runs one method's raw stream in either direction.
#include "archive/parcel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <new>
#include <regex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/entry_reader.h"
#include "archive/in_order_crew.h"
#include "archive/member_names.h"
#include "platform/ascii.h"
#include "platform/codepage.h"
#include "platform/filesys.h"
#include "tools/expand_ahead.h"
#include "tools/file_walk.h"
#include "tools/jobs.h"
#include "tools/lha_commands.h"
#include "tools/source_date.h"
#include "tools/stored_name.h"
#include "tools/terminal.h"
#include "tools/version.h"

namespace bootleaf {
namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// A failure already worded for the user.
class EToolError : public Exception {
 public:
  using Exception::Exception;
};

// A mistake in the command line, worded for the user: exit 2.
class EUsageError : public Exception {
 public:
  using Exception::Exception;
};

// An engine name or path as the user reads it: the host's separator, UTF-8, escaped.
std::string Shown(const std::string& ansi) {
  std::string host = ansi;
  std::replace(host.begin(), host.end(), '\\', '/');
  return Escaped(AnsiToUtf8(host));
}

// An output path as the user reads it: without the "./" a relative target was given.
std::string ShownPath(const std::string& ansi) {
  const std::string shown = Shown(ansi);
  return shown.starts_with("./") ? shown.substr(2) : shown;
}

// A path the user gave (UTF-8 already), escaped.
std::string ShownArg(const std::string& utf8) { return Escaped(utf8); }

// Command-line text is UTF-8 here; engine paths and names are Windows-1252.
std::string ToAnsi(const std::string& utf8, const char* what) {
  std::string ansi;
  if (!Utf8ToAnsi(utf8, ansi))
    throw EToolError(std::string(what) + " '" + ShownArg(utf8) +
                     "' has characters the archive's code page (Windows-1252) cannot hold");
  return ansi;
}

// A NAME argument in the archive's code page; "/" and "\" both separate (TMemberIndex).
std::string EntryNameArg(const std::string& utf8) { return ToAnsi(utf8, "Entry name"); }

// Which methods a command codes with: an archive may hold stored entries; a raw stream of the
// stored method would be its input unchanged.
enum class TMethodChoice { Any, Coded };

// A -m value (ParseMethod: a name in any letter case, or its number) of those choice allows.
uint8_t MethodNumber(const std::string& name, TMethodChoice choice) {
  const std::optional<uint8_t> method = ParseMethod(name);
  if (method && (choice == TMethodChoice::Any || *method != kMethodStored)) return *method;
  throw EUsageError("unknown method '" + ShownArg(name) + "' (" +
                    (choice == TMethodChoice::Any ? "NON, " : "") + "RLE, LZH or LH5)");
}

std::string Plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// Standard output as a destination ("-"), for pipes and for timing against tools that print.
class TStandardOutput : public TStream {
 public:
  std::size_t Read(void*, std::size_t) override { return 0; }
  std::size_t Write(const void* buffer, std::size_t count) override {
    const std::size_t n = std::fwrite(buffer, 1, count, stdout);
    if (n < count) throw EWriteError("standard output: write failed");
    return n;
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
  void SetSize(int64_t) override {}
  std::string Name() const override { return "standard output"; }
};

// How a walk over the entries ended.
struct TArchiveEnd {
  bool cut = false;       // the entries end before the header's total: EArchiveCutShort
  int64_t following = 0;  // bytes behind the archive: other data, or entries a total leaves
  int64_t entries = 0;
};

// Visits the entries as the expansion walks them.
template <class Visit>
TArchiveEnd WalkEntries(TParcel& parcel, TStream& source, std::string& method_id, Visit visit) {
  TEntryReader reader(parcel, source);
  method_id = reader.MethodId();
  TArchiveEnd end;
  while (reader.Next()) {
    ++end.entries;
    visit(reader.Entry(), reader.Name(), reader.DataStart());
  }
  end.cut = !reader.ReachedTotal();
  end.following = end.cut ? 0 : source.Size() - reader.End();
  return end;
}

// The stored names of an archive, for the NAME arguments to pick from. A walk that fails keeps
// the names before the failure: the expansion meets the same damage where it lies.
TMemberIndex MemberNames(TStream& source) {
  TMemberIndex members;
  TParcel parcel;
  std::string id;
  try {
    WalkEntries(parcel, source, id,
                [&](const EntryHeader&, const std::string& name, int64_t) { members.Add(name); });
  } catch (const Exception&) {
  }
  source.SetPosition(0);
  return members;
}

// "N bytes follow the last entry", for an archive with more in its file than it counts.
std::string FollowingData(int64_t bytes, int64_t entries) {
  return Plural(bytes, "byte follows", "bytes follow") +
         (entries > 0 ? " the last entry" : " the archive header") +
         " (not part of the archive: its header counts no more)";
}

// The stored method's data are copied without a check; this is the check: the sum the entry
// header promises, the key added for a locked entry.
bool StoredSumMatches(const EntryHeader& e, uint32_t sum, int32_t key) {
  const uint32_t expected = static_cast<uint32_t>(e.checksum);
  return sum == expected || (e.Locked() && static_cast<uint32_t>(KeyedChecksum(
                                               static_cast<int32_t>(sum), key)) == expected);
}

std::string FormatAttributes(uint16_t a) {
  std::string s = "----";
  if (a & kAttrReadOnly) s[0] = 'r';
  if (a & kAttrHidden) s[1] = 'h';
  if (a & kAttrSystem) s[2] = 's';
  if (a & kAttrArchive) s[3] = 'a';
  return s;
}

std::string MethodName(uint8_t m) {
  return m < kMethodIds.size() ? kMethodIds[m] : "#" + std::to_string(m);
}

std::string Ratio(int64_t stored, int64_t expanded) {
  char text[16];
  if (expanded <= 0) return "   -  ";
  std::snprintf(text, sizeof text, "%5.1f%%",
                100.0 * static_cast<double>(stored) / static_cast<double>(expanded));
  return text;
}

// "archive.dat: entry 'x': cause", or without the entry when none was reached.
std::string InContext(const std::string& archive, const std::string& entry,
                      const std::string& cause) {
  if (entry.empty()) return ShownArg(archive) + ": " + cause;
  return ShownArg(archive) + ": entry '" + Shown(entry) + "': " + cause;
}

// Engine messages quote engine paths; the user reads host paths.
std::string HostText(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  for (std::size_t at; (at = text.find("'./")) != std::string::npos;) text.erase(at + 1, 2);
  return Escaped(AnsiToUtf8(text));
}

// The kinds of failure, by which parcel decides what it says, whether an output file is kept and
// the exit status.
enum class TFailure {
  Usage,         // the command line: exit 2
  Worded,        // parcel's own, worded for the user with its file named
  DamagedEntry,  // damage inside an entry's data: the file written so far is kept
  Damaged,       // any other damage of the archive
  Cancelled,     // a stop asked for
  Opening,       // a file that cannot be opened: the message names it
  FileSystem,    // any other failure to read, write or make a file
  Memory,
  Other,
};

// The kind of the exception being handled: to be called inside a catch block.
TFailure CurrentFailure() {
  try {
    throw;
  } catch (const EUsageError&) {
    return TFailure::Usage;
  } catch (const EToolError&) {
    return TFailure::Worded;
  } catch (const EDamagedEntry&) {
    return TFailure::DamagedEntry;
  } catch (const EDamagedData&) {
    return TFailure::Damaged;
  } catch (const ECancelled&) {
    return TFailure::Cancelled;
  } catch (const EFOpenError&) {
    return TFailure::Opening;
  } catch (const EStreamError&) {
    return TFailure::FileSystem;
  } catch (const EInOutError&) {
    return TFailure::FileSystem;
  } catch (const EOutOfMemory&) {
    return TFailure::Memory;
  } catch (const std::bad_alloc&) {
    return TFailure::Memory;
  } catch (...) {
    return TFailure::Other;
  }
}

bool IsDamage(TFailure kind) { return kind == TFailure::DamagedEntry || kind == TFailure::Damaged; }

// Any failure as the user reads it; the C++ library's own say what failed in their words.
std::string FailureText(const std::exception& e, TFailure kind) {
  if (kind == TFailure::Memory) return EOutOfMemory().what();
  return HostText(e.what());
}

// What a file looked like before the engine wrote to its name: so that a failure can say
// whether the name still holds what it held.
struct TFileState {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;

  static TFileState Of(const std::string& ansi_path) {
    TFileState state;
    struct stat st {};
    if (::lstat(HostPath(ansi_path).c_str(), &st) != 0) return state;
    state.exists = true;
    state.device = st.st_dev;
    state.inode = st.st_ino;
    return state;
  }
  // A file takes its name by a rename once complete, so a name written holds another file.
  bool operator==(const TFileState&) const = default;
};

// " ('x.dat' was left as it was)" when path holds what it held before, else empty; for a name
// that held nothing, " ('x.dat' was not written)".
std::string LeftAsItWas(const std::string& ansi_path, const TFileState& before) {
  if (TFileState::Of(ansi_path) != before) return "";
  return " ('" + ShownPath(ansi_path) +
         (before.exists ? "' was left as it was)" : "' was not written)");
}

// --- the commands ------------------------------------------------------------------------------

struct Options {
  bool quiet = false;
  bool verbose = false;
  std::string method;  // empty: the archive's own, LZH for a new one
  int64_t key = 0;
  bool recurse = false;
  bool fresh = false;
  std::string directory;
  bool make_directories = true;  // -p is accepted; missing directories are always made
  bool absolute_names = false;
  bool overwrite = false;
  bool skip_existing = false;
  std::string archive;  // as shown; "standard input" for "-"
  std::string source;   // the file to read the archive from: archive, or a copy of a pipe
  std::vector<std::string> paths;
  std::vector<std::string> excludes;  // a, x: patterns of names left out
  bool bare = false;                  // l: names alone
  std::string in, out;
  int64_t expanded_size = -1;
  int jobs = 0;              // threads that compress; 0: as many as the hardware runs
  std::string name_charset;  // LHA archives: the code page of their names
  bool links = false;        // LHA archives: make their symbolic links
};

// The archive to read. The engine reads a file too short for an archive header as an empty
// archive; a user who names one is told what it is.
std::unique_ptr<TFileStream> OpenArchive(const Options& o) {
  auto source = TFileStream::OpenRead(ToAnsi(o.source, "Archive name"));
  const int64_t size = source->Size();
  if (size < kArchiveHeaderSize)
    throw EToolError("'" + ShownArg(o.archive) + "' is not an archive (" +
                     Plural(size, "byte", "bytes") + ", shorter than an archive header)");
  return source;
}

// True when one of the --exclude patterns takes the stored name.
bool Excluded(const Options& o, const std::string& stored_name) {
  for (const std::string& pattern : o.excludes)
    if (NameMatches(EntryNameArg(pattern), stored_name)) return true;
  return false;
}

// The entries a command takes: all, or those of the stored names chosen.
struct TSelection {
  bool all = true;
  std::set<std::string> names;
  bool Takes(const std::string& name) const { return all || names.count(name) != 0; }
};

// The members the NAME arguments take (TMemberIndex::Select: the exact name first, else any
// letter case, else as a pattern or a directory), less those --exclude takes. Raises when the
// names given take none.
TSelection ChosenMembers(const Options& o, TStream& source) {
  TSelection chosen;
  if (o.paths.empty() && o.excludes.empty()) return chosen;
  const TMemberIndex members = MemberNames(source);
  chosen.all = false;
  bool any = false;
  const auto take = [&](std::size_t m) {
    any = true;
    if (!Excluded(o, members.Name(m))) chosen.names.insert(members.Name(m));
  };
  for (const std::string& n : o.paths)
    for (const std::size_t m : members.Select(EntryNameArg(n))) take(m);
  if (o.paths.empty())
    for (std::size_t m = 0; m < members.Count(); ++m) take(m);
  if (!o.paths.empty() && !any) throw EToolError("no entry matched the names given");
  return chosen;
}

bool HasDotDot(const std::string& host) {
  return host == ".." || host.starts_with("../") || host.ends_with("/..") ||
         host.find("/../") != std::string::npos;
}

struct TCollector {
  TConsole& console;
  const Options& options;
  const std::string& archive_host;
  bool recurse;
  std::vector<TArchiveItem> items;
  // Folded stored names (FoldedName), to keep the first of a repeated name and to refuse two
  // that differ only in letter case: the archive's names match in any case, so one would take
  // the other's place, and Windows could not hold both.
  std::unordered_map<std::string, std::size_t> by_folded;
  bool passed_over = false;  // a link that leads nowhere was not added: the exit status tells

  void Collect(const std::string& given) {
    WalkPaths(given, recurse, [&](const std::string& host_path, TWalkKind kind, int error) {
      switch (kind) {
        case TWalkKind::File:
          return AddFile(host_path);
        case TWalkKind::Directory:
          throw EToolError(ShownArg(host_path) + ": is a directory (use -r to add its files)");
        case TWalkKind::Special:
          // A FIFO or device has no size to record before its data, as the format needs; tar
          // skips such files the same way.
          return console.Message("parcel: warning: '" + ShownArg(host_path) +
                                 "' is not a regular file: not added");
        case TWalkKind::BrokenLink:
        case TWalkKind::LoopingLink:
          passed_over = true;
          return console.Message("parcel: warning: '" + ShownArg(host_path) +
                                 (kind == TWalkKind::BrokenLink
                                      ? "' is a symbolic link to nothing: not added"
                                      : "' is a symbolic link that loops: not added"));
        case TWalkKind::Missing:
          throw EToolError(ShownArg(host_path) + ": no such file or directory");
        case TWalkKind::Unreadable:
          throw EToolError(ShownArg(host_path) + ": " + std::strerror(error));
      }
    });
  }

  void AddFile(const std::string& host_path) {
    struct stat self {
    }, candidate{};
    if (::stat(archive_host.c_str(), &self) == 0 && ::stat(host_path.c_str(), &candidate) == 0 &&
        self.st_dev == candidate.st_dev && self.st_ino == candidate.st_ino) {
      console.Message("parcel: warning: '" + ShownArg(host_path) +
                      "' is the archive itself: not added");
      return;
    }
    const std::string ansi_path = ToAnsi(host_path, "File name");
    const TStrippedName cut = StripLeading(host_path);
    if (cut.stored.empty() || HasDotDot(cut.stored))
      throw EToolError(ShownArg(host_path) + ": a name with a '..' component cannot be stored");
    std::string stored = ToAnsi(cut.stored, "File name");
    std::replace(stored.begin(), stored.end(), '/', '\\');
    if (Excluded(options, stored)) return;
    const auto [at, added] = by_folded.try_emplace(FoldedName(stored), items.size());
    if (!added) {
      const TArchiveItem& first = items[at->second];
      if (first.stored_name == stored) return;  // the same name given twice
      throw EToolError("'" + ShownArg(AnsiToUtf8(first.source_path)) + "' and '" +
                       ShownArg(host_path) +
                       "' differ only in letter case, and an archive cannot hold both (its "
                       "names match in any case); nothing written");
    }
    items.push_back({ansi_path, stored});
  }

  void CollectArgument(const std::string& given) {
    const TStrippedName cut = StripLeading(given);
    if (!cut.removed.empty())
      console.Message("parcel: warning: removing leading '" + ShownArg(cut.removed) + "' from '" +
                      ShownArg(given) + "'");
    Collect(given);
  }
};

// Writes the archive under a new name in its directory and renames it into place, so a
// failure or an interrupt leaves the old archive as it was; a failure says so.
void RewriteArchive(const Options& o, TParcel& parcel, const TArchiveChanges& changes,
                    uint8_t method, bool use_existing, TStringList* deleted) {
  const std::string archive_ansi = ToAnsi(o.archive, "Archive name");
  std::unique_ptr<TFileStream> existing;
  if (use_existing) existing = TFileStream::OpenRead(archive_ansi);
  const TFileState before = TFileState::Of(archive_ansi);
  try {
    const auto cut = archive_ansi.find_last_of("\\/");
    const std::string directory = cut == std::string::npos ? "" : archive_ansi.substr(0, cut + 1);
    auto dest = TFileStream::CreateNew(directory, archive_ansi.substr(directory.size()));
    parcel.UpdateArchive(*dest, existing.get(), changes, method, deleted);
    dest->Flush();
    existing.reset();
    dest->Commit();
  } catch (const std::exception& e) {
    existing.reset();
    throw EToolError(
        InContext(o.archive, parcel.CurrentEntryName(),
                  FailureText(e, CurrentFailure()) + LeftAsItWas(archive_ansi, before)));
  }
}

// An existing archive to update, or none. A file that is not an archive is never replaced; what
// follows the archive in its file is not carried over, with a warning.
bool ArchiveToUpdate(const Options& o, TConsole& console, std::string& method_id,
                     TMemberIndex& members) {
  if (o.fresh) return false;
  TFileInfo info;
  const std::string ansi = ToAnsi(o.archive, "Archive name");
  if (!GetFileInfo(ansi, info)) return false;
  if (info.is_directory) throw EToolError(ShownArg(o.archive) + ": is a directory");
  if (info.size == 0) return false;
  if (info.size < kArchiveHeaderSize)
    throw EToolError(ShownArg(o.archive) + ": not an archive (use -n to replace it)");
  auto source = TFileStream::OpenRead(ansi);
  TParcel parcel;
  const TArchiveEnd end =
      WalkEntries(parcel, *source, method_id,
                  [&](const EntryHeader&, const std::string& name, int64_t) { members.Add(name); });
  if (end.cut) throw EArchiveCutShort();
  if (end.following > 0)
    console.Message("parcel: warning: " + ShownArg(o.archive) + ": " +
                    FollowingData(end.following, end.entries) +
                    "; the new archive leaves them out");
  return true;
}

int Add(const Options& o, TConsole& console) {
  TCollector collector{console, o, o.archive, o.recurse, {}, {}};
  for (const std::string& p : o.paths) collector.CollectArgument(p);
  if (collector.items.empty()) throw EToolError("nothing to add");

  std::string existing_id;
  TMemberIndex members;
  bool update = false;
  try {
    update = ArchiveToUpdate(o, console, existing_id, members);
  } catch (const EToolError&) {
    throw;
  } catch (const Exception& e) {
    throw EToolError(InContext(o.archive, "", HostText(e.what())) + " (use -n to replace it)");
  }
  uint8_t method = kMethodLZH;
  if (!o.method.empty()) {
    method = MethodNumber(o.method, TMethodChoice::Any);
  } else if (update) {
    for (uint8_t i = 0; i < kMethodIds.size(); ++i)
      if (existing_id == kMethodIds[i] && i != kMethodCustom) method = i;
  }

  TParcel parcel;
  parcel.Key = static_cast<int32_t>(o.key);
  parcel.CompressionMargin = 1;  // keep an entry whole unless coding saves at least a byte
  parcel.CompressionThreads = CompressionThreadsFor(o.jobs);
  parcel.FixedDosDateTime = SourceDateEpoch();
  parcel.CodeEntriesAtOnce = true;
  parcel.OnShowProgress = [&](int32_t& p) {
    console.Progress(Shown(parcel.CurrentEntryName()), p);
  };
  TArchiveChanges changes;
  changes.items = collector.items;
  try {
    RewriteArchive(o, parcel, changes, method, update, nullptr);
  } catch (const EFOpenError& e) {
    throw EToolError(InContext(o.archive, "", HostText(e.what())));  // the archive itself
  }
  console.EndProgress();

  int64_t replaced = 0;
  for (const TArchiveItem& item : changes.items) {
    const bool was_there = !members.Find(item.stored_name).empty();
    replaced += was_there;
    if (o.verbose) console.Line((was_there ? "replaced " : "added ") + Shown(item.stored_name));
  }
  const int64_t added = static_cast<int64_t>(changes.items.size()) - replaced;
  const int64_t in_all = static_cast<int64_t>(members.Count()) + added;
  console.Line(ShownArg(o.archive) + ": " + Plural(added, "file", "files") + " added, " +
               std::to_string(replaced) + " replaced, " + Plural(in_all, "file", "files") +
               " in the archive");
  return collector.passed_over ? kExitFailure : 0;
}

int Delete(const Options& o, TConsole& console) {
  TArchiveChanges changes;
  std::string id;
  TMemberIndex members;
  TParcel parcel;
  TStringList deleted;
  try {
    if (!ArchiveToUpdate(o, console, id, members)) {
      (void)TFileStream::OpenRead(ToAnsi(o.archive, "Archive name"));  // says why it cannot
      throw EToolError(ShownArg(o.archive) + ": an empty file; nothing to delete");
    }
    // Every name must match: a typo deletes nothing rather than part of what was meant. The
    // members are deleted by their stored names, so that a pattern reaches no other member.
    std::set<std::size_t> doomed;
    for (const std::string& n : o.paths) {
      const std::vector<std::size_t> taken = members.Select(EntryNameArg(n));
      if (taken.empty())
        throw EToolError(ShownArg(o.archive) + ": no entry named '" + ShownArg(n) +
                         "'; nothing deleted");
      doomed.insert(taken.begin(), taken.end());
    }
    for (const std::size_t m : doomed) changes.deletions.Add(members.Name(m));
    RewriteArchive(o, parcel, changes, kMethodLZH, true, &deleted);
  } catch (const EToolError&) {
    throw;
  } catch (const EFOpenError&) {
    throw;  // names the archive already
  } catch (const Exception& e) {
    throw EToolError(InContext(o.archive, parcel.CurrentEntryName(), HostText(e.what())));
  }
  if (o.verbose)
    for (const std::string& name : deleted) console.Line("deleted " + Shown(name));
  const auto n = static_cast<int64_t>(deleted.Count());
  console.Line(ShownArg(o.archive) + ": " + Plural(n, "file", "files") + " deleted, " +
               Plural(static_cast<int64_t>(members.Count()) - n, "file", "files") +
               " in the archive");
  return 0;
}

// The stored entries whose data do not match their checksum, by name, of those chosen (all
// when none was named).
std::set<std::string> BadStoredEntries(TStream& source, const TSelection& chosen, int32_t key) {
  std::set<std::string> bad;
  TParcel parcel;
  std::string id;
  WalkEntries(parcel, source, id, [&](const EntryHeader& e, const std::string& name, int64_t) {
    if (e.method != kMethodStored || !chosen.Takes(name)) return;
    TSumSink sum;
    if (e.stored_size > 0 && source.Size() - source.Position() >= e.stored_size)
      sum.CopyFrom(source, e.stored_size);
    if (!StoredSumMatches(e, sum.Sum(), key)) bad.insert(name);
  });
  return bad;
}

// Puts a damaged entry's file in place as far as it was written, as the engine keeps it; a
// failure to do so goes unsaid, the damage is what is reported.
void KeepDamaged(std::unique_ptr<TFileStream>& file) {
  try {
    if (file) file->Commit();
  } catch (const Exception&) {
  }
}

// x's expansion with the entries written on threads, each through the component's own careful
// path (TParcel::WriteEntryFile) on its own handle of the archive, and put in place in archive
// order: OnCheckFile runs on this thread for every entry in turn, so that lines, questions,
// counts and the failure reported are those of the engine's walk, and so is what stays on disk.
// An entry whose file exists already (or that a name before it in the archive takes) is
// written in its turn here, unless -f replaces it silently; one that may be asked about keeps
// every later entry waiting for the answer; one of a name written before in this run waits
// until that one is in place, so that it replaces it as it would in turn. Directories that
// entries after a failure made ahead are removed again. current receives the name of the entry
// being handled, as the component's would.
void ExpandAtOnce(TParcel& parcel, const Options& o, TConsole& console, const TSelection& chosen,
                  const TStringList* names, std::string& current, int threads) {
  struct Entry {
    EntryHeader header;
    std::string name;
    int64_t data_at = 0;
    std::string joined;               // OutputPathOf
    std::exception_ptr path_failure;  // of OutputPathOf, met in the entry's turn
    bool ahead = false;               // written on a worker
  };
  auto source = TFileStream::OpenRead(ToAnsi(o.source, "Archive name"));
  std::string id;
  std::vector<Entry> entries;
  std::string last_read;  // the name the walk last read, which a failure of the walk names
  std::exception_ptr walk_failure;
  TArchiveEnd end;
  try {
    end = WalkEntries(parcel, *source, id,
                      [&](const EntryHeader& e, const std::string& name, int64_t data_at) {
                        last_read = name;
                        if (names != nullptr && !TParcel::NameInList(*names, name)) return;
                        Entry entry{e, name, data_at, {}, {}, false};
                        try {
                          entry.joined = parcel.OutputPathOf(name);
                        } catch (...) {
                          entry.path_failure = std::current_exception();
                        }
                        entries.push_back(std::move(entry));
                      });
  } catch (...) {
    if (id.empty()) throw;  // the archive header: before any entry
    walk_failure = std::current_exception();
  }

  // Which entries go ahead, and the gate of each: the count of entries done that it waits for.
  const bool may_ask = console.Interactive() && !o.overwrite && !o.skip_existing;
  std::vector<int64_t> costs(entries.size(), 0);
  std::vector<int> gates(entries.size(), 0);
  int barrier = 0;  // every entry after one that may be asked about waits for its answer
  // The directories entries below the target need that are not there yet, each with the first
  // entry that needs it: what a failure leaves of them is what the entries before it made.
  std::vector<std::pair<std::string, std::size_t>> new_directories;
  std::set<std::string> seen_directories;
  const std::string target_host = HostPath(parcel.TargetPath());
  std::vector<std::string> target_missing;  // the target and its missing parents, outermost last
  for (std::string host = target_host; host.size() > 1;) {
    if (host.back() == '/') host.pop_back();
    struct stat st {};
    if (::lstat(host.c_str(), &st) == 0) break;
    target_missing.push_back(host);
    const auto cut = host.find_last_of('/');
    if (cut == std::string::npos) break;
    host.resize(cut + 1);
  }
  // Its directories below the target, as an entry's host path names them (the target's own
  // come with the first entry written).
  const auto directories_of = [&](const std::string& host) {
    std::vector<std::string> directories;
    for (std::size_t at = host.find('/', target_host.size()); at != std::string::npos;
         at = host.find('/', at + 1))
      directories.push_back(host.substr(0, at));
    return directories;
  };
  const auto note_new = [&](const std::string& directory, std::size_t k) {
    if (!seen_directories.insert(directory).second) return;
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) new_directories.emplace_back(directory, k);
  };
  // An entry waits for the last one before it that writes its name, or a file where it needs a
  // directory, or needs a directory where it writes a file: in turn the later meets what the
  // earlier left.
  std::unordered_map<std::string, std::size_t> file_of, directory_of;
  for (std::size_t k = 0; k < entries.size(); ++k) {
    Entry& entry = entries[k];
    gates[k] = barrier;
    if (entry.path_failure || !chosen.Takes(entry.name)) continue;
    const std::string host = HostPath(entry.joined);
    bool below = host.size() > target_host.size() && host.starts_with(target_host) &&
                 entry.joined.starts_with(parcel.TargetPath());
    try {
      CheckStoredName(entry.name, parcel.AllowRootedNames);
    } catch (const Exception&) {
      below = false;  // refused in its turn
    }
    int gate = gates[k];
    const auto after = [&](const std::unordered_map<std::string, std::size_t>& last,
                           const std::string& key) {
      const auto found = last.find(key);
      if (found != last.end()) gate = std::max(gate, static_cast<int>(found->second) + 1);
      return found != last.end();
    };
    const bool repeated = after(file_of, host);
    after(directory_of, host);
    const std::vector<std::string> directories = directories_of(host);
    for (const std::string& directory : directories) after(file_of, directory);
    gates[k] = gate;
    file_of[host] = k;
    for (const std::string& directory : directories) directory_of[directory] = k;
    TFileInfo info;
    const bool taken = repeated || (GetFileInfo(entry.joined, info) && !info.is_directory);
    if (!below || (taken && !o.overwrite)) {
      if (taken && may_ask) barrier = static_cast<int>(k) + 1;
      continue;
    }
    for (auto it = target_missing.rbegin(); it != target_missing.rend(); ++it) note_new(*it, k);
    target_missing.clear();
    for (const std::string& directory : directories) note_new(directory, k);
    entry.ahead = true;
    costs[k] = 1;
  }

  // The component makes the target itself when an entry is written, looking first whether it
  // is there, which entries written at once would race at. Made here before any of them, it is
  // listed with the first entry that goes ahead, and removed again when in turn no entry would
  // have made it; a failure here is met by that entry.
  if (std::find(costs.begin(), costs.end(), 1) != costs.end() && parcel.MakeDirectories) {
    try {
      TParcel::CreateDirectoryPath(parcel.TargetPath());
    } catch (const Exception&) {
    }
  }

  parcel.OnShowProgress = [&](int32_t& p) { console.Progress(Shown(current), p); };
  std::vector<TParcel> own(static_cast<std::size_t>(threads), parcel);
  std::vector<std::unique_ptr<TFileStream>> handles(own.size());
  for (TParcel& worker : own) worker.OnCheckFile = nullptr;
  const std::string archive_ansi = ToAnsi(o.source, "Archive name");
  const auto prepare = [&](std::size_t worker, std::size_t k) {
    TPrepared prepared;
    const Entry& entry = entries[k];
    if (!entry.ahead) return prepared;
    TParcel& mine = own[worker];
    mine.OnShowProgress = [&](int32_t& p) { prepared.progress.push_back(p); };
    try {
      std::unique_ptr<TFileStream>& handle = handles[worker];
      if (!handle) handle = TFileStream::OpenRead(archive_ansi);
      handle->SetPosition(entry.data_at);
      mine.CheckEntryOutput(entry.header, entry.name, entry.joined, entry.joined);
      prepared.checked = true;
      mine.WriteEntryFile(entry.header, entry.joined, *handle, id, prepared.file);
    } catch (...) {
      prepared.failure = std::current_exception();
    }
    return prepared;
  };

  std::size_t made_before = entries.size();  // entries whose directories stay
  bool stopped = false;
  try {
    TInOrderCrew<TPrepared> crew(threads, costs, kFilesAhead, prepare, gates);
    for (std::size_t k = 0; k < entries.size(); ++k) {
      const Entry& entry = entries[k];
      current = entry.name;
      made_before = k;
      TPrepared prepared = crew.Take(k);
      if (entry.path_failure) std::rethrow_exception(entry.path_failure);
      std::string path = entry.joined;
      parcel.OnCheckFile(path, TParcelProcessMode::Expand);
      if (path == "*") {
        stopped = true;
        break;
      }
      if (!path.empty()) {
        if (entry.ahead && path == entry.joined) {
          for (int32_t p : prepared.progress) parcel.OnShowProgress(p);
          made_before = k + (prepared.checked ? 1 : 0);
          if (prepared.failure) {
            try {
              std::rethrow_exception(prepared.failure);
            } catch (const EDamagedData&) {
              KeepDamaged(prepared.file);
              throw;
            }
          }
          prepared.file->Commit();
        } else {
          // In its turn, as the engine's walk writes it.
          parcel.CheckEntryOutput(entry.header, entry.name, entry.joined, path);
          made_before = k + 1;
          source->SetPosition(entry.data_at);
          std::unique_ptr<TFileStream> file;
          try {
            parcel.WriteEntryFile(entry.header, path, *source, id, file);
          } catch (const EDamagedData&) {
            KeepDamaged(file);
            throw;
          }
          file->Commit();
        }
      }
      crew.Reached(static_cast<int>(k) + 1);
    }
    made_before = entries.size();
  } catch (...) {
    // The crew is gone, and with it every new file not in place.
    for (auto it = new_directories.rbegin(); it != new_directories.rend(); ++it)
      if (it->second >= made_before) (void)::rmdir(it->first.c_str());
    throw;
  }
  if (stopped) return;
  if (walk_failure) {
    current = last_read;
    std::rethrow_exception(walk_failure);
  }
  if (end.cut) {
    current.clear();  // the cut is the archive's, not the last entry's
    throw EArchiveCutShort();
  }
}

int Extract(const Options& o, TConsole& console) {
  TParcel parcel;
  parcel.Key = static_cast<int32_t>(o.key);
  parcel.MakeDirectories = o.make_directories;
  parcel.AllowRootedNames = o.absolute_names;
  // A relative target is given as "./DIR": the engine makes the directories of a path only
  // from its third character on (it expects a drive "C:\" in front), so "o/s" would never
  // get its "o".
  std::string target = o.directory.empty() ? "." : o.directory;
  if (!target.starts_with("/") && !target.starts_with("./") && target != ".")
    target = "./" + target;
  parcel.SetTargetPath(ToAnsi(target, "Directory"));
  parcel.OnShowProgress = [&](int32_t& p) {
    console.Progress(Shown(parcel.CurrentEntryName()), p);
  };

  const std::string archive_ansi = ToAnsi(o.source, "Archive name");
  TSelection chosen;
  std::set<std::string> bad_stored;
  {
    auto source = OpenArchive(o);
    chosen = ChosenMembers(o, *source);
    try {
      bad_stored = BadStoredEntries(*source, chosen, parcel.Key);
    } catch (const Exception&) {
      // The expansion below meets the same damage and reports it where it is.
    }
  }
  // The engine selects in any letter case; the members chosen are told apart below by their
  // exact names, for an archive that holds two names differing only in case.
  TStringList names;
  for (const std::string& name : chosen.names) names.Add(name);

  // With -j above 1 the tool walks the entries itself and writes them on threads.
  const int threads = CompressionThreadsFor(o.jobs);
  const bool at_once = threads > 1;
  std::string current;  // the entry being handled, when the tool walks the entries itself
  const auto entry_name = [&]() -> const std::string& {
    return at_once ? current : parcel.CurrentEntryName();
  };

  TOverwritePolicy policy(console, o.overwrite, o.skip_existing);
  std::string output_path;   // of the entry the engine was last told to write
  TFileState output_before;  // what that name held then
  int64_t written = 0, damaged = 0;
  std::string pending_warning;
  const auto warn_pending = [&] {
    if (pending_warning.empty()) return;
    console.Message(pending_warning);
    pending_warning.clear();
  };
  parcel.OnCheckFile = [&](std::string& path, TParcelProcessMode) {
    warn_pending();
    output_path.clear();
    if (!chosen.Takes(entry_name())) {
      path.clear();
      return;
    }
    TFileInfo info;  // a directory of the name is for the engine to refuse
    const bool exists = GetFileInfo(path, info) && !info.is_directory;
    if (exists && !policy.MayReplace(ShownPath(path))) {
      path = policy.Quit() ? "*" : "";
      return;
    }
    output_path = path;
    output_before = TFileState::Of(path);
    ++written;
    if (o.verbose) console.Line(ShownPath(path));
    if (bad_stored.count(entry_name())) {
      ++damaged;
      pending_warning =
          "parcel: warning: " +
          InContext(o.archive, entry_name(),
                    "stored data do not match the checksum (written as '" + ShownPath(path) + "')");
    }
  };

  try {
    if (at_once)
      ExpandAtOnce(parcel, o, console, chosen, chosen.all ? nullptr : &names, current, threads);
    else
      parcel.ExpandArchiveFile(archive_ansi, chosen.all ? nullptr : &names);
  } catch (const EFOpenError& e) {
    if (entry_name().empty()) throw;  // the archive itself: the message names it
    throw EToolError(InContext(o.archive, entry_name(), HostText(e.what())));
  } catch (const std::exception& e) {
    // The engine keeps what it wrote of a damaged entry, and nothing of one that any other
    // failure (of this machine, the key, a stop) cut short: say which, and where. A name that
    // holds another file than before the entry was written to it after all.
    const TFailure kind = CurrentFailure();
    std::string cause = FailureText(e, kind);
    if (!output_path.empty()) {
      const bool changed = TFileState::Of(output_path) != output_before;
      if (kind == TFailure::DamagedEntry && changed)
        cause += " (the damaged file '" + ShownPath(output_path) + "' was kept)";
      else if (!IsDamage(kind))
        cause += LeftAsItWas(output_path, output_before);
    }
    warn_pending();
    throw EToolError(InContext(o.archive, entry_name(), cause));
  }
  warn_pending();
  console.EndProgress();
  std::string summary =
      ShownArg(o.archive) + ": " + Plural(written, "file", "files") + " extracted";
  if (policy.Kept() > 0) summary += ", " + std::to_string(policy.Kept()) + " existing kept";
  if (policy.Refused() > 0) summary += ", " + std::to_string(policy.Refused()) + " refused";
  if (policy.Quit()) summary += ", stopped";
  console.Line(summary);
  return policy.Refused() > 0 || policy.Quit() || damaged > 0 ? kExitFailure : 0;
}

int List(const Options& o, TConsole& console) {
  TParcel parcel;
  auto source = OpenArchive(o);
  const TSelection chosen = ChosenMembers(o, *source);
  std::string id;
  int64_t files = 0, expanded = 0, stored = 0;
  std::vector<std::string> rows;
  TArchiveEnd end;
  std::string failure;  // what ended the listing early; the entries before it are listed
  try {
    end = WalkEntries(
        parcel, *source, id, [&](const EntryHeader& e, const std::string& name, int64_t) {
          if (!chosen.Takes(name)) return;
          if (o.bare) {
            rows.push_back(Shown(name));
            return;
          }
          char line[512];
          std::snprintf(
              line, sizeof line, "%10" PRId32 " %10" PRId32 " %s  %-4s %s %s %-6s %08" PRIX32 "  ",
              e.expanded_size, e.stored_size, Ratio(e.stored_size, e.expanded_size).c_str(),
              MethodName(e.method).c_str(), FormatDosDateTime(e.file_date, e.file_time).c_str(),
              FormatAttributes(e.attributes).c_str(), e.Locked() ? "locked" : "",
              static_cast<uint32_t>(e.checksum));
          rows.push_back(line + Shown(name));
          ++files;
          expanded += e.expanded_size;
          stored += e.stored_size;
        });
    if (end.cut) failure = EArchiveCutShort().what();
  } catch (const Exception& e) {
    if (id.empty()) throw;  // the archive header: there is nothing to list
    failure = HostText(e.what());
  }
  if (o.bare && !console.Quiet()) {
    for (const auto& r : rows) std::printf("%s\n", r.c_str());
  } else if (!console.Quiet()) {
    std::printf("Archive %s, method %s\n", ShownArg(o.archive).c_str(), Escaped(id).c_str());
    std::printf("%10s %10s %6s  %-4s %-19s %-4s %-6s %-8s  %s\n", "Size", "Stored", "Ratio", "Meth",
                "Date       Time", "Attr", "Lock", "Checksum", "Name");
    for (const auto& r : rows) std::printf("%s\n", r.c_str());
    std::printf("%10" PRId64 " %10" PRId64 " %s  %" PRId64 " %s\n", expanded, stored,
                Ratio(stored, expanded).c_str(), files, files == 1 ? "file" : "files");
  }
  std::fflush(stdout);
  if (!failure.empty()) throw EToolError(InContext(o.archive, "", failure));
  // Other data may follow an archive, but so may files a total of 0 never reaches: say so.
  if (end.following > 0)
    console.Message("parcel: warning: " + ShownArg(o.archive) + ": " +
                    FollowingData(end.following, end.entries));
  return 0;
}

// Expands one entry at data_at of source into sink, checked as ExpandEach checks it.
void ExpandOne(TParcel& parcel, TStream& source, TStream* sink, const EntryHeader& e,
               int64_t data_at, const std::string& id) {
  source.SetPosition(data_at);
  TSumSink summed(sink);
  parcel.ExpandEntry(summed, source, e.stored_size, e.expanded_size, e.checksum, e.method, id,
                     e.lock_flag);
  if (e.method == kMethodStored && !StoredSumMatches(e, summed.Sum(), parcel.Key))
    throw EBadChecksum();
}

// ExpandEach with the entries expanded on threads, each by its own component on its own handle
// of the archive, and passed on in archive order: the output, the messages and the failure
// reported are those of one entry after another.
TArchiveEnd ExpandOnThreads(const Options& o, TConsole& console, TStream* sink, int64_t& files,
                            const std::function<void(const std::string&)>& done, int threads) {
  struct Entry {
    EntryHeader header;
    std::string name;
    int64_t data_at;
  };
  TParcel parcel;
  parcel.Key = static_cast<int32_t>(o.key);
  std::string current;
  if (sink == nullptr)
    parcel.OnShowProgress = [&](int32_t& p) { console.Progress(Shown(current), p); };
  auto source = OpenArchive(o);
  const TSelection chosen = ChosenMembers(o, *source);
  const std::string archive_ansi = ToAnsi(o.source, "Archive name");
  std::string id;
  files = 0;
  TArchiveEnd end;
  std::vector<Entry> entries;
  std::exception_ptr walk_failure;  // met after the entries read so far, as in the one walk
  try {
    end = WalkEntries(parcel, *source, id,
                      [&](const EntryHeader& e, const std::string& name, int64_t data_at) {
                        if (chosen.Takes(name)) entries.push_back({e, name, data_at});
                      });
  } catch (...) {
    if (id.empty()) throw;  // the archive header: before any entry
    walk_failure = std::current_exception();
  }
  // One handle of the archive a worker, opened at its first entry.
  std::vector<std::unique_ptr<TFileStream>> handles(static_cast<std::size_t>(threads));
  const auto expand = [&](std::size_t worker, std::size_t k, TStream* bytes,
                          const TExpandAhead::TProgress& progress) {
    const Entry& entry = entries[k];
    TParcel own;
    own.Key = parcel.Key;
    if (sink == nullptr) own.OnShowProgress = progress;
    std::unique_ptr<TFileStream>& handle = handles[worker];
    if (!handle) handle = TFileStream::OpenRead(archive_ansi);
    ExpandOne(own, *handle, bytes, entry.header, entry.data_at, id);
  };
  try {
    {
      std::vector<int64_t> sizes;
      for (const Entry& entry : entries) sizes.push_back(entry.header.expanded_size);
      TExpandAhead ahead(threads, sizes, sink != nullptr, expand);
      for (std::size_t k = 0; k < entries.size(); ++k) {
        const Entry& entry = entries[k];
        current = entry.name;
        const TExpanded expanded = ahead.Take(k);
        if (expanded.ahead)
          TExpandAhead::PassOn(expanded, parcel.OnShowProgress, sink);
        else
          ExpandOne(parcel, *source, sink, entry.header, entry.data_at, id);
        ++files;
        done(entry.name);
      }
    }
    if (walk_failure) std::rethrow_exception(walk_failure);
    if (end.cut) {
      current.clear();  // the cut is the archive's, not the last entry's
      throw EArchiveCutShort();
    }
  } catch (const std::exception& e) {
    throw EToolError(InContext(o.archive, current, FailureText(e, CurrentFailure())));
  }
  console.EndProgress();
  return end;
}

// Expands the chosen entries (all when no NAME was given) into sink, checking every one as the
// extraction does, and the stored ones against their sums too. Returns how the walk ended and,
// in files, the count expanded.
TArchiveEnd ExpandEach(const Options& o, TConsole& console, TStream* sink, int64_t& files,
                       const std::function<void(const std::string&)>& done) {
  const int threads = CompressionThreadsFor(o.jobs);
  if (threads > 1) return ExpandOnThreads(o, console, sink, files, done, threads);
  TParcel parcel;
  parcel.Key = static_cast<int32_t>(o.key);
  std::string current;  // this walk is the tool's, so the component does not know the name
  // Expanded data may reach the terminal the bar is drawn on by any way (a pager, tee): only a
  // test, which writes nothing, shows one.
  if (sink == nullptr)
    parcel.OnShowProgress = [&](int32_t& p) { console.Progress(Shown(current), p); };
  auto source = OpenArchive(o);
  const TSelection chosen = ChosenMembers(o, *source);
  std::string id;
  files = 0;
  TArchiveEnd end;
  try {
    end = WalkEntries(
        parcel, *source, id, [&](const EntryHeader& e, const std::string& name, int64_t) {
          if (!chosen.Takes(name)) return;
          current = name;
          TSumSink summed(sink);
          parcel.ExpandEntry(summed, *source, e.stored_size, e.expanded_size, e.checksum, e.method,
                             id, e.lock_flag);
          if (e.method == kMethodStored && !StoredSumMatches(e, summed.Sum(), parcel.Key))
            throw EBadChecksum();
          ++files;
          done(name);
        });
    if (end.cut) {
      current.clear();  // the cut is the archive's, not the last entry's
      throw EArchiveCutShort();
    }
  } catch (const std::exception& e) {
    throw EToolError(InContext(o.archive, current, FailureText(e, CurrentFailure())));
  }
  console.EndProgress();
  return end;
}

int Test(const Options& o, TConsole& console) {
  int64_t files = 0;
  const TArchiveEnd end = ExpandEach(o, console, nullptr, files, [&](const std::string& name) {
    if (o.verbose) console.Line("OK " + Shown(name));
  });
  const std::string tested =
      ShownArg(o.archive) + ": " + Plural(files, "file", "files") + " tested";
  // What follows the archive is not tested: it may be other data, or files that a total of 0
  // keeps out of reach. Either way the file is not the archive it seems.
  if (end.following > 0)
    throw EToolError(tested + ", OK, but " + FollowingData(end.following, end.entries));
  console.Line(tested + ", all OK");
  return 0;
}

int Print(const Options& o, TConsole& console) {
  TStandardOutput out;
  int64_t files = 0;
  ExpandEach(o, console, &out, files, [](const std::string&) {});
  if (std::fflush(stdout) != 0) throw EWriteError("standard output: write failed");
  return 0;
}

int Code(const Options& o, TConsole& console, bool expand) {
  auto source = TFileStream::OpenRead(ToAnsi(o.in, "Input file"));
  const int64_t size = source->Size();
  if (size > INT32_MAX) throw EToolError(ShownArg(o.in) + ": larger than 2147483647 bytes");
  const bool to_stdout = o.out == "-";
  const std::string out_ansi = to_stdout ? "" : ToAnsi(o.out, "Output file");
  // The output takes its name only once complete, so a failure (or an output that is the input
  // itself) leaves whatever had the name as it was.
  std::unique_ptr<TFileStream> file;
  std::unique_ptr<TStream> piped;
  if (to_stdout) {
    piped = std::make_unique<TStandardOutput>();
  } else {
    const auto cut = out_ansi.find_last_of("\\/");
    const std::string directory = cut == std::string::npos ? "" : out_ansi.substr(0, cut + 1);
    TCreateOptions create;
    create.not_this_file = source.get();
    file = TFileStream::CreateNew(directory, out_ansi.substr(directory.size()), create);
  }
  TStream& dest = to_stdout ? *piped : *file;
  TParcel parcel;
  parcel.CompressionMargin = -(INT32_MAX - static_cast<int32_t>(size));  // raw streams may grow
  parcel.CompressionThreads = CompressionThreadsFor(o.jobs);
  int32_t checksum = 0;
  const uint8_t method = MethodNumber(o.method, TMethodChoice::Coded);
  const int32_t written = parcel.ProcessStream(
      dest, *source, static_cast<int32_t>(size), static_cast<int32_t>(o.expanded_size), method,
      checksum, expand ? TParcelProcessMode::Expand : TParcelProcessMode::Compress, false);
  // A raw stream has no checksum: its length is all there is to tell a whole one.
  if (expand && written != o.expanded_size)
    throw EToolError(ShownArg(o.in) + ": expanded to " + std::to_string(written) +
                     " bytes, not the " + std::to_string(o.expanded_size) + " of -s");
  if (file) {
    file->Flush();
    file->Commit();
  }
  if (to_stdout && std::fflush(stdout) != 0) throw EWriteError("standard output: write failed");
  // On standard output the summary would join the stream, as it would p's data.
  if (!to_stdout)
    console.Line(ShownArg(o.in) + ": " + Plural(size, "byte", "bytes") +
                 (expand ? " decoded" : " encoded") + " with " + kMethodIds[method] + " to " +
                 Plural(written, "byte", "bytes") + " in '" + ShownArg(o.out) + "'");
  return 0;
}

// LHA archives are read by commands of their own (tools/lha_commands.h).
int RunLha(const Options& o, char command, TConsole& console) {
  TLhaCommand c;
  c.archive = o.archive;
  c.source = o.source;
  c.names = o.paths;
  c.excludes = o.excludes;
  c.directory = o.directory;
  c.verbose = o.verbose;
  c.overwrite = o.overwrite;
  c.skip_existing = o.skip_existing;
  c.links = o.links;
  c.threads = CompressionThreadsFor(o.jobs);
  if (!o.name_charset.empty()) c.charset = *LhaCharsetFromName(o.name_charset);
  switch (command) {
    case 'l':
      return LhaList(c, console);
    case 't':
      return LhaTest(c, console);
    case 'x':
      return LhaExtract(c, console);
    case 'a':
      c.recurse = o.recurse;
      c.fresh = o.fresh;
      c.method = AsciiUpper(o.method);
      return LhaAdd(c, console);
    case 'd':
      return LhaDelete(c, console);
    default:
      return LhaPrint(c, console);
  }
}

// Standard input copied to a file, for an archive given as "-": the reader seeks, learns the
// size before the first entry, and x reads the archive twice, none of which a pipe allows. The
// file is made private (mkstemp: mode 0600, a name of its own) and loses its name at once where
// /proc reaches it without one, so no run, however it ends, leaves it behind.
class TStandardInputCopy {
 public:
  TStandardInputCopy() {
    if (::isatty(STDIN_FILENO))
      throw EToolError("standard input is a terminal: '-' reads the archive from a pipe or file");
    const char* tmp = std::getenv("TMPDIR");
    std::string name =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/parcel-stdin-XXXXXX";
    handle_ = ::mkstemp(name.data());
    if (handle_ < 0)
      throw EToolError("cannot copy standard input to '" + ShownArg(name) +
                       "': " + std::strerror(errno));
    const std::string unnamed = "/proc/self/fd/" + std::to_string(handle_);
    if (::access(unnamed.c_str(), R_OK) == 0 && ::unlink(name.c_str()) == 0)
      path_ = unnamed;
    else
      path_ = named_ = name;
    Copy();
  }
  ~TStandardInputCopy() {
    ::close(handle_);
    if (!named_.empty()) ::unlink(named_.c_str());
  }
  TStandardInputCopy(const TStandardInputCopy&) = delete;
  TStandardInputCopy& operator=(const TStandardInputCopy&) = delete;

  const std::string& Path() const { return path_; }

 private:
  void Copy() {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
      if (n == 0) return;
      if (n < 0) {
        if (errno == EINTR) continue;
        throw EToolError(std::string("standard input: ") + std::strerror(errno));
      }
      for (ssize_t done = 0; done < n;) {
        const ssize_t w = ::write(handle_, buffer + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0)
          throw EToolError(std::string("cannot copy standard input to a temporary file: ") +
                           std::strerror(errno));
        done += w;
      }
    }
  }

  int handle_ = -1;
  std::string path_;
  std::string named_;  // the copy's name, where it keeps one until the end
};

// --- the command line --------------------------------------------------------------------------

// Help without the command-line library's own words: no type names, no "REQUIRED".
class THelpFormatter : public CLI::Formatter {
 public:
  THelpFormatter() {
    label("REQUIRED", "");
    label("TEXT", "");
    label("INT", "");
    label("Positionals", "Arguments");
    label("SUBCOMMAND", "COMMAND");
    label("SUBCOMMANDS", "COMMANDS");
    label("Subcommands", "Commands");
    column_width(26);
  }
};

// CLI11's messages that name its own machinery, said as a user reads them.
std::string UsageText(const CLI::ParseError& e) {
  std::string text = e.what();
  if (text == "A subcommand is required") return "a command is required";
  std::smatch m;
  if (std::regex_match(text, m, std::regex(R"((\S+): At Most \d+ required but received \d+)")))
    return m[1].str() + ": give it once";
  if (std::regex_match(text, m, std::regex(R"((\S+): \d+ required (\S+) missing)")))
    return m[1].str() + " needs a value (" + m[2].str() + ")";
  for (const char* internal : {" TEXT", " INT", ":FILE", " x 2"}) {
    std::size_t at;
    while ((at = text.find(internal)) != std::string::npos) text.erase(at, std::strlen(internal));
  }
  return text;
}

// The options more than one command takes, each defined here once.
void AddKeyOption(CLI::App& command, Options& o, const char* description) {
  command.add_option("-k,--key", o.key, description)
      ->type_name("KEY")
      ->check(CLI::Range(int64_t{1}, int64_t{INT32_MAX}).description(""));
}
void AddReadKeyOption(CLI::App& command, Options& o) {
  AddKeyOption(command, o, "Key for locked entries (1 to 2147483647)");
}
void AddNameCharsetOption(CLI::App& command, Options& o) {
  command
      .add_option("--name-charset", o.name_charset,
                  "LHA archives: the code page of names (utf-8, shift_jis, latin-1, cp437, "
                  "cp850, cp1252, macroman)")
      ->type_name("CHARSET");
}
void AddExcludeOption(CLI::App& command, Options& o, const char* description) {
  command.add_option("--exclude", o.excludes, description)
      ->type_name("PATTERN")
      ->allow_extra_args(false);
}
// The archive to read, "-" for standard input, and the names that choose entries in it.
void AddReadArguments(CLI::App& command, Options& o, const char* names) {
  command.add_option("ARCHIVE", o.archive, "Archive to read, - for standard input")
      ->required()
      ->type_name("");
  command.add_option("NAME", o.paths, names)->type_name("");
}
constexpr const char* kNamesHelp = "Only these entries (any case; * and ?; dir/ takes all below)";

void CheckMethod(const Options& o, TMethodChoice choice) {
  if (!o.method.empty()) MethodNumber(o.method, choice);
}

// An archive is written by going back to its header once its entries are written, and d
// rewrites the file the archive is in: neither can be done on a pipe.
void RefuseStandardOutput(const Options& o, char command) {
  if (o.archive != "-") return;
  throw EUsageError(command == 'a'
                        ? "a cannot write an archive to standard output ('-'): its header is "
                          "rewritten once the entries are written, which needs a file"
                        : "d rewrites the archive in its file, and '-' names none");
}

// One command: its options, the checks of their values, and its run.
struct TCommand {
  const char* word;
  CLI::App* (*define)(CLI::App& app, Options& o);
  void (*check)(const Options& o);  // EUsageError
  int (*run)(Options& o, TConsole& console);
};

// l, t, x and p read parcel's archives and LHA ones, and "-" from standard input.
int ReadArchive(Options& o, TConsole& console, char command,
                int (*own)(const Options&, TConsole&)) {
  std::unique_ptr<TStandardInputCopy> piped;
  o.source = o.archive;
  if (o.archive == "-") {
    piped = std::make_unique<TStandardInputCopy>();
    o.source = piped->Path();
    o.archive = "standard input";
  }
  if (!IsLhaArchiveFile(o.source)) return own(o, console);
  if (command == 'l' && (o.bare || !o.paths.empty()))
    throw EUsageError("LHA archives are listed whole: -b and names are not taken for them");
  return RunLha(o, command, console);
}

CLI::App* DefineAdd(CLI::App& app, Options& o) {
  CLI::App* add = app.add_subcommand("a", "Add FILEs to ARCHIVE, replacing same-named members");
  add->add_option("-m,--method", o.method,
                  "NON, RLE, LZH or LH5, any case (default: the archive's, LZH when new)")
      ->type_name("METHOD");
  AddKeyOption(*add, o, "Lock every new entry with this key (1 to 2147483647)");
  add->add_flag("-r,--recursive", o.recurse, "Add the files below directories");
  add->add_flag("-n,--new", o.fresh, "Create ARCHIVE afresh, dropping what it holds");
  AddJobsOption(*add, o.jobs, "Threads that compress (default: the CPUs it may use, at most 8)");
  AddExcludeOption(*add, o, "Leave out files whose stored names PATTERN takes (repeatable)");
  add->add_option("ARCHIVE", o.archive, "Archive to add to or create")->required()->type_name("");
  add->add_option("FILE", o.paths, "Files or directories to add")->required()->type_name("");
  return add;
}
void CheckAdd(const Options& o) {
  RefuseStandardOutput(o, 'a');
  if (!IsLhaArchiveName(o.archive)) return CheckMethod(o, TMethodChoice::Any);
  const std::string lha_method = AsciiUpper(o.method);
  if (!lha_method.empty() && lha_method != "LH5" && lha_method != "LZH" && lha_method != "NON")
    throw EUsageError("LHA archives take the methods LH5, LZH (-lh1-) or NON (-lh0-)");
  if (o.key != 0) throw EUsageError("LHA archives have no keys");
  if (!o.excludes.empty()) throw EUsageError("--exclude is not taken for LHA archives");
}
int RunAdd(Options& o, TConsole& console) {
  if (IsLhaArchiveName(o.archive)) return RunLha(o, 'a', console);
  return Add(o, console);
}

CLI::App* DefineDelete(CLI::App& app, Options& o) {
  CLI::App* del = app.add_subcommand("d", "Delete the members NAME from ARCHIVE");
  del->add_option("ARCHIVE", o.archive, "Archive to change")->required()->type_name("");
  del->add_option("NAME", o.paths, "Members to delete (any case; * and ?; dir/ takes all below)")
      ->required()
      ->type_name("");
  return del;
}
void CheckDelete(const Options& o) { RefuseStandardOutput(o, 'd'); }
int RunDelete(Options& o, TConsole& console) {
  if (!IsLhaArchiveFile(o.archive)) return Delete(o, console);
  o.source = o.archive;
  return RunLha(o, 'd', console);
}

CLI::App* DefineExtract(CLI::App& app, Options& o) {
  CLI::App* extract = app.add_subcommand("x", "Extract files from ARCHIVE");
  extract->add_option("-d,-C,--directory", o.directory, "Extract into DIR (made if missing)")
      ->type_name("DIR");
  AddReadKeyOption(*extract, o);
  extract->add_flag("-f,--overwrite", o.overwrite, "Replace existing files without asking");
  extract->add_flag("--skip-existing", o.skip_existing, "Keep existing files without asking");
  // Accepted for habit: directories are always made.
  extract->add_flag("-p,--make-directories")
      ->description("Create missing directories (always done)");
  extract->add_flag("--absolute-names", o.absolute_names,
                    "Let a name starting with \\ name a path from the root");
  extract->add_flag("--links", o.links,
                    "LHA archives: make symbolic links that stay inside DIR (default: skip)");
  AddJobsOption(*extract, o.jobs,
                "Entries written at once (default: the CPUs it may use, at most 8)");
  AddExcludeOption(*extract, o, "Leave out the entries PATTERN takes (repeatable)");
  AddNameCharsetOption(*extract, o);
  AddReadArguments(*extract, o, kNamesHelp);
  extract->footer(
      "An existing file is never replaced silently: on a terminal parcel asks for each one\n"
      "(yes, no, all, none, quit); otherwise it is kept with one line naming it and the exit\n"
      "status is 1, unless -f or --skip-existing says what to do.");
  return extract;
}
void CheckExtract(const Options& o) {
  if (o.overwrite && o.skip_existing)
    throw EUsageError("-f and --skip-existing cannot be given together");
}
int RunExtract(Options& o, TConsole& console) { return ReadArchive(o, console, 'x', Extract); }

CLI::App* DefinePrint(CLI::App& app, Options& o) {
  CLI::App* print =
      app.add_subcommand("p", "Write the expanded entries of ARCHIVE to standard output");
  AddReadKeyOption(*print, o);
  AddJobsOption(*print, o.jobs,
                "Entries expanded at once (default: the CPUs it may use, at most 8)");
  AddNameCharsetOption(*print, o);
  AddReadArguments(*print, o, "Only these entries, in archive order (any case; * and ?; dir/)");
  return print;
}
int RunPrint(Options& o, TConsole& console) { return ReadArchive(o, console, 'p', Print); }

CLI::App* DefineList(CLI::App& app, Options& o) {
  CLI::App* list = app.add_subcommand("l", "List the entries of ARCHIVE");
  list->add_flag("-b,--bare", o.bare, "Print the names alone, one a line");
  AddNameCharsetOption(*list, o);
  AddReadArguments(*list, o, kNamesHelp);
  return list;
}
int RunList(Options& o, TConsole& console) { return ReadArchive(o, console, 'l', List); }

CLI::App* DefineTest(CLI::App& app, Options& o) {
  CLI::App* test = app.add_subcommand("t", "Test every entry of ARCHIVE without writing files");
  AddReadKeyOption(*test, o);
  AddJobsOption(*test, o.jobs,
                "Entries expanded at once (default: the CPUs it may use, at most 8)");
  AddNameCharsetOption(*test, o);
  AddReadArguments(*test, o, kNamesHelp);
  return test;
}
int RunTest(Options& o, TConsole& console) { return ReadArchive(o, console, 't', Test); }

// encode and decode take the same method option, input and output.
void AddCodeMethod(CLI::App& command, Options& o) {
  command.add_option("-m,--method", o.method, "RLE, LZH or LH5, any case")
      ->required()
      ->type_name("METHOD");
}
void AddCodeFiles(CLI::App& command, Options& o) {
  command.add_option("IN", o.in, "Input file")->required()->type_name("");
  command.add_option("OUT", o.out, "Output file, - for standard output")->required()->type_name("");
}
CLI::App* DefineEncode(CLI::App& app, Options& o) {
  CLI::App* encode = app.add_subcommand("encode", "Code IN into one raw method stream OUT");
  AddCodeMethod(*encode, o);
  AddJobsOption(*encode, o.jobs, "Threads that compress (default: the CPUs it may use, at most 8)");
  AddCodeFiles(*encode, o);
  return encode;
}
CLI::App* DefineDecode(CLI::App& app, Options& o) {
  CLI::App* decode = app.add_subcommand("decode", "Expand one raw method stream IN into OUT");
  AddCodeMethod(*decode, o);
  decode->add_option("-s,--size", o.expanded_size, "Expanded size in bytes")
      ->required()
      ->type_name("BYTES")
      ->check(CLI::Range(int64_t{0}, int64_t{INT32_MAX}).description(""));
  AddCodeFiles(*decode, o);
  return decode;
}
void CheckCode(const Options& o) { CheckMethod(o, TMethodChoice::Coded); }
int RunEncode(Options& o, TConsole& console) { return Code(o, console, false); }
int RunDecode(Options& o, TConsole& console) { return Code(o, console, true); }

// In the order help lists them.
constexpr std::array<TCommand, 8> kCommands = {{
    {"a", DefineAdd, CheckAdd, RunAdd},
    {"d", DefineDelete, CheckDelete, RunDelete},
    {"x", DefineExtract, CheckExtract, RunExtract},
    {"p", DefinePrint, nullptr, RunPrint},
    {"l", DefineList, nullptr, RunList},
    {"t", DefineTest, nullptr, RunTest},
    {"encode", DefineEncode, CheckCode, RunEncode},
    {"decode", DefineDecode, CheckCode, RunDecode},
}};

const TCommand* CommandNamed(const std::string& word) {
  for (const TCommand& c : kCommands)
    if (word == c.word) return &c;
  return nullptr;
}

// The command words for a message: the letters in alphabetical order, then the others.
std::string CommandList() {
  std::vector<std::string> words;
  for (const TCommand& c : kCommands) words.emplace_back(c.word);
  std::stable_sort(words.begin(), words.end(), [](const std::string& a, const std::string& b) {
    return a.size() == 1 && (b.size() > 1 || a < b);
  });
  std::string list;
  for (const std::string& word : words) list += (list.empty() ? "" : ", ") + word;
  return list;
}

// Every failure of a run ends here, so that the files not yet committed are removed on the way.
int ReportFailure(const std::exception& e, const Options& o, TConsole& console) {
  console.EndProgress();
  const TFailure kind = CurrentFailure();
  if (kind == TFailure::Usage) {
    std::fprintf(stderr, "parcel: %s (see parcel --help)\n", e.what());
    return kExitUsage;
  }
  // Tool errors and open errors name their file already; engine errors get the archive's.
  const bool named = kind == TFailure::Worded || kind == TFailure::Opening;
  const std::string where = o.archive.empty() ? o.in : o.archive;
  const std::string text = kind == TFailure::Worded ? e.what() : FailureText(e, kind);
  std::fprintf(stderr, "parcel: %s\n",
               named || where.empty() ? text.c_str() : (ShownArg(where) + ": " + text).c_str());
  return kExitFailure;
}

}  // namespace
}  // namespace bootleaf

int main(int argc, char** argv) {
  using namespace bootleaf;
  Options o;
  CLI::App app{"parcel: add to, list, test, extract from and delete in archives"};
  app.formatter(std::make_shared<THelpFormatter>());
  app.footer(
      "Run 'parcel COMMAND -h' for the options of one command. Exit status: 0 success, 1 failure,\n"
      "2 a mistake in the command line. Names print with '/' and accept '/' or '\\'.");
  app.name("parcel");
  app.require_subcommand(1);
  app.fallthrough();  // -q and -v may follow the command word too
  app.set_version_flag("--version", std::string("parcel ") + kBootleafVersion);
  app.add_flag("-q,--quiet", o.quiet, "Print nothing but errors and warnings");
  app.add_flag("-v,--verbose", o.verbose, "Print each name as it is handled");
  std::vector<std::pair<const TCommand*, CLI::App*>> defined;
  for (const TCommand& c : kCommands) defined.emplace_back(&c, c.define(app, o));
  for (CLI::App* command : app.get_subcommands({})) command->group("Commands");

  // The first word that is not an option must be a command; CLI11 would call it an unexpected
  // argument.
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.starts_with("-")) continue;
    if (CommandNamed(word) == nullptr) {
      std::fprintf(stderr, "parcel: unknown command '%s' (commands: %s; see parcel --help)\n",
                   Escaped(word).c_str(), CommandList().c_str());
      return kExitUsage;
    }
    break;
  }

  const TCommand* chosen = nullptr;
  try {
    app.parse(argc, argv);
    for (const auto& [command, parsed] : defined)
      if (*parsed) chosen = command;
    if (o.quiet && o.verbose) throw EUsageError("-q and -v cannot be given together");
    if (chosen->check != nullptr) chosen->check(o);
    if (!o.name_charset.empty() && !LhaCharsetFromName(o.name_charset))
      throw EUsageError("unknown name charset '" + ShownArg(o.name_charset) + "'");
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "parcel: %s (see parcel --help)\n", UsageText(e).c_str());
    return kExitUsage;
  } catch (const EUsageError& e) {
    std::fprintf(stderr, "parcel: %s (see parcel --help)\n", e.what());
    return kExitUsage;
  }

  RemoveNewFilesOnInterrupt();
  TConsole console(o.quiet);
  try {
    return chosen->run(o, console);
  } catch (const std::exception& e) {
    return ReportFailure(e, o, console);
  }
}
