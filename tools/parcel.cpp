// parcel: the command-line archiver. Creates, lists, tests and extracts archives, and runs one
// method's raw stream in either direction.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive/parcel.h"
#include "platform/codepage.h"
#include "platform/filesys.h"
#include "tools/terminal.h"

namespace bootleaf {
namespace {

constexpr int kExitFailure = 1;

// A failure already worded for the user.
class EToolError : public Exception {
 public:
  using Exception::Exception;
};

std::string Display(const std::string& ansi) { return AnsiToUtf8(ansi); }

// Command-line text is UTF-8 here; engine paths and names are Windows-1252.
std::string ToAnsi(const std::string& utf8, const char* what) {
  std::string ansi;
  if (!Utf8ToAnsi(utf8, ansi))
    throw EToolError(std::string(what) + " '" + utf8 +
                     "' has characters the archive's code page (Windows-1252) cannot hold");
  return ansi;
}

uint8_t MethodNumber(const std::string& id) {
  for (uint8_t i = 0; i < kMethodIds.size(); ++i)
    if (id == kMethodIds[i] && i != kMethodCustom) return i;
  throw CLI::ValidationError("-m", "unknown method '" + id + "' (NON, RLE, LZH or LH5)");
}

// Discards what it is given: testing expands without writing.
class TNullStream : public TStream {
 public:
  std::size_t Read(void*, std::size_t) override { return 0; }
  std::size_t Write(const void*, std::size_t count) override { return count; }
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
  int64_t Size() override { return 0; }
  void SetSize(int64_t) override {}
  std::string Name() const override { return "<test>"; }
};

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

// Walks the entries the way the expansion does: stops at the header's total.
template <class Visit>
void WalkEntries(TParcel& parcel, TStream& source, std::string& method_id, Visit visit) {
  const ArchiveHeader header = parcel.ReadArchiveHeader(source, method_id);
  int32_t running_total = 0;
  EntryHeader entry;
  std::string name;
  while (TParcel::ReadEntryHeader(source, entry)) {
    if (running_total >= header.TotalExpandedSize()) break;
    if (!TParcel::ReadEntryName(source, entry, name)) break;
    const int64_t data_start = source.Position();
    visit(entry, name, data_start);
    source.SetPosition(data_start + (entry.stored_size > 0 ? entry.stored_size : 0));
    running_total = static_cast<int32_t>(static_cast<uint32_t>(running_total) +
                                         static_cast<uint32_t>(entry.expanded_size));
  }
}

std::string FormatDateTime(const EntryHeader& e) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", 1980 + (e.file_date >> 9),
                (e.file_date >> 5) & 15, e.file_date & 31, e.file_time >> 11,
                (e.file_time >> 5) & 63, (e.file_time & 31) * 2);
  return text;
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
  std::snprintf(text, sizeof text, "%5.1f%%", 100.0 * static_cast<double>(stored) /
                                                  static_cast<double>(expanded));
  return text;
}

// "archive.dat: entry 'x': cause", or without the entry when none was reached.
std::string InContext(const std::string& archive, const std::string& entry,
                      const std::string& cause) {
  if (entry.empty()) return archive + ": " + cause;
  return archive + ": entry '" + Display(entry) + "': " + cause;
}

// --- the commands ------------------------------------------------------------------------------

struct Options {
  bool quiet = false;
  std::string method = "LZH";
  int64_t key = 0;
  bool recurse = false;
  std::string directory;
  bool make_directories = false;
  bool absolute_names = false;
  std::string archive;
  std::vector<std::string> paths;
  std::string in, out;
  int64_t expanded_size = -1;
  int jobs = 0;  // threads that find matches; 0: as many as the hardware runs
};

