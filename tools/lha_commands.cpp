#include "tools/lha_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <set>

#include "archive/lha/lha_archive.h"
#include "archive/lha/lha_writer.h"
#include "archive/member_names.h"
#include "platform/ascii.h"
#include "platform/codepage.h"
#include "platform/filesys.h"
#include "tools/expand_ahead.h"
#include "tools/stored_name.h"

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

// Names, patterns and directories as parcel's own archives take them, less the excluded.
bool Selected(const TLhaCommand& c, const TLhaName& name) {
  const std::string joined = name.Joined();
  for (const std::string& pattern : c.excludes)
    if (NameMatches(pattern, joined)) return false;
  if (c.names.empty()) return true;
  for (const std::string& wanted : c.names)
    if (NameMatches(wanted, joined)) return true;
  return false;
}

bool IsSymlink(const TLhaHeader& h) { return h.unix_mode && IsLhaSymlinkMode(*h.unix_mode); }

bool IsDirectory(const TLhaHeader& h, const TLhaName& name) {
  if (IsSymlink(h)) return false;
  return LhaMethodKind(h) == TLhaMethodKind::Directory ||
         (name.ends_with_separator && h.original_size == 0);
}

// "ARCHIVE: member 'NAME': cause", names escaped.
std::string InMember(const TLhaCommand& c, const std::string& member, const std::string& cause) {
  if (member.empty()) return Escaped(c.archive) + ": " + cause;
  return Escaped(c.archive) + ": member '" + Escaped(member) + "': " + cause;
}

// Where the first member is; a file of the end byte alone, as d leaves when it deletes every
// member, is an archive of none.
std::optional<int64_t> LhaStart(TStream& source) {
  source.SetPosition(0);
  uint8_t only = 0xFF;
  if (source.Size() == 1 && source.Read(&only, 1) == 1 && only == 0) return 0;
  source.SetPosition(0);
  return FindLhaStart(source);
}

// The members of an archive, their headers read in one pass first: each member's data can then
// be expanded from any handle of the archive, on any thread.
struct TLhaMember {
  TLhaHeader header;
  TLhaName name;
  int64_t data_at = 0;
};
struct TLhaMembers {
  std::vector<TLhaMember> members;
  // Why the walk ended before the end of the archive (not an LHA archive, a damaged header),
  // told once the members before it are handled; empty when it reached the end.
  std::string damage;
};

// A file read through a window of it held in memory, for the walk over the headers: most
// members are smaller than the window, so one read serves many headers where the file itself
// would take several system calls for each.
class TReadAhead : public TStream {
 public:
  explicit TReadAhead(TStream& file) : file_(file), size_(file.Size()), at_(file.Position()) {}
  std::size_t Read(void* buffer, std::size_t count) override {
    auto* out = static_cast<uint8_t*>(buffer);
    std::size_t given = 0;
    while (given < count) {
      if (at_ < start_ || at_ >= start_ + static_cast<int64_t>(held_)) {
        file_.SetPosition(at_);
        start_ = at_;
        held_ = file_.Read(window_.data(), window_.size());
        if (held_ == 0) break;
      }
      const std::size_t offset = static_cast<std::size_t>(at_ - start_);
      const std::size_t n = std::min(count - given, held_ - offset);
      std::memcpy(out + given, window_.data() + offset, n);
      given += n;
      at_ += static_cast<int64_t>(n);
    }
    return given;
  }
  std::size_t Write(const void*, std::size_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int64_t base = origin == TSeekOrigin::Beginning ? 0
                         : origin == TSeekOrigin::Current ? at_
                                                          : size_;
    if (base + offset < 0) throw EInOutError("cannot seek in '" + file_.Name() + "'");
    at_ = base + offset;
    return at_;
  }
  int64_t Size() override { return size_; }
  void SetSize(int64_t) override {}
  std::string Name() const override { return file_.Name(); }

 private:
  TStream& file_;
  const int64_t size_;
  int64_t at_, start_ = 0;
  std::size_t held_ = 0;
  std::vector<uint8_t> window_ = std::vector<uint8_t>(64 * 1024);
};

