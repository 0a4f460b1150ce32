/*
 * Assembles an installer file and takes one apart again; its layout is the stub, a block of texts,
 * the archive, the data part and a short trailer that points back at the block. For packing,
 * ParseTexts and CollectFiles or VerifyArchive supply the input, CheckInstaller judges it,
 * BuildArchive makes a new archive where one is needed, and WriteInstaller joins the pieces. For
 * reading, ReadInstaller decodes the layout starting from the trailer, and DescribeInstaller,
 * CheckPayload and CarveInstaller each apply their own range tests to its result. Stored names and
 * texts are held as Windows-1252, so they are converted from the UTF-8 of the command line and
 * back for messages.
 */
#include "tools/bootleaf_pack_lib.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

#include "archive/entry_reader.h"
#include "archive/member_names.h"
#include "archive/parcel.h"
#include "bootstrap/cleanup.h"
#include "bootstrap/window_layout.h"
#include "platform/ascii.h"
#include "platform/byte_order.h"
#include "platform/codepage.h"
#include "platform/filesys.h"
#include "tools/file_walk.h"
#include "tools/stored_name.h"
#include "tools/terminal.h"

namespace bootleaf::pack {
namespace {

// Tests the shape of the bytes: the lead byte tells how many bytes of the form 10xxxxxx must
// follow. E2 82 AC passes, while a Windows-1252 E9 followed by a plain letter fails, which is how
// ParseTexts tells the encodings apart. An empty string is valid.
bool ValidUtf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // 9 marks a byte that cannot begin a character, such as a stray continuation byte.
    std::size_t extra = b < 0x80             ? 0
                        : (b & 0xE0) == 0xC0 ? 1
                        : (b & 0xF0) == 0xE0 ? 2
                        : (b & 0xF8) == 0xF0 ? 3
                                             : 9;
    // The second condition catches a sequence cut off by the end of the string, so the loop below
    // stays within it.
    if (extra == 9 || i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

// Takes the reason from errno, so it has to be called right after the call that failed.
std::string Errno(const std::string& what, const std::string& path) {
  return what + " '" + path + "': " + std::strerror(errno);
}

// Lets a TFile close itself on each way out, including the exceptions thrown after opening. TFile
// is used for input only, so the result of fclose carries no news about lost data.
struct TFileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using TFile = std::unique_ptr<std::FILE, TFileCloser>;

TFile OpenForReading(const std::string& path) {
  TFile f(std::fopen(path.c_str(), "rb"));
  if (!f) throw EPackError(Errno("cannot open", path));
  struct stat st {};
  // On Linux fopen can open a directory for reading, so the type is tested on the open file.
  // WriteInstaller relies on the size fstat reports, which is meaningful for regular files.
  if (::fstat(::fileno(f.get()), &st) == 0 && !S_ISREG(st.st_mode))
    throw EPackError("cannot use '" + path + "': not a regular file");
  return f;
}

// Returns -1 when the size cannot be told. WriteInstaller tests for it before the sizes go into
// the block and the trailer.
int64_t FileSize(std::FILE* f) {
  struct stat st {};
  if (::fstat(::fileno(f), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Reads the stream from its start, wherever its position stood before.
std::vector<uint8_t> ReadAll(TStream& file) {
  std::vector<uint8_t> bytes(static_cast<std::size_t>(file.Size()));
  file.SetPosition(0);
  file.ReadBuffer(bytes.data(), bytes.size());
  return bytes;
}

// A text of the installer or a name of its archive as parcel prints names: C0 and C1 controls
// and the backslash escaped. A quote is escaped too, as the texts are shown in quotes.
std::string Printable(const std::string& ansi) {
  std::string out;
  for (const char c : Escaped(AnsiToUtf8(ansi))) {
    // Added after Escaped has run; escaping in the other order would double this backslash. The
    // text a"b comes out as a\"b.
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

// What failed, in words: the C++ library's out of memory says only its class.
std::string FailureText(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return EOutOfMemory().what();
  return AnsiToUtf8(e.what());  // the engine's messages are in the archive's code page
}

// Every file the packer writes goes through the engine's careful creation: below the trusted
// base no link is followed, an existing name must be a regular file that may be written, and the
// bytes go to a new file that takes the name only once complete (Commit); the destructor removes
// it on every other way out, so a failure leaves whatever had the name as it was.
std::unique_ptr<TFileStream> CreateOutput(const std::string& base, const std::string& relative,
                                          TCreateOptions options) {
  std::string engine_base, engine_relative;
  // Both halves are converted before the engine sees them, and the message shows the name as the
  // user wrote it.
  if (!Utf8ToAnsi(base, engine_base) || !Utf8ToAnsi(relative, engine_relative))
    throw EPackError("cannot write '" + base + relative + "': its name is not Windows-1252 text");
  try {
    return TFileStream::CreateNew(engine_base, engine_relative, options);
  } catch (const Exception& e) {
    throw EPackError(AnsiToUtf8(e.Message()));
  }
}

// Makes the host directory path and its missing parents, following links as mkdir -p does.
void MakeDirectories(const std::string& path) {
  // Cuts the path at each slash from the second character on, so a leading "/" is not a step of
  // its own. "a/b/" is handled as "a", "a/b" and finally "a/b/", where find returns npos and the
  // loop returns. An empty path makes nothing.
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string prefix = path.substr(0, end);
    struct stat st {};
    if (!prefix.empty() && ::stat(prefix.c_str(), &st) != 0) {
      // EEXIST is accepted because another process may make the directory between stat and mkdir.
      if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST)
        throw EPackError(Errno("cannot make the directory", prefix));
    } else if (!prefix.empty() && !S_ISDIR(st.st_mode)) {
      throw EPackError("cannot make the directory '" + prefix + "': a file has its name");
    }
    if (end == std::string::npos) return;
  }
}

// Turns the engine's exception into an EPackError with a UTF-8 message, as Complete does for the
// final steps.
void WriteStream(TStream& to, const void* data, std::size_t size) {
  try {
    to.WriteBuffer(data, size);
  } catch (const Exception& e) {
    throw EPackError(AnsiToUtf8(e.Message()));
  }
}

// Copies all of from into to; returns the bytes copied.
int64_t CopyAll(std::FILE* from, TStream& to, const std::string& from_path) {
  char buffer[65536];
  int64_t total = 0;
  for (;;) {
    // A short read means the end of the file or an error, and ferror tells which. A file of
    // exactly 65,536 bytes takes a second round that reads and writes nothing. The caller compares
    // the returned total with the size it measured earlier.
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, from);
    WriteStream(to, buffer, n);
    total += static_cast<int64_t>(n);
    if (n < sizeof buffer) {
      if (std::ferror(from)) throw EPackError(Errno("cannot read", from_path));
      return total;
    }
  }
}

// Flushes first, so that a write error surfaces before Commit gives the file its final name.
void Complete(TFileStream& file) {
  try {
    file.Flush();
    file.Commit();
  } catch (const Exception& e) {
    throw EPackError(AnsiToUtf8(e.Message()));
  }
}

// The listing of an archive held in bytes, read as the expansion reads it; damage, when not
// empty, is what the test of its entries found.
std::string ListArchive(const std::vector<uint8_t>& archive, const std::string& damage) {
  // Kept outside the try block, so the lines gathered before a failure are still returned,
  // followed by the reason.
  std::string out;
  // Borrows the bytes without owning them, so archive must outlive the reader. It does, being the
  // caller's.
  TBorrowedStream source(archive.data(), archive.size());
  TParcel parcel;
  std::string method_id;
  try {
    TEntryReader reader(parcel, source);
    const int32_t total = reader.Header().TotalExpandedSize();
    out += "Archive:        method \"" + Printable(reader.MethodId()) + "\", " +
           std::to_string(total) + " bytes expanded in all" +
           (damage.empty() ? std::string() : ", damaged: " + Printable(damage)) + "\n";
    out += "  expanded     stored  method  date       time      attr  checksum  name\n";
    int entries = 0;
    // Set at the first entry whose data run past the end. It keeps that notice from being repeated
    // and suppresses the one about the total after the loop, which would report the same damage
    // twice.
    bool cut = false;
    while (reader.Next()) {
      const EntryHeader& entry = reader.Entry();
      // Holds the fixed columns only. The name can be long and is appended as a string below.
      char line[160];
      std::snprintf(line, sizeof line, "  %8d  %9d  %-6s  %s  %02X    %08X  ", entry.expanded_size,
                    entry.stored_size,
                    entry.method < kMethodIds.size() ? kMethodIds[entry.method] : "?",
                    FormatDosDateTime(entry.file_date, entry.file_time).c_str(), entry.attributes,
                    static_cast<uint32_t>(entry.checksum));
      out += line + Printable(reader.Name()) + (entry.Locked() ? "  (locked)" : "") + "\n";
      ++entries;
      // Compares the size the entry declares with the bytes that remain from where its data start.
      if (!cut && entry.stored_size > source.Size() - reader.DataStart()) {
        out += "  (the archive ends inside this entry's data)\n";
        cut = true;
      }
    }
    if (!cut && !reader.ReachedTotal())
      out += "  (the entries end before they add up to the total: the archive is cut short)\n";
    out += "  " + std::to_string(entries) + (entries == 1 ? " entry\n" : " entries\n");
  } catch (const std::exception& e) {
    out += "Archive:        not readable: " + Printable(e.what()) + "\n";
  }
  return out;
}

// A path stays as given apart from what `parcel a` drops in front of it: "/", "./", "../".
std::string StoredName(const std::string& host_path, std::vector<std::string>& notes) {
  // With "../docs/a.txt" the stored part is "docs/a.txt", the dropped text is "../", and the
  // result is "docs\a.txt". The length of the dropped text follows from the two sizes, as the
  // stored name is the tail of the path.
  const TStrippedName cut = StripLeading(host_path);
  std::string name = cut.stored;
  const std::string dropped = host_path.substr(0, host_path.size() - name.size());
  // "./" alone says nothing; a root or a parent directory is a real change of name.
  if (!cut.removed.empty())
    notes.push_back("stored '" + host_path + "' as '" + name + "' (leading '" + dropped +
                    "' removed)");
  // Separators are changed after the note is composed, so the note shows the name with the slashes
  // the user typed.
  for (char& c : name)
    if (c == '/') c = '\\';
  return name;
}

// The files found so far, by folded stored name (FoldedName), so that a name is checked against
// all the others in one lookup.
struct TCollected {
  std::vector<TPackFile> files;
  std::vector<std::string> given;  // each file's path as the user named it
  // The value is an index into both files and given, so the two vectors must grow together, as the
  // end of CollectFile makes them.
  std::unordered_map<std::string, std::size_t> by_folded;
};

// host_path is where the file is read, given_path the path as the user named it (below -C).
void CollectFile(const std::string& host_path, const std::string& given_path, TCollected& collected,
                 std::vector<std::string>& notes) {
  TPackFile file;
  file.host_path = host_path;
  const std::string stored = StoredName(given_path, notes);
  // Looks at the given path, since the stored name already has backslashes in place of its
  // slashes. A backslash in a Linux file name would otherwise turn into a separator.
  if (given_path.find('\\') != std::string::npos)
    throw EPackError("cannot pack '" + given_path +
                     "': the archive takes a backslash as a separator");
  if (!Utf8ToAnsi(stored, file.stored_name))
    throw EPackError("cannot pack '" + given_path + "': its name is not Windows-1252 text");
  // The length is measured after conversion, in Windows-1252 bytes: 200 letters "é" count as 200
  // here although they take 400 bytes in UTF-8. The empty case is a path of which nothing is left
  // after stripping.
  if (file.stored_name.empty() ||
      file.stored_name.size() > static_cast<std::size_t>(kMaxNameLength))
    throw EPackError("cannot pack '" + given_path + "': a stored name holds 1 to 255 characters");
  // The installer's names match in any letter case (and Windows holds one of such a pair).
  const auto [at, added] =
      collected.by_folded.try_emplace(FoldedName(file.stored_name), collected.files.size());
  if (!added) {
    const TPackFile& other = collected.files[at->second];
    const std::string& other_given = collected.given[at->second];
    // Tells the two kinds of clash apart. "./a.txt" and "a.txt" are stored under one name, while
    // "Readme.txt" and "README.TXT" differ in letter case alone.
    throw EPackError(other.stored_name == file.stored_name
                         ? "two files are stored as '" + stored +
                               "'; names in the archive must differ"
                         : "'" + other_given + "' and '" + given_path +
                               "' differ only in letter case; names in the archive must differ "
                               "in more");
  }
  collected.files.push_back(file);
  collected.given.push_back(given_path);
}

void Collect(const std::string& path, const std::string& directory, bool recursive,
             TCollected& collected, std::vector<std::string>& notes) {
  // Below -C the walk reads DIR/path; the names it meets are shown and stored without DIR/.
  const std::string prefix = directory.empty() || path.empty() || path[0] == '/'
                                 ? std::string()
                                 : directory + (directory.back() == '/' ? "" : "/");
  WalkPaths(prefix + path, recursive, [&](const std::string& host_path, TWalkKind kind, int error) {
    const std::string given = host_path.substr(prefix.size());
    const std::string cannot = "cannot pack '" + given + "': ";
    // Only a regular file is collected. The other kinds throw, so the first path that cannot be
    // packed ends the whole collection.
    switch (kind) {
      case TWalkKind::File:
        return CollectFile(host_path, given, collected, notes);
      case TWalkKind::Directory:
        throw EPackError(cannot + "it is a directory (-r packs its files)");
      case TWalkKind::Special:
        throw EPackError(cannot + "not a regular file");
      case TWalkKind::BrokenLink:
        throw EPackError(cannot + "a symbolic link to nothing");
      case TWalkKind::LoopingLink:
        throw EPackError(cannot + "a symbolic link that loops");
      case TWalkKind::Missing:
      // These two kinds use the error number handed over by the walk, not errno, for the reason.
      case TWalkKind::Unreadable:
        throw EPackError(cannot + std::strerror(error));
    }
  });
}

bool EndsWith(const std::string& s, const std::string& tail) {
  // The size test comes first because the unsigned subtraction would wrap around for a string
  // shorter than the tail.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// any_case is set for a Windows stub, so names are compared there without regard to ASCII letter
// case; for other stubs they must match exactly.
bool SameName(const std::string& a, const std::string& b, bool any_case) {
  return any_case ? AsciiLower(a) == AsciiLower(b) : a == b;
}

// A name the installer expands into its temporary directory itself: no separator, no drive,
// not "." or "..". The installer creates no directories, so anything else fails to unpack.
bool PlainName(const std::string& name) {
  return name.find_first_of("\\/:") == std::string::npos && name != "." && name != "..";
}

// The window's label and font, from the window's own description.
constexpr int kAverageCharWidth = 6;  // "MS Sans Serif", height -11, 96 dpi: its dialog unit

const TControlDescription& Label() {
  // Static, because the function returns a reference into it that callers use after the call.
  static const TWindowDescription window = Form1Description();
  for (const TControlDescription& c : window.controls)
    if (c.id == Label1) return c;
  throw EPackError("the window has no label");
}

}  // namespace

// Settles the encoding of the whole file first and then parses it line by line as Windows-1252.
// Blank lines, lines starting with ";" or "#" and section headings in "[" are skipped; anything
// else must be Name=value, with each name given at most once.
TPackTexts ParseTexts(const std::string& raw, const std::string& file_name) {
  std::string content = raw;
  // The UTF-8 byte order mark would otherwise become part of the first name and make it unknown.
  if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) content.erase(0, 3);
  // Content that is not well-formed UTF-8 is taken as Windows-1252 already and used as it stands.
  // Plain ASCII is the same in both.
  if (ValidUtf8(content)) {
    std::string ansi;
    if (!Utf8ToAnsi(content, ansi)) {
      // Find the line, for the message.
      std::size_t start = 0;
      // Converts one line after another until one fails, which gives the line number. Cutting at a
      // newline cannot split a character, since the bytes of a multibyte UTF-8 character are all
      // 0x80 or above.
      int line = 1;
      for (;;) {
        const std::size_t end = content.find('\n', start);
        std::string piece = content.substr(start, end == std::string::npos ? end : end - start);
        if (!Utf8ToAnsi(piece, ansi)) break;
        if (end == std::string::npos) break;
        start = end + 1;
        ++line;
      }
      throw EPackError(file_name + ":" + std::to_string(line) +
                       ": a character that Windows-1252 cannot represent");
    }
    content = ansi;
  }

  TPackTexts result;
  bool seen[kConfigTextCount] = {};
  std::size_t start = 0;
  // The test for start == 0 lets an empty file pass through the body once, as a single blank line.
  // A last line without a newline ends at the end of the content.
  for (int line_number = 1; start < content.size() || start == 0; ++line_number) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    start = end + 1;
    // Removes the carriage return of a Windows line ending, which would otherwise become part of
    // the value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string where = file_name + ":" + std::to_string(line_number) + ": ";
    std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == ';' || line[first] == '#' ||
        line[first] == '[') {
      if (end >= content.size()) break;
      continue;
    }
    // The first "=" separates, so a value may contain more of them. "IntroText = a=b" gives the
    // name "IntroText" and the value " a=b"; blanks around the name are dropped, those in the
    // value are kept.
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) throw EPackError(where + "expected Name=value");
    std::string name = line.substr(first, equals - first);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    int index = -1;
    // Names match in any ASCII letter case, and later messages use the table's spelling. A line
    // that begins with "=" has an empty name and is refused as unknown.
    for (int k = kCancelCaption; k <= kDataSizeText; ++k)
      if (AsciiLower(name) == AsciiLower(kConfigTextNames[k])) index = k;
    if (index < 0) throw EPackError(where + "unknown name '" + AnsiToUtf8(name) + "'");
    if (seen[index]) throw EPackError(where + kConfigTextNames[index] + " is given twice");
    seen[index] = true;
    const std::string value = line.substr(equals + 1);
    // Counts bytes after conversion to Windows-1252, the form in which the text is stored.
    if (value.size() > static_cast<std::size_t>(kMaxTextLength))
      throw EPackError(where + kConfigTextNames[index] + " is " + std::to_string(value.size()) +
                       " bytes long; a text holds at most 255");
    result.texts[index] = value;
    if (end >= content.size()) break;
  }
  // Records that the line was present, whatever its value. An empty ArchiveSizeText therefore
  // still keeps WriteInstaller from filling in the computed size.
  result.archive_size_given = seen[kArchiveSizeText];
  result.data_size_given = seen[kDataSizeText];
  return result;
}

// Opens and measures all inputs and builds the block before the output is created. The pieces then
// follow one another without padding, because the reader finds each from the end of the one
// before.
void WriteInstaller(const TPackInput& input, const std::string& output_path) {
  TFile stub = OpenForReading(input.stub_path);
  TFile archive = OpenForReading(input.archive_path);
  TFile data;
  if (!input.data_path.empty()) data = OpenForReading(input.data_path);

  const int64_t stub_size = FileSize(stub.get());
  // The stub's size is also the block's position, and the trailer has room for a limited range
  // only. A size of -1 passes this test and is caught below.
  if (stub_size > kMaxBlockPosition)
    throw EPackError("the stub '" + input.stub_path + "' is " + std::to_string(stub_size) +
                     " bytes long; the trailer can point at most at byte 655,359");
  const int64_t archive_size = FileSize(archive.get());
  // Without a data file the part is still there with size 0, and its size text says so.
  const int64_t data_size = data ? FileSize(data.get()) : 0;
  if (stub_size < 0 || archive_size < 0 || data_size < 0)
    throw EPackError("cannot tell the size of an input file");
  // The sum is formed in 64 bits, so it cannot overflow before it is compared.
  if (archive_size + data_size > INT32_MAX)
    throw EPackError("the payload is larger than the 2,147,483,647 bytes its sizes can hold");

  TConfigTexts texts = input.texts.texts;
  // The reader finds the archive and data parts by these two decimal texts. A value given in the
  // texts file replaces the measured one unchanged.
  if (!input.texts.archive_size_given) texts[kArchiveSizeText] = std::to_string(archive_size);
  if (!input.texts.data_size_given) texts[kDataSizeText] = std::to_string(data_size);
  std::vector<uint8_t> block;
  try {
    block = BuildConfigBlock(texts, input.no_terminal ? kSpareNoTerminal : 0);
  } catch (const Exception& e) {
    throw EPackError(e.Message());
  }
  const TTrailer trailer = TTrailer::ForBlockPosition(static_cast<int32_t>(stub_size));
  // The marker byte comes last, where a reader looks for it at the end of the payload.
  const uint8_t trailer_bytes[kTrailerSize] = {trailer.b0, trailer.b1, trailer.b2, trailer.marker};

  // The directory is the user's own and reached as the system resolves it; the installer
  // takes its name only once complete.
  const auto cut = output_path.find_last_of('/');
  // The directory keeps its slash, so "out/setup.exe" splits into "out/" and "setup.exe". A bare
  // name gives an empty directory.
  const std::string directory = cut == std::string::npos ? "" : output_path.substr(0, cut + 1);
  TCreateOptions create;
  create.executable = true;
  auto out = CreateOutput(directory, output_path.substr(directory.size()), create);
  // The sizes measured above are already fixed in the block and the trailer. A file that grew or
  // shrank since then would make them wrong, so each copy must return exactly the measured count.
  if (CopyAll(stub.get(), *out, input.stub_path) != stub_size)
    throw EPackError("the stub '" + input.stub_path + "' changed while it was read");
  WriteStream(*out, block.data(), block.size());
  if (CopyAll(archive.get(), *out, input.archive_path) != archive_size)
    throw EPackError("the archive '" + input.archive_path + "' changed while it was read");
  if (data && CopyAll(data.get(), *out, input.data_path) != data_size)
    throw EPackError("the data file '" + input.data_path + "' changed while it was read");
  WriteStream(*out, trailer_bytes, sizeof trailer_bytes);
  // Any exception before this call leaves the output name untouched.
  Complete(*out);
}

std::vector<TPackFile> CollectFiles(const std::vector<std::string>& paths, bool recursive,
                                    std::vector<std::string>& notes, const std::string& directory) {
  // One collection serves all the paths, so a clash between files from two different arguments is
  // found as well.
  TCollected collected;
  for (const std::string& path : paths) Collect(path, directory, recursive, collected, notes);
  return collected.files;
}

void BuildArchive(const std::vector<TPackFile>& files, const TBuildOptions& options,
                  const std::string& archive_path) {
  // Repeats the command line's rule for callers that set the options directly: 0, 3 and numbers
  // above the last known method are refused before any file is opened.
  if (options.method == kMethodStored || options.method == kMethodCustom ||
      options.method > kMethodLZH5)
    throw EPackError("method " + std::to_string(options.method) +
                     " is not offered: use 1 RLE, 2 LZH or 4 LH5");
  std::vector<TArchiveItem> items;
  for (const TPackFile& file : files) {
    TArchiveItem item;
    // stored_name was converted when the file was collected; the host path is still as the user
    // gave it, and the engine needs it in its own code page.
    if (!Utf8ToAnsi(file.host_path, item.source_path))
      throw EPackError("cannot pack '" + file.host_path + "': its name is not Windows-1252 text");
    item.stored_name = file.stored_name;
    items.push_back(item);
  }
  std::string engine_archive;
  if (!Utf8ToAnsi(archive_path, engine_archive))
    throw EPackError("cannot write '" + archive_path + "': its name is not Windows-1252 text");
  TParcel parcel;
  parcel.CompressionMargin = 1;  // run-length form unless coding saves at least a byte
  parcel.AllowStoredEntries = false;
  parcel.FixedDosDateTime = options.fixed_date_time;
  if (options.progress)
    parcel.OnShowProgress = [&](int32_t& percent) {
      // The engine reports only a percentage, so the name is fetched from the parcel at each call.
      // The handler refers to locals of this function and must not be used after it returns.
      options.progress(AnsiToUtf8(parcel.CurrentEntryName()), percent);
    };
  parcel.CompressionThreads = options.threads;
  parcel.CodeEntriesAtOnce = true;
  try {
    parcel.CompressArchiveFile(engine_archive, items, options.method);
  } catch (const EPackError&) {
    throw;
  } catch (const std::exception& e) {
    // An empty name means the failure came with no current entry, so the message leaves out the
    // "at" part.
    const std::string& entry = parcel.CurrentEntryName();
    throw EPackError("cannot build the archive" +
                     (entry.empty() ? std::string() : " at '" + AnsiToUtf8(entry) + "'") + ": " +
                     FailureText(e));
  }
}

// Opens the file and leaves the testing to the overload that takes a stream, which also serves
// archives held in memory.
std::vector<std::string> VerifyArchive(const std::string& archive_path) {
  const std::string what = "the archive '" + archive_path + "' ";
  std::string engine_path;
  if (!Utf8ToAnsi(archive_path, engine_path))
    throw EPackError(what + "has a name that is not Windows-1252 text");
  std::unique_ptr<TFileStream> source;
  try {
    source = TFileStream::OpenRead(engine_path);
  } catch (const std::exception& e) {
    throw EPackError(what + "cannot be read as the installer reads it: " + FailureText(e));
  }
  return VerifyArchive(*source, what);
}

// Expands each entry and discards the bytes, so sums and sizes are proved without writing a file.
// Returns the names in archive order, in Windows-1252, and throws an EPackError that begins with
// what at the first fault.
std::vector<std::string> VerifyArchive(TStream& source, const std::string& what) {
  std::vector<std::string> names;
  try {
    // Tested before the reader is made, so a file too short for a header gets a message with its
    // length.
    if (source.Size() < kArchiveHeaderSize)
      throw EPackError(what + "is not an archive: it is " + std::to_string(source.Size()) +
                       " bytes long, shorter than an archive header");
    source.SetPosition(0);
    TParcel parcel;
    TEntryReader reader(parcel, source);
    // Adds up the expanded sizes for the message below. The sizes come from the file, so the
    // addition wraps on purpose where a plain signed one could overflow.
    int32_t running = 0;
    while (reader.Next()) {
      const EntryHeader& entry = reader.Entry();
      // The name is recorded before the entry is expanded, so the handler below finds the failing
      // entry at the back of the list.
      names.push_back(reader.Name());
      // The installer has no key: a locked entry can only fail (the engine refuses the coded
      // ones itself; a stored one would be copied with a sum nobody can test).
      if (entry.Locked()) throw EInvalidKey();
      running = WrappingAdd(running, entry.expanded_size);
      // A new sink for each entry, because the sum must cover that entry alone.
      TSumSink sink;
      parcel.ExpandEntry(sink, source, entry.stored_size, entry.expanded_size, entry.checksum,
                         entry.method, reader.MethodId(), entry.lock_flag);
      // The engine tests every coded entry's sum; a stored entry's is tested here.
      if (entry.method == kMethodStored && sink.Sum() != static_cast<uint32_t>(entry.checksum))
        throw EBadChecksum();
    }
    const int32_t total = reader.Header().TotalExpandedSize();
    // Two cases end up here. If the sizes add up to the total, the last entry's data are cut off;
    // if they fall short, for example 500 of 800 bytes, whole entries are missing at the end.
    if (!reader.ReachedTotal())
      throw EPackError(what + "is cut short: " +
                       (running >= total
                            ? std::string("its last entry's data run past its end")
                            : "its entries add up to " + std::to_string(running) + " of the " +
                                  std::to_string(total) + " bytes its header declares"));
  } catch (const EPackError&) {
    throw;
  } catch (const std::exception& e) {
    // With no names yet, the failure lies in the header or the first entry's own record, and no
    // entry can be named.
    const std::string where =
        names.empty() ? std::string() : "at entry '" + AnsiToUtf8(names.back()) + "': ";
    throw EPackError(what + "cannot be read as the installer reads it: " + where + FailureText(e));
  }
  return names;
}

// Judges the stub by its content and not by its name. A file that begins with MZ but lacks the PE
// signature is reported as Unknown.
TStubKind StubKind(const std::string& stub_path) {
  TFile stub = OpenForReading(stub_path);
  uint8_t head[64] = {};
  const std::size_t n = std::fread(head, 1, sizeof head, stub.get());
  constexpr uint8_t kElfMagic[4] = {0x7F, 'E', 'L', 'F'};
  if (n >= 4 && std::memcmp(head, kElfMagic, 4) == 0) return TStubKind::Elf;
  // All 64 bytes are needed because the offset read next fills the last four of them, 0x3C to
  // 0x3F.
  if (n == sizeof head && head[0] == 'M' && head[1] == 'Z') {
    // e_lfanew at 0x3C points at the "PE\0\0" signature.
    const uint32_t pe_at = LoadLE32(head + 0x3C);
    uint8_t signature[4] = {};
    // The offset comes from the file and may lie past its end; the read then returns fewer than
    // four bytes and the test fails.
    if (std::fseek(stub.get(), static_cast<long>(pe_at), SEEK_SET) == 0 &&
        std::fread(signature, 1, 4, stub.get()) == 4 && std::memcmp(signature, "PE\0\0", 4) == 0)
      return TStubKind::Pe;
  }
  return TStubKind::Unknown;
}

// Estimates how many lines the label needs by filling each with as many words as fit, using an
// average character width. With room for 10, "Please wait now" takes 2 lines: 6 + 1 + 4 is 11, too
// wide, and then 4 + 1 + 3 is 8. An empty text takes none.
int LabelLines(const std::string& text) {
  const int per_line = Label().width / kAverageCharWidth;
  int lines = 0, column = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t space = text.find(' ', at);
    const std::size_t end = space == std::string::npos ? text.size() : space;
    int word = static_cast<int>(end - at);
    // Steps over the space. After the last word this goes past the end of the text and stops the
    // loop.
    at = end + 1;
    if (lines > 0 && column > 0 && column + 1 + word <= per_line) {
      column += 1 + word;
      continue;
    }
    // A new line; a word wider than the label is broken where the line ends.
    ++lines;
    // With room for 10, a word of 25 characters takes three lines, and the next word continues
    // after the 5 characters on the last one.
    while (word > per_line) {
      ++lines;
      word -= per_line;
    }
    column = word;
  }
  return lines;
}

