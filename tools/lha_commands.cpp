#include "tools/lha_commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>

#include "archive/lha/lha_archive.h"
#include "platform/ascii.h"
#include "platform/codepage.h"
#include "platform/filesys.h"

namespace bootleaf {
namespace {

constexpr int kExitFailure = 1;
// FILETIME counts 100 ns steps from 1601; Unix seconds start in 1970.
constexpr uint64_t kUnixEpochInFileTime = 116444736000000000;

// The engine opens files by engine path (Windows-1252); the command line is UTF-8.
std::unique_ptr<TFileStream> OpenArchive(const std::string& utf8_path) {
  std::string ansi;
  if (!Utf8ToAnsi(utf8_path, ansi))
    throw EFOpenError("cannot open '" + Escaped(utf8_path) +
                      "': the name has characters Windows-1252 cannot hold");
  return TFileStream::OpenRead(ansi);
}

const char* OsName(uint8_t id) {
  switch (id) {
    case 0:
      return "-";
    case 'M':
      return "MS-DOS";
    case '2':
      return "OS/2";
    case '9':
      return "OS-9";
    case 'K':
      return "OS-9/68K";
    case '3':
      return "OS/386";
    case 'H':
      return "Human68K";
    case 'U':
      return "Unix";
    case 'C':
      return "CP/M";
    case 'F':
      return "FLEX";
    case 'm':
      return "Mac";
    case 'R':
      return "Runser";
    case 'T':
      return "TownsOS";
    case 'X':
      return "XOSK";
    case 'A':
      return "Amiga";
    case 'a':
      return "Atari";
    case 'w':
      return "Win95";
    case 'W':
      return "WinNT";
    case 'J':
      return "Java";
    case ' ':
      return "LHARK";
    default:
      return "?";
  }
}

// The member's modification time in Unix seconds: the 0x54 header, the level-2/3 base header,
// the 0x41 header, else the DOS local time of levels 0 and 1.
std::optional<int64_t> MemberTime(const TLhaHeader& h) {
  if (h.unix_time && (h.unix_time_extended || h.level >= 2)) return *h.unix_time;
  if (h.windows_mtime && *h.windows_mtime >= kUnixEpochInFileTime)
    return static_cast<int64_t>((*h.windows_mtime - kUnixEpochInFileTime) / 10000000);
  if (h.dos_date_time) return UnixFromDosDateTime(*h.dos_date_time);
  return std::nullopt;
}

std::string FormatTime(std::optional<int64_t> t) {
  if (!t) return "-                  ";
  const time_t seconds = static_cast<time_t>(*t);
  std::tm local{};
  char text[32];
  if (::localtime_r(&seconds, &local) == nullptr ||
      std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0)
    return "-                  ";
  return text;
}

std::string Ratio(uint64_t packed, uint64_t original) {
  if (original == 0) return "   -  ";
  char text[16];
  std::snprintf(text, sizeof text, "%5.1f%%",
                100.0 * static_cast<double>(packed) / static_cast<double>(original));
  return text;
}

std::string Plural(int64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

bool Selected(const TLhaCommand& c, const TLhaName& name) {
  if (c.names.empty()) return true;
  const std::string joined = AsciiUpper(name.Joined());
  for (std::string wanted : c.names) {
    for (char& ch : wanted)
      if (ch == '\\') ch = '/';
    if (AsciiUpper(wanted) == joined) return true;
  }
  return false;
}

bool IsDirectory(const TLhaHeader& h, const TLhaName& name) {
  return LhaMethodKind(h) == TLhaMethodKind::Directory ||
         (name.ends_with_separator && h.original_size == 0);
}

bool IsSymlink(const TLhaHeader& h) { return h.unix_mode && IsLhaSymlinkMode(*h.unix_mode); }

// "ARCHIVE: member 'NAME': cause", names escaped.
std::string InMember(const TLhaCommand& c, const std::string& member, const std::string& cause) {
  if (member.empty()) return Escaped(c.archive) + ": " + cause;
  return Escaped(c.archive) + ": member '" + Escaped(member) + "': " + cause;
}

// Walks the members; visit returns false to stop. A damaged header ends the walk with a
// message; the result is false then.
bool Walk(const TLhaCommand& c, TConsole& console, TStream& source,
          const std::function<void(const TLhaHeader&, const TLhaName&)>& visit) {
  const std::optional<int64_t> start = FindLhaStart(source);
  if (!start) {
    console.Message("parcel: " + Escaped(c.archive) + ": not an LHA archive");
    return false;
  }
  TLhaReader reader(source, *start);
  TLhaHeader header;
  int64_t index = 0;
  for (;;) {
    try {
      if (!reader.Next(header)) return true;
    } catch (const Exception& e) {
      console.EndProgress();
      console.Message("parcel: " +
                      InMember(c, "", "member " + std::to_string(index + 1) + ": " + e.what()));
      return false;
    }
    ++index;
    visit(header, DecodeLhaName(header, c.charset));
  }
}

// A destination that drops what it is given.
class TNullSink : public TStream {
 public:
  std::size_t Read(void*, std::size_t) override { return 0; }
  std::size_t Write(const void*, std::size_t count) override { return count; }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
  void SetSize(int64_t) override {}
  std::string Name() const override { return "<null>"; }
};

class TStandardOutput : public TStream {
 public:
  std::size_t Read(void*, std::size_t) override { return 0; }
  std::size_t Write(const void* buffer, std::size_t count) override {
    if (std::fwrite(buffer, 1, count, stdout) < count)
      throw EWriteError("standard output: write failed");
    return count;
  }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
  void SetSize(int64_t) override {}
  std::string Name() const override { return "standard output"; }
};

// Tests (sink null) or prints every selected member; the count of failures.
int ExpandAll(const TLhaCommand& c, TConsole& console, TStream* out, int64_t& done) {
  auto source = OpenArchive(c.archive);
  TParcel parcel;
  std::string current;
  if (out == nullptr || !::isatty(STDOUT_FILENO))
    parcel.OnShowProgress = [&](int32_t& p) { console.Progress(Escaped(current), p); };
  int failed = 0;
  bool any_selected = false;
  TNullSink null_sink;
  const bool whole = Walk(c, console, *source, [&](const TLhaHeader& h, const TLhaName& name) {
    if (!Selected(c, name)) return;
    any_selected = true;
    current = name.Joined();
    if (IsDirectory(h, name)) return;
    try {
      ExpandLhaMember(parcel, *source, h, out != nullptr ? *out : null_sink);
      ++done;
      if (c.verbose && out == nullptr) console.Line("OK " + Escaped(current));
    } catch (const Exception& e) {
      console.EndProgress();
      console.Message("parcel: " + InMember(c, current, e.what()));
      ++failed;
    }
  });
  console.EndProgress();
  if (!whole) ++failed;
  if (!c.names.empty() && !any_selected) {
    console.Message("parcel: no member matched the names given");
    ++failed;
  }
  return failed;
}

bool Exists(const std::string& host_path) {
  struct stat st {};
  return ::lstat(host_path.c_str(), &st) == 0;
}

}  // namespace

bool IsLhaArchiveFile(const std::string& utf8_path) {
  try {
    auto source = OpenArchive(utf8_path);
    uint8_t mark[5] = {};
    const std::size_t got = source->Read(mark, sizeof mark);
    if (got == sizeof mark && std::memcmp(mark, "VELK\x1A", 5) == 0) return false;
    source->SetPosition(0);
    return FindLhaStart(*source).has_value();
  } catch (const Exception&) {
    return false;  // the command of parcel's own format says why it cannot be read
  }
}

int LhaList(const TLhaCommand& c, TConsole& console) {
  auto source = OpenArchive(c.archive);
  uint64_t original = 0, packed = 0;
  int64_t members = 0;
  std::vector<std::string> rows;
  const bool whole = Walk(c, console, *source, [&](const TLhaHeader& h, const TLhaName& name) {
    char line[256];
    std::snprintf(line, sizeof line, "%12" PRIu64 " %12" PRIu64 " %s  %-13s %d  %-8s %04X  %s  ",
                  h.original_size, h.packed_size, Ratio(h.packed_size, h.original_size).c_str(),
                  LhaMethodName(h).c_str(), h.level, OsName(h.os_id), h.crc ? *h.crc : 0,
                  FormatTime(MemberTime(h)).c_str());
    std::string shown = Escaped(name.Joined());
    if (IsDirectory(h, name) && !shown.empty()) shown += "/";
    if (!name.link_target.empty()) shown += " -> " + Escaped(name.link_target);
    rows.push_back(line + shown);
    original += h.original_size;
    packed += h.packed_size;
    ++members;
  });
  if (!console.Quiet()) {
    std::printf("Archive %s (LHA)\n", Escaped(c.archive).c_str());
    std::printf("%12s %12s %6s  %-13s %-2s %-8s %-4s  %-19s  %s\n", "Size", "Packed", "Ratio",
                "Method", "Lv", "OS", "CRC", "Date       Time", "Name");
    for (const std::string& r : rows) std::printf("%s\n", r.c_str());
    std::printf("%12" PRIu64 " %12" PRIu64 " %s  %s\n", original, packed,
                Ratio(packed, original).c_str(), Plural(members, "member", "members").c_str());
  }
  return whole ? 0 : kExitFailure;
}

int LhaTest(const TLhaCommand& c, TConsole& console) {
  int64_t done = 0;
  const int failed = ExpandAll(c, console, nullptr, done);
  std::string summary = Escaped(c.archive) + ": " + Plural(done, "file", "files") + " tested";
  console.Line(summary + (failed == 0 ? ", all OK" : ", " + std::to_string(failed) + " failed"));
  return failed == 0 ? 0 : kExitFailure;
}

int LhaPrint(const TLhaCommand& c, TConsole& console) {
  TStandardOutput out;
  int64_t done = 0;
  const int failed = ExpandAll(c, console, &out, done);
  if (std::fflush(stdout) != 0) throw EWriteError("standard output: write failed");
  return failed == 0 ? 0 : kExitFailure;
}

int LhaExtract(const TLhaCommand& c, TConsole& console) {
  const std::string target_utf8 = c.directory.empty() ? "." : c.directory;
  std::string target;
  if (!Utf8ToAnsi(target_utf8, target))
    throw EFCreateError("cannot create '" + Escaped(target_utf8) +
                        "': the name has characters Windows-1252 cannot hold");
  if (!Exists(target_utf8)) {
    // The target and the directories above it, as the user named them: trusted.
    std::string made;
    for (std::size_t at = 0; at != std::string::npos;) {
      at = target.find('/', at + 1);
      made = target.substr(0, at);
      if (!made.empty() && !Exists(HostPath(made))) MakeDirectory(made);
    }
  }
  const std::string host_target = HostPath(target);

  auto source = OpenArchive(c.archive);
  TParcel parcel;
  std::string current;
  parcel.OnShowProgress = [&](int32_t& p) { console.Progress(Escaped(current), p); };
  TCreateOptions create;
  create.make_directories = true;
  create.utf8_relative = true;
  create.not_this_file = source.get();

  struct TDirectoryFacts {
    std::string relative;
    std::optional<uint16_t> mode;
    std::optional<int64_t> time;
  };
  std::vector<TDirectoryFacts> directories;
  int64_t written = 0, kept = 0, failed = 0, skipped = 0;
  bool any_selected = false, warned_rooted = false;
  const auto fail = [&](const std::string& member, const std::string& cause) {
    console.EndProgress();
    console.Message("parcel: " + InMember(c, member, cause));
    ++failed;
  };

  const bool whole = Walk(c, console, *source, [&](const TLhaHeader& h, const TLhaName& name) {
    if (!Selected(c, name)) return;
    any_selected = true;
    current = name.Joined();
    if (name.leaves_target)
      return fail(current, "a '..' component leaves the target; not extracted");
    if (name.rooted && !warned_rooted) {
      console.Message("parcel: warning: " +
                      InMember(c, "", "removing the leading separator from member names"));
      warned_rooted = true;
    }
    if (IsSymlink(h)) {
      console.Message(
          "parcel: warning: " +
          InMember(c, current,
                   "a symbolic link to '" + Escaped(name.link_target) + "': not extracted"));
      ++skipped;
      return;
    }
    const bool directory = IsDirectory(h, name);
    if (name.components.empty()) {
      if (!directory) fail("", "a member without a name; not extracted");
      return;  // Amiga LhA's nameless directory entries
    }
    try {
      if (directory) {
        MakeDirectoryBelow(target, current, create);
        directories.push_back({current, h.unix_mode, MemberTime(h)});
        if (c.verbose) console.Line(Escaped(current) + "/");
        return;
      }
      if (Exists(host_target + "/" + current) && !c.overwrite) {
        if (!c.skip_existing) {
          console.Message("parcel: '" + Escaped(current) +
                          "' exists; not overwritten (use -f to overwrite or --skip-existing)");
          ++failed;
        }
        ++kept;
        return;
      }
      auto file = TFileStream::CreateNew(target, current, create);
      ExpandLhaMember(parcel, *source, h, *file);
      if (h.unix_mode) (void)file->NarrowPermissions(*h.unix_mode);
      if (h.dos_attributes && (*h.dos_attributes & kAttrReadOnly))
        (void)file->NarrowPermissions(0555);
      if (const auto t = MemberTime(h)) (void)file->SetUnixTime(*t);
      file->Commit();
      ++written;
      if (c.verbose) console.Line(Escaped(current));
    } catch (const Exception& e) {
      fail(current, e.what());
    }
  });
  console.EndProgress();
  // Last, and the deepest first: a directory's own time would change with every file made in
  // it, and a read-only one would take no more files.
  for (auto d = directories.rbegin(); d != directories.rend(); ++d) {
    const uint16_t* mode = d->mode ? &*d->mode : nullptr;
    const int64_t* time = d->time ? &*d->time : nullptr;
    (void)SetDirectoryBelow(target, d->relative, create, mode, time);
  }
  if (!whole) ++failed;
  if (!c.names.empty() && !any_selected) {
    console.Message("parcel: no member matched the names given");
    ++failed;
  }
  std::string summary = Escaped(c.archive) + ": " + Plural(written, "file", "files") + " extracted";
  if (kept > 0) summary += ", " + std::to_string(kept) + " existing kept";
  if (skipped > 0) summary += ", " + std::to_string(skipped) + " links skipped";
  if (failed > 0) summary += ", " + std::to_string(failed) + " failed";
  console.Line(summary);
  return failed == 0 ? 0 : kExitFailure;
}

}  // namespace bootleaf