TLhaMembers ReadMembers(const TLhaCommand& c, TStream& file) {
  TReadAhead source(file);
  TLhaMembers read;
  const std::optional<int64_t> start = LhaStart(source);
  if (!start) {
    read.damage = Escaped(c.archive) + ": not an LHA archive";
    return read;
  }
  TLhaReader reader(source, *start);
  for (;;) {
    TLhaMember m;
    try {
      if (!reader.Next(m.header)) return read;
    } catch (const Exception& e) {
      read.damage =
          InMember(c, "", "member " + std::to_string(read.members.size() + 1) + ": " + e.what());
      return read;
    }
    m.data_at = source.Position();
    m.name = DecodeLhaName(m.header, c.charset);
    read.members.push_back(std::move(m));
  }
}

// Tells the damage that ended the walk, once every member before it is handled; false then.
bool WholeWalk(TConsole& console, const TLhaMembers& read) {
  if (read.damage.empty()) return true;
  console.EndProgress();
  console.Message("parcel: " + read.damage);
  return false;
}

// Walks the members; visit returns false to stop, and the walk is whole then. A damaged header
// ends the walk with a message; the result is false then.
bool Walk(const TLhaCommand& c, TConsole& console, TStream& source,
          const std::function<bool(const TLhaHeader&, const TLhaName&)>& visit) {
  const TLhaMembers read = ReadMembers(c, source);
  for (const TLhaMember& m : read.members)
    if (!visit(m.header, m.name)) return true;
  return WholeWalk(console, read);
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

// Expands the chosen members of an archive ahead of their turn on c.threads workers, each
// worker with a handle of its own; with one thread, none goes ahead.
class TMembersAhead {
 public:
  // chosen(m): whether m is expanded when its turn comes; keep: its bytes go somewhere.
  TMembersAhead(const TLhaCommand& c, const TParcel& parcel, const TLhaMembers& read, bool keep,
                const std::function<bool(const TLhaMember&)>& chosen)
      : path_(c.source.empty() ? c.archive : c.source),
        read_(read),
        shows_progress_(static_cast<bool>(parcel.OnShowProgress)),
        handles_(static_cast<std::size_t>(std::max(c.threads, 1))) {
    if (c.threads <= 1) return;
    std::vector<int64_t> sizes;
    for (const TLhaMember& m : read.members)
      sizes.push_back(
          !chosen(m) ? -1
                     : static_cast<int64_t>(std::min<uint64_t>(m.header.original_size, INT64_MAX)));
    ahead_ = std::make_unique<TExpandAhead>(
        c.threads, sizes, keep,
        [this](std::size_t worker, std::size_t k, TStream* sink,
               const TExpandAhead::TProgress& progress) { Expand(worker, k, sink, progress); });
  }

  // Member k's result (k one more than the last taken); not ahead when it is to be expanded in
  // its turn.
  TExpanded Take(std::size_t k) { return ahead_ ? ahead_->Take(k) : TExpanded{}; }

 private:
  void Expand(std::size_t worker, std::size_t k, TStream* sink,
              const TExpandAhead::TProgress& progress) {
    const TLhaMember& m = read_.members[k];
    TParcel own;
    if (shows_progress_) own.OnShowProgress = progress;
    std::unique_ptr<TFileStream>& handle = handles_[worker];
    if (!handle) handle = OpenArchive(path_);
    handle->SetPosition(m.data_at);
    TNullSink nowhere;
    ExpandLhaMember(own, *handle, m.header, sink != nullptr ? *sink : nowhere);
  }

  const std::string path_;
  const TLhaMembers& read_;
  const bool shows_progress_;
  std::vector<std::unique_ptr<TFileStream>> handles_;  // one a worker, opened at its first job
  std::unique_ptr<TExpandAhead> ahead_;                // last: its workers use the above
};

// Expands member m into dest in its turn: from what went ahead, else from source.
void ExpandInTurn(TParcel& parcel, TStream& source, const TLhaMember& m, const TExpanded& ahead,
                  TStream& dest) {
  if (ahead.ahead) return TExpandAhead::PassOn(ahead, parcel.OnShowProgress, &dest);
  source.SetPosition(m.data_at);
  ExpandLhaMember(parcel, source, m.header, dest);
}

// Tests (sink null) or prints every selected member; the count of failures.
int ExpandAll(const TLhaCommand& c, TConsole& console, TStream* out, int64_t& done) {
  auto source = OpenArchive(c.source.empty() ? c.archive : c.source);
  TParcel parcel;
  std::string current;
  if (out == nullptr || !::isatty(STDOUT_FILENO))
    parcel.OnShowProgress = [&](int32_t& p) { console.Progress(Escaped(current), p); };
  int failed = 0;
  bool any_selected = false;
  TNullSink null_sink;
  const TLhaMembers read = ReadMembers(c, *source);
  TMembersAhead ahead(c, parcel, read, out != nullptr, [&](const TLhaMember& m) {
    return Selected(c, m.name) && !IsDirectory(m.header, m.name);
  });
  for (std::size_t k = 0; k < read.members.size(); ++k) {
    const TLhaMember& m = read.members[k];
    const TExpanded expanded = ahead.Take(k);
    if (!Selected(c, m.name)) continue;
    any_selected = true;
    current = m.name.Joined();
    if (IsDirectory(m.header, m.name)) continue;
    try {
      ExpandInTurn(parcel, *source, m, expanded, out != nullptr ? *out : null_sink);
      ++done;
      if (c.verbose && out == nullptr) console.Line("OK " + Escaped(current));
    } catch (const Exception& e) {
      console.EndProgress();
      console.Message("parcel: " + InMember(c, current, e.what()));
      ++failed;
    }
  }
  const bool whole = WholeWalk(console, read);
  console.EndProgress();
  if (!whole) ++failed;
  if (!c.names.empty() && !any_selected) {
    console.Message("parcel: no member matched the names given");
    ++failed;
  }
  return failed;
}

// Why a link's target could reach outside the target directory, empty when it cannot: it must
// be relative, and ".." may only lead it, where it climbs real directories from the link's
// own (a ".." behind a name could climb out of a link made before). It must not climb above
// the target either.
std::string LinkEscape(const TLhaName& link) {
  const std::string& target = link.link_target;
  if (target.empty()) return "an empty target";
  if (target[0] == '/' || target[0] == '\\') return "an absolute target";
  int depth = static_cast<int>(link.components.size()) - 1;  // directories above the link
  bool named = false;
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find_first_of("/\\", start);
    if (end == std::string::npos) end = target.size();
    const std::string part = target.substr(start, end - start);
    if (part == "..") {
      if (named) return "a '..' behind a name";
      if (--depth < 0) return "a target above the target directory";
    } else if (!part.empty() && part != ".") {
      named = true;
    }
    start = end + 1;
  }
  return "";
}