int LabelCapacity() {
  const int line_height = Form1Description().text_height;
  // Rounds up, so a line that is only partly visible still counts. A height of 40 with lines of 13
  // gives 4.
  return (Label().height + line_height - 1) / line_height;
}

// Gathers findings instead of stopping at the first, and leaves it to the caller which of them end
// the run. entry_names may be null when the archive's names are unknown; the tests on its entries
// are then skipped.
std::vector<TFinding> CheckInstaller(const TPackInput& input, const std::string& output_path,
                                     TStubKind stub_kind,
                                     const std::vector<std::string>* entry_names) {
  std::vector<TFinding> found;
  const auto mistake = [&](const std::string& text) { found.push_back({true, text}); };
  const auto warning = [&](const std::string& text) { found.push_back({false, text}); };
  const bool windows = stub_kind == TStubKind::Pe;

  // Without a slash find_last_of returns npos, and adding 1 wraps to 0, so the whole path is taken
  // as the name.
  const std::string out_name = output_path.substr(output_path.find_last_of('/') + 1);
  // The tests are chained, so a stub gives at most one finding here. Past the first one, a stub
  // that is not a Windows program must be ELF.
  if (stub_kind == TStubKind::Unknown)
    mistake("the stub '" + input.stub_path + "' is neither an ELF nor a PE program");
  else if (windows && !EndsWith(AsciiLower(out_name), ".exe"))
    mistake("the stub is a Windows program, but '" + output_path +
            "' does not end in .exe: Windows will not start it");
  else if (!windows && EndsWith(AsciiLower(out_name), ".exe"))
    mistake("the stub is a Linux program, but '" + output_path + "' ends in .exe");

  static const struct {
    int index;
    const char* role;
  } kRequired[] = {{kCancelCaption, "the Cancel button would have no caption"},
                   {kExpandErrorText, "a failed unpacking would show an empty message"},
                   {kLaunchErrorText, "a failed start would show only an error number"}};
  // Only texts whose absence would leave the user without a caption or a message are required; the
  // others may be empty.
  for (const auto& r : kRequired)
    if (input.texts.texts[r.index].empty())
      mistake(std::string(kConfigTextNames[r.index]) + " is empty: " + r.role);

  if (entry_names != nullptr) {
    bool setup = false;
    std::string left;
    for (const std::string& name : *entry_names) {
      const std::string shown = AnsiToUtf8(name);
      // An entry that cannot be unpacked is left out of the remaining tests, so it neither counts
      // as the setup program nor appears in the list of files left behind.
      if (!PlainName(name)) {
        mistake("'" + shown +
                "' is not a plain file name: the installer unpacks into one "
                "directory and creates no subdirectories, so unpacking would fail");
        continue;
      }
      // Adding 1 skips the constant's first character, as entry names are compared without a
      // leading separator. The same is done for the other file names below.
      if (SameName(name, kArchiveFileName + 1, windows)) {
        mistake("'" + shown + "' would overwrite the archive while the installer unpacks it");
        continue;
      }
      if (SameName(name, kSetup32FileName + 1, windows) ||
          SameName(name, kSetup16FileName + 1, windows))
        setup = true;
      bool deleted = false;
      for (const char* known : kTempFileNames)
        deleted = deleted || SameName(name, known + 1, windows);
      // Collects the names for a single warning, so that many leftover files do not produce a line
      // each.
      if (!deleted) left += (left.empty() ? "" : ", ") + shown;
    }
    if (!setup)
      mistake(
          "the archive holds neither wox_s32.exe nor wox_s16.exe: the installer could only "
          "show an error");
    if (!left.empty())
      warning(
          "left in the temporary directory after setup (not among the names the installer "
          "deletes): " +
          left);
  }

  const int capacity = LabelCapacity();
  // Measures these two texts against the label; the others are not tested for length here. Too
  // long a text is only a warning, because the line count is an estimate.
  for (const int index : {kIntroText, kBusyText}) {
    const int lines = LabelLines(input.texts.texts[index]);
    if (lines > capacity)
      warning(std::string(kConfigTextNames[index]) + " fills " + std::to_string(lines) +
              " lines; the window shows " + std::to_string(capacity) + " (about " +
              std::to_string(Label().width / kAverageCharWidth) + " characters each)");
  }
  return found;
}