int CompressionThreads(const Options& o) {
  if (o.jobs > 0) return o.jobs;
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// Names as given, relative, "\"-separated; directories walked with -r.
void CollectItems(const std::string& host_path, bool recurse, std::vector<TArchiveItem>& items) {
  const std::string ansi_path = ToAnsi(host_path, "File name");
  TFileInfo info;
  if (!GetFileInfo(ansi_path, info)) throw EToolError(host_path + ": no such file or directory");
  if (info.is_directory) {
    if (!recurse) throw EToolError(host_path + ": is a directory (use -r to add its files)");
    for (const std::string& name : ListDirectory(ansi_path)) {
      std::string child = host_path;
      if (!child.empty() && child.back() != '/') child += '/';
      CollectItems(child + name, true, items);
    }
    return;
  }
  std::string stored = ansi_path;
  while (stored.starts_with("./")) stored.erase(0, 2);
  while (!stored.empty() && stored[0] == '/') stored.erase(0, 1);
  std::replace(stored.begin(), stored.end(), '/', '\\');
  items.push_back({ansi_path, stored});
}

int Add(const Options& o, TConsole& console) {
  std::vector<TArchiveItem> items;
  for (const std::string& p : o.paths) CollectItems(p, o.recurse, items);
  TParcel parcel;
  parcel.Key = static_cast<int32_t>(o.key);
  parcel.CompressionMargin = 1;  // keep an entry whole unless coding saves at least a byte
  parcel.CompressionThreads = CompressionThreads(o);
  parcel.OnShowProgress = [&](int32_t& p) { console.Progress(Display(parcel.CurrentEntryName()), p); };
  try {
    parcel.CompressArchiveFile(ToAnsi(o.archive, "Archive name"), items, MethodNumber(o.method));
  } catch (const EToolError&) {
    throw;
  } catch (const Exception& e) {
    throw EToolError(InContext(o.archive, parcel.CurrentEntryName(), e.what()));
  }
  console.EndProgress();
  console.Line("created " + o.archive + ": " + std::to_string(items.size()) +
               (items.size() == 1 ? " file" : " files"));
  return 0;
}

int Extract(const Options& o, TConsole& console) {
  TParcel parcel;
  parcel.Key = static_cast<int32_t>(o.key);
  parcel.MakeDirectories = o.make_directories;
  parcel.AllowRootedNames = o.absolute_names;
  if (!o.directory.empty()) parcel.SetTargetPath(ToAnsi(o.directory, "Directory"));
  parcel.OnShowProgress = [&](int32_t& p) { console.Progress(Display(parcel.CurrentEntryName()), p); };
  std::string output_path;
  parcel.OnCheckFile = [&](std::string& path, TParcelProcessMode) { output_path = path; };

  TStringList names;
  for (const std::string& n : o.paths) names.Add(ToAnsi(n, "Entry name"));
  try {
    parcel.ExpandArchiveFile(ToAnsi(o.archive, "Archive name"), o.paths.empty() ? nullptr : &names);
  } catch (const EFOpenError& e) {
    if (parcel.CurrentEntryName().empty()) throw;  // the archive itself: the message names it
    throw EToolError(InContext(o.archive, parcel.CurrentEntryName(), e.what()));
  } catch (const Exception& e) {
    // The engine keeps what it wrote of a damaged entry; say so, and where.
    const bool during_data = dynamic_cast<const EBadChecksum*>(&e) ||
                             dynamic_cast<const ELZHBadDecodeTable*>(&e) ||
                             dynamic_cast<const EReadError*>(&e) ||
                             dynamic_cast<const EWriteError*>(&e);
    TFileInfo info;
    std::string cause = e.what();
    if (during_data && !output_path.empty() && GetFileInfo(output_path, info))
      cause += " (the damaged file '" + Display(output_path) + "' was kept)";
    throw EToolError(InContext(o.archive, parcel.CurrentEntryName(), cause));
  }
  console.EndProgress();
  if (!o.paths.empty() && names.Count() == 0) throw EToolError("no entry matched the names given");
  return 0;
}

int List(const Options& o, TConsole& console) {
  TParcel parcel;
  auto source = TFileStream::OpenRead(ToAnsi(o.archive, "Archive name"));
  std::string id;
  int64_t files = 0, expanded = 0, stored = 0;
  std::vector<std::string> rows;
  WalkEntries(parcel, *source, id, [&](const EntryHeader& e, const std::string& name, int64_t) {
    char line[512];
    std::snprintf(line, sizeof line, "%10" PRId32 " %10" PRId32 " %s  %-4s %s %s %-6s %08" PRIX32 "  %s",
                  e.expanded_size, e.stored_size, Ratio(e.stored_size, e.expanded_size).c_str(),
                  MethodName(e.method).c_str(), FormatDateTime(e).c_str(),
                  FormatAttributes(e.attributes).c_str(), e.Locked() ? "locked" : "",
                  static_cast<uint32_t>(e.checksum), Display(name).c_str());
    rows.push_back(line);
    ++files;
    expanded += e.expanded_size;
    stored += e.stored_size;
  });
  if (console.Quiet()) return 0;
  std::printf("Archive %s, method %s\n", o.archive.c_str(), id.c_str());
  std::printf("%10s %10s %6s  %-4s %-19s %-4s %-6s %-8s  %s\n", "Size", "Stored", "Ratio", "Meth",
              "Date       Time", "Attr", "Lock", "Checksum", "Name");
  for (const auto& r : rows) std::printf("%s\n", r.c_str());
  std::printf("%10" PRId64 " %10" PRId64 " %s  %" PRId64 " %s\n", expanded, stored,
              Ratio(stored, expanded).c_str(), files, files == 1 ? "file" : "files");
  return 0;
}

int Test(const Options& o, TConsole& console) {
  TParcel parcel;
  parcel.Key = static_cast<int32_t>(o.key);
  parcel.OnShowProgress = [&](int32_t& p) { console.Progress(Display(parcel.CurrentEntryName()), p); };
  std::string current;
  auto source = TFileStream::OpenRead(ToAnsi(o.archive, "Archive name"));
  std::string id;
  int64_t files = 0;
  try {
    WalkEntries(parcel, *source, id, [&](const EntryHeader& e, const std::string& name, int64_t) {
      current = name;
      TNullStream sink;
      parcel.ExpandEntry(sink, *source, e.stored_size, e.expanded_size, e.checksum, e.method, id,
                         e.lock_flag);
      ++files;
    });
  } catch (const Exception& e) {
    throw EToolError(InContext(o.archive, current, e.what()));
  }
  console.EndProgress();
  console.Line(o.archive + ": " + std::to_string(files) + (files == 1 ? " file" : " files") +
               " tested, all OK");
  return 0;
}

int Code(const Options& o, bool expand) {
  auto source = TFileStream::OpenRead(ToAnsi(o.in, "Input file"));
  const int64_t size = source->Size();
  if (size > INT32_MAX) throw EToolError(o.in + ": larger than 2147483647 bytes");
  const bool to_stdout = o.out == "-";
  const std::string out_ansi = to_stdout ? "" : ToAnsi(o.out, "Output file");
  std::unique_ptr<TStream> dest;
  if (to_stdout) dest = std::make_unique<TStandardOutput>();
  else dest = TFileStream::Create(out_ansi);
  TParcel parcel;
  parcel.CompressionMargin = -(INT32_MAX - static_cast<int32_t>(size));  // raw streams may grow
  parcel.CompressionThreads = CompressionThreads(o);
  int32_t checksum = 0;
  try {
    parcel.ProcessStream(*dest, *source, static_cast<int32_t>(size),
                         static_cast<int32_t>(o.expanded_size), MethodNumber(o.method), checksum,
                         expand ? TParcelProcessMode::Expand : TParcelProcessMode::Compress, false);
  } catch (...) {
    dest.reset();
    if (!to_stdout) DeleteFile(out_ansi);
    throw;
  }
  if (to_stdout && std::fflush(stdout) != 0) throw EWriteError("standard output: write failed");
  return 0;
}

}  // namespace
}  // namespace bootleaf