bool Exists(const std::string& host_path) {
  struct stat st {};
  return ::lstat(host_path.c_str(), &st) == 0;
}

// A file of the host by its UTF-8 path, for names no engine path can hold.
class THostFile : public TStream {
 public:
  explicit THostFile(const std::string& path) : path_(path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0)
      throw EFOpenError("cannot open '" + Escaped(path) + "': " + SystemErrorText(errno));
  }
  ~THostFile() override { ::close(fd_); }
  THostFile(const THostFile&) = delete;
  THostFile& operator=(const THostFile&) = delete;
  std::size_t Read(void* buffer, std::size_t count) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, count);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR)
        throw EReadError("cannot read '" + Escaped(path_) + "': " + SystemErrorText(errno));
    }
  }
  std::size_t Write(const void*, std::size_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    const int whence = origin == TSeekOrigin::Beginning ? SEEK_SET
                       : origin == TSeekOrigin::Current ? SEEK_CUR
                                                        : SEEK_END;
    const off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
    if (r < 0) throw EInOutError("cannot seek in '" + Escaped(path_) + "'");
    return static_cast<int64_t>(r);
  }
  void SetSize(int64_t) override {}
  std::string Name() const override { return path_; }

 private:
  std::string path_;
  int fd_;
};

struct TLhaItem {
  std::string host_path;  // empty for a directory
  TLhaNewMember member;
  std::string Joined() const {
    std::string joined;
    for (const std::string& c : member.components) joined += (joined.empty() ? "" : "/") + c;
    return joined;
  }
};