// Follows the layout from the end: payload end, trailer, block, then the texts, after which the
// archive begins. It does not test whether the sizes fit the file, so callers must do so before
// they read the parts.
TInstallerInfo ReadInstaller(TStream& file) {
  TInstallerInfo info;
  info.file_length = file.Size();
  // A signed program may have a certificate table after the payload, so the trailer is looked for
  // at this position and not at the end of the file.
  info.payload_end = FindPayloadEnd(file);
  info.trailer = ReadTrailer(file, info.payload_end);
  // Without a valid trailer the remaining fields keep their initial values, and callers have to
  // test the trailer before using them.
  if (!info.trailer.Valid()) return info;
  info.block_position = info.trailer.BlockPosition();
  info.spare = ReadSpareByte(file, info.block_position);
  info.payload_start = ReadConfigTexts(file, info.block_position, info.texts);
  try {
    // Both texts must be numbers. The flag is set only after the second conversion, so a failure
    // in either one leaves it false and its reason in size_error.
    info.archive_size = StrToInt(info.texts[kArchiveSizeText]);
    info.data_size = StrToInt(info.texts[kDataSizeText]);
    info.sizes_converted = true;
  } catch (const EConvertError& e) {
    info.size_error = e.Message();
  }
  return info;
}

// Writes the description from the top down and stops at the first part that makes the rest
// unreadable, returning what it has so far.
std::string DescribeInstaller(TStream& file) {
  const TInstallerInfo info = ReadInstaller(file);
  std::string out;
  char line[200];
  std::snprintf(line, sizeof line, "File length:    %lld bytes\n",
                static_cast<long long>(info.file_length));
  out += line;
  const TPayloadEnd& end = info.payload_end;
  out += end.Signed()
             ? "Signature:      a certificate table of " + std::to_string(end.certificate_size) +
                   " bytes at " + std::to_string(end.certificate_at) + "; the payload ends at " +
                   std::to_string(end.position) + "\n"
             : std::string("Signature:      none\n");
  const TTrailer& t = info.trailer;
  std::snprintf(line, sizeof line, "Trailer:        %02X %02X %02X %02X", t.b0, t.b1, t.b2,
                t.marker);
  out += line;
  if (!t.Valid()) {
    out += " (no payload: the last byte is not DE)\n";
    return out;
  }
  // Q is stored with its low byte first: bytes 02 01 stand for 2 + 256 * 1 = 258.
  std::snprintf(line, sizeof line, " (Q %d, remainder %d)\n", t.b0 + 256 * t.b1, t.b2);
  out += line;
  out += "Block position: " + std::to_string(info.block_position) +
         " (the program image ends there; texts from " +
         std::to_string(int64_t{info.block_position} + 1) + ")\n";
  std::snprintf(line, sizeof line, "Spare byte:     %02X", info.spare);
  out += line;
  out += (info.spare & kSpareNoTerminal) != 0
             ? " (never opens a terminal emulator: packed with --no-terminal)\n"
             : " (started without a terminal on a desktop, opens one)\n";
  out += "Texts:\n";
  for (int k = kCancelCaption; k <= kDataSizeText; ++k) {
    std::snprintf(line, sizeof line, "  %2d %-16s %3zu ", k, kConfigTextNames[k],
                  info.texts[k].size());
    out += line;
    out += '"';
    out += Printable(info.texts[k]);
    out += "\"\n";
  }
  out += "Payload start:  " + std::to_string(info.payload_start) + "\n";
  if (!info.sizes_converted) {
    out += "Sizes:          not readable: " + Printable(info.size_error) + "\n";
    return out;
  }
  // Widened to 64 bits before adding, as two sizes from the file could overflow 32 bits.
  const int64_t archive_end = int64_t{info.payload_start} + info.archive_size;
  const int64_t data_end = archive_end + info.data_size;
  out += "Archive part:   " + std::to_string(info.archive_size) + " bytes at " +
         std::to_string(info.payload_start) + "\n";
  out += "Data part:      " + std::to_string(info.data_size) + " bytes at " +
         std::to_string(archive_end) + "\n";
  const int64_t trailer_at = info.payload_end.position - kTrailerSize;
  // A mismatch is only noted here. When the parts end before the trailer, the archive is still
  // read and listed.
  out += "Layout:         " +
         std::string(data_end == trailer_at
                         ? "the data part ends at the trailer, as written by the packer\n"
                         : "the parts end at " + std::to_string(data_end) +
                               ", but the trailer begins at " + std::to_string(trailer_at) + "\n");
  // Guards the allocation and the read below: a negative size would turn into a huge unsigned one,
  // and a part past the trailer is not there to be read.
  if (info.archive_size < 0 || info.data_size < 0 || data_end > trailer_at) {
    out += "Archive:        the parts do not lie inside the file\n";
    return out;
  }
  std::vector<uint8_t> archive(static_cast<std::size_t>(info.archive_size));
  file.SetPosition(info.payload_start);
  file.ReadBuffer(archive.data(), archive.size());
  std::string damage;
  try {
    TBorrowedStream source(archive.data(), archive.size());
    // The names returned are not needed; the call is made for the fault it may throw. The message
    // goes into the listing, which still shows the entries that can be read.
    VerifyArchive(source, "the archive part ");
  } catch (const EPackError& e) {
    damage = e.Message();
  }
  out += ListArchive(archive, damage);
  return out;
}