int main(int argc, char** argv) {
  using namespace bootleaf;
  Options o;
  CLI::App app{"parcel: create, list, test and extract archives"};
  app.require_subcommand(1);
  app.fallthrough();  // -q may follow the command word too
  app.add_flag("-q,--quiet", o.quiet, "Print nothing but errors");
  const auto key_check = CLI::Range(int64_t{1}, int64_t{INT32_MAX});

  CLI::App* add = app.add_subcommand("a", "Create ARCHIVE from files and directories");
  add->add_option("-m,--method", o.method, "NON, RLE, LZH (default) or LH5")
      ->check(CLI::IsMember({"NON", "RLE", "LZH", "LH5"}));
  add->add_option("-k,--key", o.key, "Lock every entry with this key (1 to 2147483647)")
      ->check(key_check);
  add->add_flag("-r,--recursive", o.recurse, "Add the files below directories");
  add->add_option("-j,--jobs", o.jobs, "Threads that find matches (default: all)")
      ->check(CLI::PositiveNumber);
  add->add_option("ARCHIVE", o.archive, "Archive to create")->required();
  add->add_option("FILE", o.paths, "Files or directories to add")->required();

  CLI::App* extract = app.add_subcommand("x", "Extract files from ARCHIVE");
  extract->add_option("-d,--directory", o.directory, "Extract into this directory");
  extract->add_option("-k,--key", o.key, "Key for locked entries");
  extract->add_flag("-p,--make-directories", o.make_directories, "Create missing directories");
  extract->add_flag("--absolute-names", o.absolute_names,
                    "Let a name starting with \\ name a path from the root");
  extract->add_option("ARCHIVE", o.archive, "Archive to read")->required();
  extract->add_option("NAME", o.paths, "Extract only these entries (any letter case)");

  CLI::App* list = app.add_subcommand("l", "List the entries of ARCHIVE");
  list->add_option("ARCHIVE", o.archive, "Archive to read")->required();

  CLI::App* test = app.add_subcommand("t", "Test every entry of ARCHIVE without writing files");
  test->add_option("-k,--key", o.key, "Key for locked entries");
  test->add_option("ARCHIVE", o.archive, "Archive to read")->required();

  CLI::App* encode = app.add_subcommand("encode", "Code IN into one raw method stream OUT");
  encode->add_option("-m,--method", o.method, "RLE, LZH or LH5")
      ->required()
      ->check(CLI::IsMember({"RLE", "LZH", "LH5"}));
  encode->add_option("-j,--jobs", o.jobs, "Threads that find matches (default: all)")
      ->check(CLI::PositiveNumber);
  encode->add_option("IN", o.in)->required();
  encode->add_option("OUT", o.out, "Output file, - for standard output")->required();

  CLI::App* decode = app.add_subcommand("decode", "Expand one raw method stream IN into OUT");
  decode->add_option("-m,--method", o.method, "RLE, LZH or LH5")
      ->required()
      ->check(CLI::IsMember({"RLE", "LZH", "LH5"}));
  decode->add_option("-s,--size", o.expanded_size, "Expanded size in bytes")
      ->required()
      ->check(CLI::Range(int64_t{0}, int64_t{INT32_MAX}));
  decode->add_option("IN", o.in)->required();
  decode->add_option("OUT", o.out, "Output file, - for standard output")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }

  TConsole console(o.quiet);
  try {
    if (*add) return Add(o, console);
    if (*extract) return Extract(o, console);
    if (*list) return List(o, console);
    if (*test) return Test(o, console);
    if (*encode) return Code(o, false);
    if (*decode) return Code(o, true);
  } catch (const Exception& e) {
    console.EndProgress();
    // Tool errors and open errors name their file already; engine errors get the archive's.
    const bool named = dynamic_cast<const EToolError*>(&e) || dynamic_cast<const EFOpenError*>(&e);
    const std::string where = o.archive.empty() ? o.in : o.archive;
    std::fprintf(stderr, "parcel: %s\n", named || where.empty() ? e.what() : (where + ": " + e.what()).c_str());
    return kExitFailure;
  }
  return 0;
}