// The files to add, as parcel's own format collects them, but with names in UTF-8.
struct TLhaCollector {
  TLhaCollector(TConsole& c, bool r) : console(c), recurse(r) {}
  TConsole& console;
  bool recurse;
  struct stat archive {};
  bool archive_exists = false;
  std::optional<int64_t> fixed_time;
  std::vector<TLhaItem> items;
  std::set<std::string> seen;  // upper-cased names: the first of a repeated one is kept

  void Add(const std::string& host_path, const std::string& stored, const struct stat& st) {
    TLhaItem item;
    std::size_t start = 0;
    while (start <= stored.size()) {
      std::size_t end = stored.find('/', start);
      if (end == std::string::npos) end = stored.size();
      const std::string part = stored.substr(start, end - start);
      if (part == "..")
        throw EInOutError(Escaped(host_path) + ": a name with a '..' component cannot be stored");
      if (!part.empty() && part != ".") item.member.components.push_back(part);
      start = end + 1;
    }
    if (item.member.components.empty()) return;
    item.member.directory = S_ISDIR(st.st_mode);
    item.member.unix_mode = static_cast<uint16_t>(st.st_mode & 0777);
    item.member.unix_time = fixed_time ? *fixed_time : static_cast<int64_t>(st.st_mtime);
    if (!item.member.directory) item.host_path = host_path;
    if (!seen.insert(AsciiUpper(item.Joined())).second) return;
    items.push_back(std::move(item));
  }

  void Collect(const std::string& host_path, const std::string& stored) {
    struct stat st {};
    if (::stat(host_path.c_str(), &st) != 0)
      throw EInOutError(Escaped(host_path) + ": no such file or directory");
    if (S_ISDIR(st.st_mode)) {
      if (!recurse)
        throw EInOutError(Escaped(host_path) + ": is a directory (use -r to add its files)");
      Add(host_path, stored, st);
      std::vector<std::string> children;
      if (DIR* d = ::opendir(host_path.c_str())) {
        while (const dirent* e = ::readdir(d))
          if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            children.push_back(e->d_name);
        ::closedir(d);
      }
      std::sort(children.begin(), children.end());
      const std::string slash = host_path.ends_with("/") ? "" : "/";
      const std::string stored_slash = stored.empty() || stored.ends_with("/") ? "" : "/";
      for (const std::string& c : children)
        Collect(host_path + slash + c, stored + stored_slash + c);
      return;
    }
    if (!S_ISREG(st.st_mode)) {
      console.Message("parcel: warning: '" + Escaped(host_path) +
                      "' is not a regular file: not added");
      return;
    }
    if (archive_exists && st.st_dev == archive.st_dev && st.st_ino == archive.st_ino) {
      console.Message("parcel: warning: '" + Escaped(host_path) +
                      "' is the archive itself: not added");
      return;
    }
    Add(host_path, stored, st);
  }
};

// SOURCE_DATE_EPOCH, when set: the one time every member gets.
std::optional<int64_t> SourceDateSeconds() {
  const char* text = std::getenv("SOURCE_DATE_EPOCH");
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  const long long value = std::strtoll(text, &end, 10);
  if (*end != '\0' || value < 0)
    throw EInOutError("SOURCE_DATE_EPOCH is not a number of seconds: '" + Escaped(text) + "'");
  return static_cast<int64_t>(value);
}

// An existing member kept as it is stored.
struct TKeptMember {
  std::string name;  // decoded, "/" separated
  int64_t start = 0, end = 0;
};