// Reports the first fault found, or an empty damage text and the number of entries tested. The
// data part has no checksum, so only its position and size are tested.
TPayloadCheck CheckPayload(TStream& file) {
  TPayloadCheck check;
  const TInstallerInfo info = ReadInstaller(file);
  check.archive_size = info.archive_size;
  check.data_size = info.data_size;
  const int64_t trailer_at = info.payload_end.position - kTrailerSize;
  const int64_t archive_end = int64_t{info.payload_start} + info.archive_size;
  // The order of the tests matters. The later ones use values that mean something only once the
  // trailer is valid, the block lies inside the payload and the sizes are numbers.
  if (!info.trailer.Valid()) {
    check.damage = "no payload: the last byte is not DE";
  } else if (int64_t{info.block_position} + 1 > trailer_at) {
    check.damage =
        "the trailer points at " + std::to_string(info.block_position) + ", past the payload's end";
  } else if (!info.sizes_converted) {
    check.damage = "the sizes cannot be read: " + AnsiToUtf8(info.size_error);
  } else if (info.payload_start > trailer_at) {
    check.damage = "the texts run past the payload's end";
  } else if (info.archive_size < 0 || info.data_size < 0 ||
             archive_end + info.data_size > trailer_at) {
    check.damage = "the parts do not lie inside the file";
  } else if (archive_end + info.data_size != trailer_at) {
    check.damage = "the parts end at " + std::to_string(archive_end + info.data_size) +
                   ", but the trailer begins at " + std::to_string(trailer_at);
  }
  // The archive is read only when the layout has passed, which keeps the allocation and the read
  // below within the file.
  if (!check.damage.empty()) return check;
  std::vector<uint8_t> archive(static_cast<std::size_t>(info.archive_size));
  file.SetPosition(info.payload_start);
  file.ReadBuffer(archive.data(), archive.size());
  try {
    TBorrowedStream source(archive.data(), archive.size());
    check.entries = static_cast<int>(VerifyArchive(source, "the archive part ").size());
  } catch (const EPackError& e) {
    // The message already names the entry at fault; entries keeps its initial value, since the
    // assignment above was not reached.
    check.damage = e.Message();
  }
  return check;
}

