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
#include <memory>
#include <new>
#include <regex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "archive/entry_reader.h"
#include "archive/member_names.h"
#include "platform/ascii.h"
#include "platform/codepage.h"
#include "platform/filesys.h"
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

// The command words, as an unknown one lists them.
constexpr std::array<const char*, 8> kCommands = {"a", "d", "l", "p", "t", "x", "encode", "decode"};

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

// Method names in any letter case; the custom method has no coder here.
uint8_t MethodNumber(const std::string& name) {
  if (const std::optional<uint8_t> method = MethodFromName(name)) return *method;
  throw EUsageError("unknown method '" + ShownArg(name) + "' (NON, RLE, LZH or LH5)");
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

// Any failure as the user reads it; the C++ library's own say what failed in their words.
std::string FailureText(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return EOutOfMemory().what();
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
  std::string archive;
  std::vector<std::string> paths;
  std::string in, out;
  int64_t expanded_size = -1;
  int jobs = 0;              // threads that compress; 0: as many as the hardware runs
  std::string name_charset;  // LHA archives: the code page of their names
  bool links = false;        // LHA archives: make their symbolic links
};

// The archive to read. The engine reads a file too short for an archive header as an empty
// archive; a user who names one is told what it is.
std::unique_ptr<TFileStream> OpenArchive(const Options& o) {
  auto source = TFileStream::OpenRead(ToAnsi(o.archive, "Archive name"));
  const int64_t size = source->Size();
  if (size < kArchiveHeaderSize)
    throw EToolError("'" + ShownArg(o.archive) + "' is not an archive (" +
                     Plural(size, "byte", "bytes") + ", shorter than an archive header)");
  return source;
}

// The members the NAME arguments take (TMemberIndex: the exact name first, else any letter
// case), as the set of stored names chosen. Raises when a name takes none.
std::set<std::string> ChosenMembers(const Options& o, const TMemberIndex& members) {
  std::set<std::string> chosen;
  bool any = false;
  for (const std::string& n : o.paths) {
    for (const std::size_t m : members.Find(EntryNameArg(n))) {
      chosen.insert(members.Name(m));
      any = true;
    }
  }
  if (!o.paths.empty() && !any) throw EToolError("no entry matched the names given");
  return chosen;
}

bool HasDotDot(const std::string& host) {
  return host == ".." || host.starts_with("../") || host.ends_with("/..") ||
         host.find("/../") != std::string::npos;
}

struct TCollector {
  TConsole& console;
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
    throw EToolError(InContext(o.archive, parcel.CurrentEntryName(),
                               FailureText(e) + LeftAsItWas(archive_ansi, before)));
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
  TCollector collector{console, o.archive, o.recurse, {}, {}};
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
    method = MethodNumber(o.method);
  } else if (update) {
    for (uint8_t i = 0; i < kMethodIds.size(); ++i)
      if (existing_id == kMethodIds[i] && i != kMethodCustom) method = i;
  }

  TParcel parcel;
  parcel.Key = static_cast<int32_t>(o.key);
  parcel.CompressionMargin = 1;  // keep an entry whole unless coding saves at least a byte
  parcel.CompressionThreads = CompressionThreadsFor(o.jobs);
  parcel.FixedDosDateTime = SourceDateEpoch();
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
  for (const std::string& n : o.paths) changes.deletions.Add(EntryNameArg(n));
  std::string id;
  TMemberIndex members;
  TParcel parcel;
  TStringList deleted;
  try {
    if (!ArchiveToUpdate(o, console, id, members)) {
      (void)TFileStream::OpenRead(ToAnsi(o.archive, "Archive name"));  // says why it cannot
      throw EToolError(ShownArg(o.archive) + ": an empty file; nothing to delete");
    }
    // Every name must match: a typo deletes nothing rather than part of what was meant.
    for (std::size_t i = 0; i < changes.deletions.Count(); ++i)
      if (members.Find(changes.deletions[i]).empty())
        throw EToolError(ShownArg(o.archive) + ": no entry named '" + ShownArg(o.paths[i]) +
                         "'; nothing deleted");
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
std::set<std::string> BadStoredEntries(TStream& source, const std::set<std::string>& chosen,
                                       int32_t key) {
  std::set<std::string> bad;
  TParcel parcel;
  std::string id;
  WalkEntries(parcel, source, id, [&](const EntryHeader& e, const std::string& name, int64_t) {
    if (e.method != kMethodStored || (!chosen.empty() && chosen.count(name) == 0)) return;
    TSumSink sum;
    if (e.stored_size > 0 && source.Size() - source.Position() >= e.stored_size)
      sum.CopyFrom(source, e.stored_size);
    if (!StoredSumMatches(e, sum.Sum(), key)) bad.insert(name);
  });
  return bad;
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

  const std::string archive_ansi = ToAnsi(o.archive, "Archive name");
  std::set<std::string> chosen, bad_stored;
  {
    auto source = OpenArchive(o);
    if (!o.paths.empty()) chosen = ChosenMembers(o, MemberNames(*source));
    try {
      bad_stored = BadStoredEntries(*source, chosen, parcel.Key);
    } catch (const Exception&) {
      // The expansion below meets the same damage and reports it where it is.
    }
  }
  // The engine selects in any letter case; the members chosen are told apart below by their
  // exact names, for an archive that holds two names differing only in case.
  TStringList names;
  for (const std::string& name : chosen) names.Add(name);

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
    if (!chosen.empty() && chosen.count(parcel.CurrentEntryName()) == 0) {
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
    if (bad_stored.count(parcel.CurrentEntryName())) {
      ++damaged;
      pending_warning =
          "parcel: warning: " +
          InContext(o.archive, parcel.CurrentEntryName(),
                    "stored data do not match the checksum (written as '" + ShownPath(path) + "')");
    }
  };

  try {
    parcel.ExpandArchiveFile(archive_ansi, o.paths.empty() ? nullptr : &names);
  } catch (const EFOpenError& e) {
    if (parcel.CurrentEntryName().empty()) throw;  // the archive itself: the message names it
    throw EToolError(InContext(o.archive, parcel.CurrentEntryName(), HostText(e.what())));
  } catch (const std::exception& e) {
    // The engine keeps what it wrote of a damaged entry, and nothing of one that any other
    // failure (of this machine, the key, a stop) cut short: say which, and where. A name that
    // holds another file than before the entry was written to it after all.
    std::string cause = FailureText(e);
    if (!output_path.empty()) {
      const bool changed = TFileState::Of(output_path) != output_before;
      if (dynamic_cast<const EDamagedEntry*>(&e) != nullptr && changed)
        cause += " (the damaged file '" + ShownPath(output_path) + "' was kept)";
      else if (dynamic_cast<const EDamagedData*>(&e) == nullptr)
        cause += LeftAsItWas(output_path, output_before);
    }
    warn_pending();
    throw EToolError(InContext(o.archive, parcel.CurrentEntryName(), cause));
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
  std::string id;
  int64_t files = 0, expanded = 0, stored = 0;
  std::vector<std::string> rows;
  TArchiveEnd end;
  std::string failure;  // what ended the listing early; the entries before it are listed
  try {
    end = WalkEntries(
        parcel, *source, id, [&](const EntryHeader& e, const std::string& name, int64_t) {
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
  if (!console.Quiet()) {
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

// Expands the chosen entries (all when no NAME was given) into sink, checking every one as the
// extraction does, and the stored ones against their sums too. Returns how the walk ended and,
// in files, the count expanded.
TArchiveEnd ExpandEach(const Options& o, TConsole& console, TStream* sink, int64_t& files,
                       const std::function<void(const std::string&)>& done) {
  TParcel parcel;
  parcel.Key = static_cast<int32_t>(o.key);
  std::string current;  // this walk is the tool's, so the component does not know the name
  // Expanded data may reach the terminal the bar is drawn on by any way (a pager, tee): only a
  // test, which writes nothing, shows one.
  if (sink == nullptr)
    parcel.OnShowProgress = [&](int32_t& p) { console.Progress(Shown(current), p); };
  auto source = OpenArchive(o);
  const std::set<std::string> chosen =
      o.paths.empty() ? std::set<std::string>() : ChosenMembers(o, MemberNames(*source));
  std::string id;
  files = 0;
  TArchiveEnd end;
  try {
    end = WalkEntries(
        parcel, *source, id, [&](const EntryHeader& e, const std::string& name, int64_t) {
          if (!chosen.empty() && chosen.count(name) == 0) return;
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
    throw EToolError(InContext(o.archive, current, FailureText(e)));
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

int Code(const Options& o, bool expand) {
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
  const int32_t written = parcel.ProcessStream(
      dest, *source, static_cast<int32_t>(size), static_cast<int32_t>(o.expanded_size),
      MethodNumber(o.method), checksum,
      expand ? TParcelProcessMode::Expand : TParcelProcessMode::Compress, false);
  // A raw stream has no checksum: its length is all there is to tell a whole one.
  if (expand && written != o.expanded_size)
    throw EToolError(ShownArg(o.in) + ": expanded to " + std::to_string(written) +
                     " bytes, not the " + std::to_string(o.expanded_size) + " of -s");
  if (file) {
    file->Flush();
    file->Commit();
  }
  if (to_stdout && std::fflush(stdout) != 0) throw EWriteError("standard output: write failed");
  return 0;
}

// LHA archives are read by commands of their own (tools/lha_commands.h).
int RunLha(const Options& o, char command, TConsole& console) {
  TLhaCommand c;
  c.archive = o.archive;
  c.names = o.paths;
  c.directory = o.directory;
  c.verbose = o.verbose;
  c.overwrite = o.overwrite;
  c.skip_existing = o.skip_existing;
  c.links = o.links;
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
      c.threads = CompressionThreadsFor(o.jobs);
      return LhaAdd(c, console);
    case 'd':
      return LhaDelete(c, console);
    default:
      return LhaPrint(c, console);
  }
}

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

bool IsCommand(const std::string& word) {
  for (const char* c : kCommands)
    if (word == c) return true;
  return false;
}

std::string CommandList() {
  std::string list;
  for (const char* c : kCommands) list += (list.empty() ? "" : ", ") + std::string(c);
  return list;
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
  const auto key_check = CLI::Range(int64_t{1}, int64_t{INT32_MAX}).description("");
  const auto add_key = [&](CLI::App* command, const char* what) {
    command->add_option("-k,--key", o.key, what)->type_name("KEY")->check(key_check);
  };

  CLI::App* add = app.add_subcommand("a", "Add FILEs to ARCHIVE, replacing same-named members");
  add->add_option("-m,--method", o.method,
                  "NON, RLE, LZH or LH5, any case (default: the archive's, LZH when new)")
      ->type_name("METHOD");
  add_key(add, "Lock every new entry with this key (1 to 2147483647)");
  add->add_flag("-r,--recursive", o.recurse, "Add the files below directories");
  add->add_flag("-n,--new", o.fresh, "Create ARCHIVE afresh, dropping what it holds");
  AddJobsOption(*add, o.jobs, "Threads that compress (default: all)");
  add->add_option("ARCHIVE", o.archive, "Archive to add to or create")->required()->type_name("");
  add->add_option("FILE", o.paths, "Files or directories to add")->required()->type_name("");

  CLI::App* del = app.add_subcommand("d", "Delete the members NAME from ARCHIVE");
  del->add_option("ARCHIVE", o.archive, "Archive to change")->required()->type_name("");
  del->add_option("NAME", o.paths, "Members to delete (any letter case)")
      ->required()
      ->type_name("");

  CLI::App* extract = app.add_subcommand("x", "Extract files from ARCHIVE");
  extract->add_option("-d,-C,--directory", o.directory, "Extract into DIR (made if missing)")
      ->type_name("DIR");
  add_key(extract, "Key for locked entries (1 to 2147483647)");
  extract->add_flag("-f,--overwrite", o.overwrite, "Replace existing files without asking");
  extract->add_flag("--skip-existing", o.skip_existing, "Keep existing files without asking");
  bool make_directories_given = false;  // accepted for habit: directories are always made
  extract->add_flag("-p,--make-directories", make_directories_given,
                    "Create missing directories (always done)");
  extract->add_flag("--absolute-names", o.absolute_names,
                    "Let a name starting with \\ name a path from the root");
  extract->add_flag("--links", o.links,
                    "LHA archives: make symbolic links that stay inside DIR (default: skip)");
  extract->add_option("ARCHIVE", o.archive, "Archive to read")->required()->type_name("");
  extract->add_option("NAME", o.paths, "Extract only these entries (any letter case)")
      ->type_name("");
  extract->footer(
      "An existing file is never replaced silently: on a terminal parcel asks for each one\n"
      "(yes, no, all, none, quit); otherwise it is kept with one line naming it and the exit\n"
      "status is 1, unless -f or --skip-existing says what to do.");

  CLI::App* print =
      app.add_subcommand("p", "Write the expanded entries of ARCHIVE to standard output");
  add_key(print, "Key for locked entries (1 to 2147483647)");
  print->add_option("ARCHIVE", o.archive, "Archive to read")->required()->type_name("");
  print->add_option("NAME", o.paths, "Only these entries, in archive order (any letter case)")
      ->type_name("");

  CLI::App* list = app.add_subcommand("l", "List the entries of ARCHIVE");
  list->add_option("ARCHIVE", o.archive, "Archive to read")->required()->type_name("");

  CLI::App* test = app.add_subcommand("t", "Test every entry of ARCHIVE without writing files");
  add_key(test, "Key for locked entries (1 to 2147483647)");
  test->add_option("ARCHIVE", o.archive, "Archive to read")->required()->type_name("");

  CLI::App* encode = app.add_subcommand("encode", "Code IN into one raw method stream OUT");
  encode->add_option("-m,--method", o.method, "RLE, LZH or LH5, any case")
      ->required()
      ->type_name("METHOD");
  AddJobsOption(*encode, o.jobs, "Threads that compress (default: all)");
  encode->add_option("IN", o.in, "Input file")->required()->type_name("");
  encode->add_option("OUT", o.out, "Output file, - for standard output")->required()->type_name("");

  CLI::App* decode = app.add_subcommand("decode", "Expand one raw method stream IN into OUT");
  decode->add_option("-m,--method", o.method, "RLE, LZH or LH5, any case")
      ->required()
      ->type_name("METHOD");
  decode->add_option("-s,--size", o.expanded_size, "Expanded size in bytes")
      ->required()
      ->type_name("BYTES")
      ->check(CLI::Range(int64_t{0}, int64_t{INT32_MAX}).description(""));
  decode->add_option("IN", o.in, "Input file")->required()->type_name("");
  decode->add_option("OUT", o.out, "Output file, - for standard output")->required()->type_name("");

  for (CLI::App* command : {list, test, extract, print})
    command
        ->add_option("--name-charset", o.name_charset,
                     "LHA archives: the code page of names (utf-8, shift_jis, latin-1, cp437, "
                     "cp850, cp1252, macroman)")
        ->type_name("CHARSET");
  for (CLI::App* command : app.get_subcommands({})) command->group("Commands");

  // The first word that is not an option must be a command; CLI11 would call it an unexpected
  // argument.
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.starts_with("-")) continue;
    if (!IsCommand(word)) {
      std::fprintf(stderr, "parcel: unknown command '%s' (commands: %s; see parcel --help)\n",
                   Escaped(word).c_str(), CommandList().c_str());
      return kExitUsage;
    }
    break;
  }

  try {
    app.parse(argc, argv);
    if (o.quiet && o.verbose) throw EUsageError("-q and -v cannot be given together");
    if (o.overwrite && o.skip_existing)
      throw EUsageError("-f and --skip-existing cannot be given together");
    const std::string m = AsciiUpper(o.method);
    if ((*encode || *decode) && m != "RLE" && m != "LZH" && m != "LH5")
      throw CLI::ValidationError("unknown method '" + o.method + "' (RLE, LZH or LH5)");
    if (*add && !o.method.empty()) MethodNumber(o.method);
    if (*add && IsLhaArchiveName(o.archive)) {
      const std::string lha_method = AsciiUpper(o.method);
      if (!lha_method.empty() && lha_method != "LH5" && lha_method != "LZH" && lha_method != "NON")
        throw EUsageError("LHA archives take the methods LH5, LZH (-lh1-) or NON (-lh0-)");
      if (o.key != 0) throw EUsageError("LHA archives have no keys");
    }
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
    if ((*list || *test || *extract || *print) && IsLhaArchiveFile(o.archive))
      return RunLha(o, *list ? 'l' : *test ? 't' : *extract ? 'x' : 'p', console);
    if (*add && IsLhaArchiveName(o.archive)) return RunLha(o, 'a', console);
    if (*del && IsLhaArchiveFile(o.archive)) return RunLha(o, 'd', console);
    if (*add) return Add(o, console);
    if (*del) return Delete(o, console);
    if (*extract) return Extract(o, console);
    if (*print) return Print(o, console);
    if (*list) return List(o, console);
    if (*test) return Test(o, console);
    if (*encode) return Code(o, false);
    if (*decode) return Code(o, true);
  } catch (const std::exception& e) {
    // Every failure ends here, so that the files not yet committed are removed on the way.
    console.EndProgress();
    // Tool errors and open errors name their file already; engine errors get the archive's.
    const bool named = dynamic_cast<const EToolError*>(&e) || dynamic_cast<const EFOpenError*>(&e);
    const std::string where = o.archive.empty() ? o.in : o.archive;
    const std::string text = dynamic_cast<const EToolError*>(&e) ? e.what() : FailureText(e);
    std::fprintf(stderr, "parcel: %s\n",
                 named || where.empty() ? text.c_str() : (ShownArg(where) + ": " + text).c_str());
    return kExitFailure;
  }
  return 0;
}