// The members of an archive to rewrite, where their bytes lie. Only an archive that starts with
// its first member: a self-extracting one's stub is a program no rewrite may cut off or keep
// unknowingly.
// What lies behind the end byte: nothing of the archive. CP/M archivers pad the file to its
// 128-byte records with ^Z; others leave bytes of their own there.
struct TTrailer {
  int64_t size = 0;
  bool padding = true;  // every byte is ^Z
};

std::vector<TKeptMember> StoredMembers(const TLhaCommand& c, TStream& archive, TTrailer& trailer) {
  const std::optional<int64_t> start = LhaStart(archive);
  if (!start) throw EInOutError("not an LHA archive");
  if (*start != 0)
    throw EInOutError("a self-extracting archive (its first member is at byte " +
                      std::to_string(*start) +
                      "); parcel changes only archives that start with one");
  std::vector<TKeptMember> members;
  TLhaReader reader(archive, *start);
  TLhaHeader h;
  while (reader.Next(h))
    members.push_back({DecodeLhaName(h, c.charset).Joined(), h.header_start,
                       h.DataStart() + static_cast<int64_t>(h.packed_size)});
  // The reader stopped at the end byte, or at the end of the file where an archiver left it out.
  const int64_t end = (members.empty() ? *start : members.back().end) + 1;
  trailer.size = std::max<int64_t>(archive.Size() - end, 0);
  archive.SetPosition(end);
  uint8_t buffer[4096];
  for (int64_t left = trailer.size; left > 0 && trailer.padding;) {
    const std::size_t n =
        archive.Read(buffer, static_cast<std::size_t>(std::min<int64_t>(left, 4096)));
    if (n == 0) break;
    trailer.padding = std::all_of(buffer, buffer + n, [](uint8_t b) { return b == 0x1A; });
    left -= static_cast<int64_t>(n);
  }
  return members;
}

// A rewrite ends the archive at its end byte; what was behind it is said to be gone.
void WarnOfTrailer(const TLhaCommand& c, TConsole& console, const TTrailer& trailer) {
  if (trailer.size == 0) return;
  console.Message("parcel: warning: " + Escaped(c.archive) + ": " +
                  Plural(trailer.size, "byte", "bytes") + " after the end of the archive" +
                  (trailer.padding ? " (CP/M ^Z padding)" : "") + " not kept");
}

// The engine path of the archive to write, and the side file its new form goes to.
std::unique_ptr<TFileStream> CreateReplacement(const std::string& utf8_path) {
  std::string ansi;
  if (!Utf8ToAnsi(utf8_path, ansi))
    throw EFCreateError("cannot create '" + Escaped(utf8_path) +
                        "': the name has characters Windows-1252 cannot hold");
  const auto cut = ansi.find_last_of('/');
  const std::string directory = cut == std::string::npos ? "" : ansi.substr(0, cut + 1);
  return TFileStream::CreateNew(directory, ansi.substr(directory.size()));
}

}  // namespace

bool IsLhaArchiveName(const std::string& utf8_path) {
  const std::string upper = AsciiUpper(utf8_path);
  return upper.ends_with(".LZH") || upper.ends_with(".LHA");
}