// Writes the two parts as they lie in the file, without testing the archive, so a damaged one can
// still be carved for study.
void CarveInstaller(TStream& file, const std::string& directory, bool replace) {
  const TInstallerInfo info = ReadInstaller(file);
  if (!info.trailer.Valid()) throw EPackError("the file carries no payload (no trailer)");
  if (!info.sizes_converted) throw EPackError("the sizes cannot be read: " + info.size_error);
  const int64_t archive_end = int64_t{info.payload_start} + info.archive_size;
  // Also what keeps the pointer arithmetic in the writing loop inside the buffer. Unused bytes
  // before the trailer are allowed here.
  if (info.archive_size < 0 || info.data_size < 0 ||
      archive_end + info.data_size > info.payload_end.position - kTrailerSize)
    throw EPackError("the parts do not lie inside the file");
  // Read before any directory is made, so a read error leaves the disk as it was.
  const std::vector<uint8_t> all = ReadAll(file);
  const struct {
    const char* name;
    int64_t from, size;
  } parts[] = {{"wox.dat", info.payload_start, info.archive_size},
               {"zdata1.dsk", archive_end, info.data_size}};
  // The directory is the user's: reached as the system resolves it, links and all, as tar -C
  // does, and made where missing. The names below it are the two parts' own, never a link.
  std::string joined = directory;
  // Adds the slash that the names are joined to. An empty directory stays empty and stands for the
  // current one.
  if (!joined.empty() && joined.back() != '/') joined += '/';
  // An existing file is kept unless asked, and neither part is written when one would be kept.
  for (const auto& part : parts) {
    struct stat st {};
    // lstat looks at the name itself, so a link that points to nothing also counts as existing.
    // This loop finishes for both names before the first file is created.
    if (!replace && ::lstat((joined + part.name).c_str(), &st) == 0)
      throw EPackError("'" + joined + part.name + "' exists (--force replaces it)");
  }
  MakeDirectories(joined);
  // Each part is completed before the next is begun. A part of size 0 still gets its file, which
  // is then empty.
  for (const auto& part : parts) {
    auto out = CreateOutput(joined, part.name, TCreateOptions{});
    WriteStream(*out, all.data() + part.from, static_cast<std::size_t>(part.size));
    Complete(*out);
  }
}

}  // namespace bootleaf::pack