int LhaAdd(const TLhaCommand& c, TConsole& console) {
  TLhaCollector collector(console, c.recurse);
  collector.archive_exists = ::stat(c.archive.c_str(), &collector.archive) == 0;
  collector.fixed_time = SourceDateSeconds();
  for (const std::string& given : c.names) {
    const TStrippedName cut = StripLeading(given);
    if (!cut.removed.empty())
      console.Message("parcel: warning: removing leading '" + Escaped(cut.removed) + "' from '" +
                      Escaped(given) + "'");
    collector.Collect(given, cut.stored);
  }
  if (collector.items.empty()) throw EInOutError("nothing to add");
  const TLhaWriteMethod method = c.method == "LZH"   ? TLhaWriteMethod::Lh1
                                 : c.method == "NON" ? TLhaWriteMethod::Lh0
                                                     : TLhaWriteMethod::Lh5;

  // The members of an existing archive, kept byte for byte unless replaced.
  std::unique_ptr<TFileStream> existing;
  std::vector<TKeptMember> kept;
  TTrailer trailer;
  if (!c.fresh && collector.archive_exists && collector.archive.st_size > 0) {
    if (!IsLhaArchiveFile(c.archive))
      throw EInOutError("not an LHA archive (use -n to replace it)");
    existing = OpenArchive(c.archive);
    kept = StoredMembers(c, *existing, trailer);
  }

  auto dest = CreateReplacement(c.archive);
  TParcel parcel;
  parcel.CompressionMargin = 1;  // stored unless coding saves at least a byte
  parcel.CompressionThreads = c.threads;
  std::string current;
  parcel.OnShowProgress = [&](int32_t& p) { console.Progress(Escaped(current), p); };
  const auto write_item = [&](const TLhaItem& item) {
    current = item.Joined();
    if (item.member.directory) {
      WriteLhaMember(parcel, *dest, nullptr, 0, item.member, method);
    } else {
      THostFile source(item.host_path);
      WriteLhaMember(parcel, *dest, &source, source.Size(), item.member, method);
    }
    if (c.verbose) console.Line("added " + Escaped(current));
  };
  std::vector<bool> placed(collector.items.size(), false);
  int64_t replaced = 0;
  for (const TKeptMember& m : kept) {
    bool replaced_here = false;
    for (std::size_t i = 0; i < collector.items.size() && !replaced_here; ++i) {
      if (placed[i] || AsciiUpper(collector.items[i].Joined()) != AsciiUpper(m.name)) continue;
      write_item(collector.items[i]);
      placed[i] = replaced_here = true;
      ++replaced;
    }
    if (replaced_here) continue;
    existing->SetPosition(m.start);
    dest->CopyFrom(*existing, m.end - m.start);
  }
  for (std::size_t i = 0; i < collector.items.size(); ++i)
    if (!placed[i]) write_item(collector.items[i]);
  WriteLhaEnd(*dest);
  console.EndProgress();
  dest->Flush();
  existing.reset();
  dest->Commit();
  WarnOfTrailer(c, console, trailer);
  const int64_t added = static_cast<int64_t>(collector.items.size()) - replaced;
  console.Line(Escaped(c.archive) + ": " + Plural(added, "file", "files") + " added, " +
               std::to_string(replaced) + " replaced, " +
               Plural(static_cast<int64_t>(kept.size()) + added, "file", "files") +
               " in the archive");
  return 0;
}

int LhaDelete(const TLhaCommand& c, TConsole& console) {
  auto existing = OpenArchive(c.archive);
  TTrailer trailer;
  const std::vector<TKeptMember> members = StoredMembers(c, *existing, trailer);
  TMemberIndex index;
  for (const TKeptMember& m : members) index.Add(m.name);
  // Every name must match: a typo deletes nothing rather than part of what was meant.
  std::vector<bool> deleted(members.size(), false);
  for (const std::string& given : c.names) {
    const std::vector<std::size_t> found = index.Find(given);
    if (found.empty())
      throw EInOutError("no member named '" + Escaped(given) + "'; nothing deleted");
    for (const std::size_t i : found) deleted[i] = true;
  }
  auto dest = CreateReplacement(c.archive);
  int64_t count = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (deleted[i]) {
      ++count;
      continue;
    }
    existing->SetPosition(members[i].start);
    dest->CopyFrom(*existing, members[i].end - members[i].start);
  }
  WriteLhaEnd(*dest);
  dest->Flush();
  existing.reset();
  dest->Commit();
  WarnOfTrailer(c, console, trailer);
  if (c.verbose)
    for (std::size_t i = 0; i < members.size(); ++i)
      if (deleted[i]) console.Line("deleted " + Escaped(members[i].name));
  console.Line(Escaped(c.archive) + ": " + Plural(count, "file", "files") + " deleted, " +
               Plural(static_cast<int64_t>(members.size()) - count, "file", "files") +
               " in the archive");
  return 0;
}

bool IsLhaArchiveFile(const std::string& utf8_path) {
  try {
    auto source = OpenArchive(utf8_path);
    uint8_t mark[5] = {};
    const std::size_t got = source->Read(mark, sizeof mark);
    if (got == sizeof mark && std::memcmp(mark, "VELK\x1A", 5) == 0) return false;
    return LhaStart(*source).has_value();
  } catch (const Exception&) {
    return false;  // the command of parcel's own format says why it cannot be read
  }
}

int LhaList(const TLhaCommand& c, TConsole& console) {
  auto source = OpenArchive(c.source.empty() ? c.archive : c.source);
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
    return true;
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

  auto source = OpenArchive(c.source.empty() ? c.archive : c.source);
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
  std::vector<TLhaName> links;
  TOverwritePolicy policy(console, c.overwrite, c.skip_existing);
  // The path the user reads for a member's output file, as parcel's own format shows it.
  const std::string shown_target = target_utf8 == "."           ? ""
                                   : target_utf8.ends_with("/") ? target_utf8
                                                                : target_utf8 + "/";
  int64_t written = 0, failed = 0, skipped = 0;
  bool any_selected = false, warned_rooted = false;
  const auto fail = [&](const std::string& member, const std::string& cause) {
    console.EndProgress();
    console.Message("parcel: " + InMember(c, member, cause));
    ++failed;
  };

  // A file's mode and time, on its new file before it takes its name.
  const auto finish = [](TFileStream& file, const TLhaHeader& h) {
    if (h.unix_mode) (void)file.NarrowPermissions(*h.unix_mode);
    if (h.dos_attributes && (*h.dos_attributes & kAttrReadOnly)) (void)file.NarrowPermissions(0555);
    if (const auto t = MemberTime(h)) (void)file.SetUnixTime(*t);
  };

  // Which files are written ahead on threads, each to a new file that takes its name in its
  // turn, and the gate of each: the count of members done that it waits for. A file goes ahead
  // only when its name is free, and no member before it writes the name, a file where it needs
  // a directory, or needs a directory where it writes a file: in its turn it then meets what
  // one member after another would leave. One whose name is taken (but for a file that -f
  // replaces) is written in its turn, and when it may be asked about every member after it
  // waits for the answer.
  const TLhaMembers read = ReadMembers(c, *source);
  const std::size_t count = read.members.size();
  std::vector<bool> ahead(count, false);
  std::vector<int64_t> costs(count, 0);
  std::vector<int> gates(count, 0);
  if (c.threads > 1) {
    const bool may_ask = console.Interactive() && !c.overwrite && !c.skip_existing;
    std::set<std::string> files, directories_needed;
    int barrier = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const TLhaMember& m = read.members[k];
      gates[k] = barrier;
      if (!Selected(c, m.name) || m.name.leaves_target || IsSymlink(m.header) ||
          m.name.components.empty())
        continue;
      const bool directory = IsDirectory(m.header, m.name);
      if (m.name.ends_with_separator && !directory) continue;
      const std::string joined = m.name.Joined();
      bool clash = false;
      std::string above;
      for (std::size_t i = 0; i + 1 < m.name.components.size(); ++i) {
        above += (i == 0 ? "" : "/") + m.name.components[i];
        clash = clash || files.count(above) > 0;
        directories_needed.insert(above);
      }
      if (directory) {
        clash = clash || files.count(joined) > 0;
        directories_needed.insert(joined);
        continue;  // made in its turn
      }
      clash = clash || directories_needed.count(joined) > 0 || !files.insert(joined).second;
      // -f replaces a file there without a word, as it would in turn.
      struct stat there {};
      const bool exists = ::lstat((host_target + "/" + joined).c_str(), &there) == 0;
      if (clash || (exists && (!c.overwrite || S_ISDIR(there.st_mode)))) {
        if (may_ask) barrier = static_cast<int>(k) + 1;
        continue;
      }
      ahead[k] = true;
      costs[k] = 1;
    }
  }
  std::vector<std::unique_ptr<TFileStream>> handles(
      static_cast<std::size_t>(std::max(c.threads, 1)));
  const auto prepare = [&](std::size_t worker, std::size_t k) {
    TPrepared prepared;
    if (!ahead[k]) return prepared;
    const TLhaMember& m = read.members[k];
    TParcel own;
    own.OnShowProgress = [&](int32_t& p) { prepared.progress.push_back(p); };
    try {
      std::unique_ptr<TFileStream>& handle = handles[worker];
      if (!handle) handle = OpenArchive(c.source.empty() ? c.archive : c.source);
      handle->SetPosition(m.data_at);
      TCreateOptions mine = create;
      mine.not_this_file = handle.get();
      prepared.file = TFileStream::CreateNew(target, m.name.Joined(), mine);
      ExpandLhaMember(own, *handle, m.header, *prepared.file);
      finish(*prepared.file, m.header);
    } catch (...) {
      prepared.failure = std::current_exception();
    }
    return prepared;
  };
  std::unique_ptr<TInOrderCrew<TPrepared>> crew;
  if (std::find(ahead.begin(), ahead.end(), true) != ahead.end())
    crew = std::make_unique<TInOrderCrew<TPrepared>>(c.threads, costs, kFilesAhead, prepare, gates);

  const auto extract = [&](const TLhaMember& m, TPrepared& prepared) {
    const TLhaHeader& h = m.header;
    const TLhaName& name = m.name;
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
    if (IsSymlink(h) && c.links) {
      links.push_back(name);
      return;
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
    if (name.components.empty() || (name.ends_with_separator && !directory)) {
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
      struct stat existing {};
      if (::lstat((host_target + "/" + current).c_str(), &existing) == 0 &&
          !S_ISDIR(existing.st_mode)) {
        console.EndProgress();
        if (!policy.MayReplace(Escaped(shown_target + current))) return;
      }
      std::unique_ptr<TFileStream> file;
      if (prepared.file || prepared.failure) {
        for (int32_t p : prepared.progress) parcel.OnShowProgress(p);
        if (prepared.failure) std::rethrow_exception(prepared.failure);
        file = std::move(prepared.file);
      } else {
        file = TFileStream::CreateNew(target, current, create);
        source->SetPosition(m.data_at);
        ExpandLhaMember(parcel, *source, h, *file);
        finish(*file, h);
      }
      file->Commit();
      ++written;
      if (c.verbose) console.Line(Escaped(current));
    } catch (const Exception& e) {
      fail(current, e.what());
    }
  };
  bool whole = true;
  for (std::size_t k = 0;; ++k) {
    if (k == read.members.size()) {
      whole = WholeWalk(console, read);
      break;
    }
    TPrepared prepared = crew ? crew->Take(k) : TPrepared{};
    extract(read.members[k], prepared);
    if (policy.Quit()) break;
    if (crew) crew->Reached(static_cast<int>(k) + 1);
  }
  crew.reset();  // what went ahead past a stop is removed again
  console.EndProgress();
  // Links after all files, so no file is written through one; none once the user said stop.
  if (policy.Quit()) links.clear();
  for (const TLhaName& link : links) {
    const std::string why = LinkEscape(link);
    if (!why.empty()) {
      fail(link.Joined(),
           "a symbolic link to '" + Escaped(link.link_target) + "' with " + why + "; not made");
      continue;
    }
    try {
      MakeSymlinkBelow(target, link.Joined(), link.link_target, create);
      ++written;
      if (c.verbose) console.Line(Escaped(link.Joined()) + " -> " + Escaped(link.link_target));
    } catch (const Exception& e) {
      fail(link.Joined(), e.what());
    }
  }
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
  if (policy.Kept() > 0) summary += ", " + std::to_string(policy.Kept()) + " existing kept";
  if (policy.Refused() > 0) summary += ", " + std::to_string(policy.Refused()) + " refused";
  if (skipped > 0) summary += ", " + std::to_string(skipped) + " links skipped";
  if (failed > 0) summary += ", " + std::to_string(failed) + " failed";
  if (policy.Quit()) summary += ", stopped";
  console.Line(summary);
  return failed == 0 && policy.Refused() == 0 && !policy.Quit() ? 0 : kExitFailure;
}

}  // namespace bootleaf
