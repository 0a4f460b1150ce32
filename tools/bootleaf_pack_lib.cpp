#include "tools/bootleaf_pack_lib.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "archive/parcel.h"
#include "platform/codepage.h"
#include "platform/filesys.h"

namespace bootleaf::pack {
namespace {

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool ValidUtf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t extra = b < 0x80             ? 0
                        : (b & 0xE0) == 0xC0 ? 1
                        : (b & 0xF0) == 0xE0 ? 2
                        : (b & 0xF8) == 0xF0 ? 3
                                             : 9;
    if (extra == 9 || i + extra >= s.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += extra + 1;
  }
  return true;
}

std::string Errno(const std::string& what, const std::string& path) {
  return what + " '" + path + "': " + std::strerror(errno);
}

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
  if (::fstat(::fileno(f.get()), &st) == 0 && !S_ISREG(st.st_mode))
    throw EPackError("cannot use '" + path + "': not a regular file");
  return f;
}

int64_t FileSize(std::FILE* f) {
  struct stat st {};
  if (::fstat(::fileno(f), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

// Copies all of from into to; returns the bytes copied.
int64_t CopyAll(std::FILE* from, std::FILE* to, const std::string& from_path,
                const std::string& to_path) {
  char buffer[65536];
  int64_t total = 0;
  for (;;) {
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, from);
    if (n > 0 && std::fwrite(buffer, 1, n, to) != n)
      throw EPackError(Errno("cannot write", to_path));
    total += static_cast<int64_t>(n);
    if (n < sizeof buffer) {
      if (std::ferror(from)) throw EPackError(Errno("cannot read", from_path));
      return total;
    }
  }
}

void WriteBytes(std::FILE* to, const void* data, std::size_t size, const std::string& to_path) {
  if (size > 0 && std::fwrite(data, 1, size, to) != size)
    throw EPackError(Errno("cannot write", to_path));
}

std::vector<uint8_t> ReadAll(TStream& file) {
  std::vector<uint8_t> bytes(static_cast<std::size_t>(file.Size()));
  file.SetPosition(0);
  file.ReadBuffer(bytes.data(), bytes.size());
  return bytes;
}

std::string Printable(const std::string& ansi) {
  std::string out;
  for (unsigned char c : AnsiToUtf8(ansi)) {
    if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string DosDate(uint16_t date, uint16_t time) {
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", 1980 + (date >> 9),
                (date >> 5) & 15, date & 31, time >> 11, (time >> 5) & 63, (time & 31) * 2);
  return text;
}

// The listing of an archive held in bytes, read as the expansion reads it.
std::string ListArchive(const std::vector<uint8_t>& archive) {
  std::string out;
  TBorrowedStream source(archive.data(), archive.size());
  TParcel parcel;
  std::string method_id;
  try {
    const ArchiveHeader header = parcel.ReadArchiveHeader(source, method_id);
    const int32_t total = header.TotalExpandedSize();
    out += "Archive:        method \"" + Printable(method_id) + "\", " + std::to_string(total) +
           " bytes expanded in all\n";
    out += "  expanded     stored  method  date       time      attr  checksum  name\n";
    int32_t running = 0;
    int entries = 0;
    EntryHeader entry;
    std::string name;
    while (TParcel::ReadEntryHeader(source, entry)) {
      if (running >= total) break;
      if (!TParcel::ReadEntryName(source, entry, name)) {
        out += "  (the archive ends inside an entry name)\n";
        break;
      }
      char line[160];
      std::snprintf(line, sizeof line, "  %8d  %9d  %-6s  %s  %02X    %08X  ", entry.expanded_size,
                    entry.stored_size,
                    entry.method < kMethodIds.size() ? kMethodIds[entry.method] : "?",
                    DosDate(entry.file_date, entry.file_time).c_str(), entry.attributes,
                    static_cast<uint32_t>(entry.checksum));
      out += line + Printable(name) + (entry.Locked() ? "  (locked)" : "") + "\n";
      ++entries;
      running = static_cast<int32_t>(static_cast<uint32_t>(running) +
                                     static_cast<uint32_t>(entry.expanded_size));
      if (entry.stored_size > 0) {
        if (entry.stored_size > source.Size() - source.Position()) {
          out += "  (the archive ends inside this entry's data)\n";
          break;
        }
        source.Seek(entry.stored_size, TSeekOrigin::Current);
      }
    }
    out += "  " + std::to_string(entries) + (entries == 1 ? " entry\n" : " entries\n");
  } catch (const std::exception& e) {
    out += "Archive:        not readable: " + std::string(e.what()) + "\n";
  }
  return out;
}

}  // namespace

TPackTexts ParseTexts(const std::string& raw, const std::string& file_name) {
  std::string content = raw;
  if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) content.erase(0, 3);
  if (ValidUtf8(content)) {
    std::string ansi;
    if (!Utf8ToAnsi(content, ansi)) {
      // Find the line, for the message.
      std::size_t start = 0;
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
  for (int line_number = 1; start < content.size() || start == 0; ++line_number) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string where = file_name + ":" + std::to_string(line_number) + ": ";
    std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == ';' || line[first] == '#' ||
        line[first] == '[') {
      if (end >= content.size()) break;
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) throw EPackError(where + "expected Name=value");
    std::string name = line.substr(first, equals - first);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    int index = -1;
    for (int k = kCancelCaption; k <= kDataSizeText; ++k)
      if (Lower(name) == Lower(kConfigTextNames[k])) index = k;
    if (index < 0) throw EPackError(where + "unknown name '" + AnsiToUtf8(name) + "'");
    if (seen[index]) throw EPackError(where + kConfigTextNames[index] + " is given twice");
    seen[index] = true;
    const std::string value = line.substr(equals + 1);
    if (value.size() > static_cast<std::size_t>(kMaxTextLength))
      throw EPackError(where + kConfigTextNames[index] + " is " + std::to_string(value.size()) +
                       " bytes long; a text holds at most 255");
    result.texts[index] = value;
    if (end >= content.size()) break;
  }
  result.archive_size_given = seen[kArchiveSizeText];
  result.data_size_given = seen[kDataSizeText];
  return result;
}

void WriteInstaller(const TPackInput& input, const std::string& output_path) {
  TFile stub = OpenForReading(input.stub_path);
  TFile archive = OpenForReading(input.archive_path);
  TFile data;
  if (!input.data_path.empty()) data = OpenForReading(input.data_path);

  const int64_t stub_size = FileSize(stub.get());
  if (stub_size > kMaxBlockPosition)
    throw EPackError("the stub '" + input.stub_path + "' is " + std::to_string(stub_size) +
                     " bytes long; the trailer can point at most at byte 655,359");
  const int64_t archive_size = FileSize(archive.get());
  const int64_t data_size = data ? FileSize(data.get()) : 0;
  if (stub_size < 0 || archive_size < 0 || data_size < 0)
    throw EPackError("cannot tell the size of an input file");
  if (archive_size + data_size > INT32_MAX)
    throw EPackError("the payload is larger than the 2,147,483,647 bytes its sizes can hold");

  TConfigTexts texts = input.texts.texts;
  if (!input.texts.archive_size_given) texts[kArchiveSizeText] = std::to_string(archive_size);
  if (!input.texts.data_size_given) texts[kDataSizeText] = std::to_string(data_size);
  std::vector<uint8_t> block;
  try {
    block = BuildConfigBlock(texts);
  } catch (const Exception& e) {
    throw EPackError(e.Message());
  }
  const TTrailer trailer = TTrailer::ForBlockPosition(static_cast<int32_t>(stub_size));
  const uint8_t trailer_bytes[kTrailerSize] = {trailer.b0, trailer.b1, trailer.b2, trailer.marker};

  // A side file in the same directory, renamed over the output once complete.
  std::string side = output_path + ".XXXXXX";
  const int fd = ::mkstemp(side.data());
  if (fd < 0) throw EPackError(Errno("cannot create a file beside", output_path));
  TFile out(::fdopen(fd, "wb"));
  if (!out) {
    ::close(fd);
    ::unlink(side.c_str());
    throw EPackError(Errno("cannot write", side));
  }
  try {
    if (CopyAll(stub.get(), out.get(), input.stub_path, side) != stub_size)
      throw EPackError("the stub '" + input.stub_path + "' changed while it was read");
    WriteBytes(out.get(), block.data(), block.size(), side);
    if (CopyAll(archive.get(), out.get(), input.archive_path, side) != archive_size)
      throw EPackError("the archive '" + input.archive_path + "' changed while it was read");
    if (data && CopyAll(data.get(), out.get(), input.data_path, side) != data_size)
      throw EPackError("the data file '" + input.data_path + "' changed while it was read");
    WriteBytes(out.get(), trailer_bytes, sizeof trailer_bytes, side);
    if (std::fflush(out.get()) != 0 || ::fsync(::fileno(out.get())) != 0)
      throw EPackError(Errno("cannot write", side));
    if (::fchmod(::fileno(out.get()), 0755) != 0)
      throw EPackError(Errno("cannot make executable", side));
    out.reset();
    if (::rename(side.c_str(), output_path.c_str()) != 0)
      throw EPackError(Errno("cannot write", output_path));
  } catch (...) {
    out.reset();
    ::unlink(side.c_str());
    throw;
  }
}

void BuildArchive(const std::vector<std::string>& files, uint8_t method,
                  const std::string& archive_path, int threads) {
  std::vector<TArchiveItem> items;
  for (const std::string& file : files) {
    TArchiveItem item;
    const auto slash = file.find_last_of('/');
    const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    if (!Utf8ToAnsi(file, item.source_path) || !Utf8ToAnsi(base, item.stored_name) ||
        file.find('\\') != std::string::npos)
      throw EPackError("cannot pack '" + file + "': its name is not Windows-1252 text");
    for (const TArchiveItem& other : items)
      if (Lower(other.stored_name) == Lower(item.stored_name))
        throw EPackError("two files are named '" + base + "'; names in the archive must differ");
    items.push_back(item);
  }
  std::string engine_archive;
  if (!Utf8ToAnsi(archive_path, engine_archive))
    throw EPackError("cannot write '" + archive_path + "': its name is not Windows-1252 text");
  TParcel parcel;
  parcel.CompressionMargin = 1;  // keep a file whole unless coding saves at least a byte
  parcel.CompressionThreads = threads;
  try {
    parcel.CompressArchiveFile(engine_archive, items, method);
  } catch (const EPackError&) {
    throw;
  } catch (const std::exception& e) {
    throw EPackError(std::string("cannot build the archive: ") + e.what());
  }
}

TInstallerInfo ReadInstaller(TStream& file) {
  TInstallerInfo info;
  info.file_length = file.Size();
  info.trailer = ReadTrailer(file);
  if (!info.trailer.Valid()) return info;
  info.block_position = info.trailer.BlockPosition();
  info.payload_start = ReadConfigTexts(file, info.block_position, info.texts);
  try {
    info.archive_size = StrToInt(info.texts[kArchiveSizeText]);
    info.data_size = StrToInt(info.texts[kDataSizeText]);
    info.sizes_converted = true;
  } catch (const EConvertError& e) {
    info.size_error = e.Message();
  }
  return info;
}

std::string DescribeInstaller(TStream& file) {
  const TInstallerInfo info = ReadInstaller(file);
  std::string out;
  char line[200];
  std::snprintf(line, sizeof line, "File length:    %lld bytes\n",
                static_cast<long long>(info.file_length));
  out += line;
  const TTrailer& t = info.trailer;
  std::snprintf(line, sizeof line, "Trailer:        %02X %02X %02X %02X", t.b0, t.b1, t.b2,
                t.marker);
  out += line;
  if (!t.Valid()) {
    out += " (no payload: the last byte is not DE)\n";
    return out;
  }
  std::snprintf(line, sizeof line, " (Q %d, remainder %d)\n", t.b0 + 256 * t.b1, t.b2);
  out += line;
  out += "Block position: " + std::to_string(info.block_position) +
         " (the program image ends there; texts from " +
         std::to_string(int64_t{info.block_position} + 1) + ")\n";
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
  const int64_t archive_end = int64_t{info.payload_start} + info.archive_size;
  const int64_t data_end = archive_end + info.data_size;
  out += "Archive part:   " + std::to_string(info.archive_size) + " bytes at " +
         std::to_string(info.payload_start) + "\n";
  out += "Data part:      " + std::to_string(info.data_size) + " bytes at " +
         std::to_string(archive_end) + "\n";
  const int64_t trailer_at = info.file_length - kTrailerSize;
  out += "Layout:         " +
         std::string(data_end == trailer_at
                         ? "the data part ends at the trailer, as written by the packer\n"
                         : "the parts end at " + std::to_string(data_end) +
                               ", but the trailer begins at " + std::to_string(trailer_at) + "\n");
  if (info.archive_size < 0 || info.data_size < 0 || data_end > trailer_at) {
    out += "Archive:        the parts do not lie inside the file\n";
    return out;
  }
  std::vector<uint8_t> archive(static_cast<std::size_t>(info.archive_size));
  file.SetPosition(info.payload_start);
  file.ReadBuffer(archive.data(), archive.size());
  out += ListArchive(archive);
  return out;
}

void CarveInstaller(TStream& file, const std::string& directory) {
  const TInstallerInfo info = ReadInstaller(file);
  if (!info.trailer.Valid()) throw EPackError("the file carries no payload (no trailer)");
  if (!info.sizes_converted) throw EPackError("the sizes cannot be read: " + info.size_error);
  const int64_t archive_end = int64_t{info.payload_start} + info.archive_size;
  if (info.archive_size < 0 || info.data_size < 0 ||
      archive_end + info.data_size > info.file_length - kTrailerSize)
    throw EPackError("the parts do not lie inside the file");
  const std::vector<uint8_t> all = ReadAll(file);
  const struct {
    const char* name;
    int64_t from, size;
  } parts[] = {{"wox.dat", info.payload_start, info.archive_size},
               {"zdata1.dsk", archive_end, info.data_size}};
  for (const auto& part : parts) {
    const std::string path = directory + "/" + part.name;
    // Never through a link planted at the name.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw EPackError(Errno("cannot create", path));
    TFile out(::fdopen(fd, "wb"));
    if (!out) {
      ::close(fd);
      throw EPackError(Errno("cannot write", path));
    }
    WriteBytes(out.get(), all.data() + part.from, static_cast<std::size_t>(part.size), path);
    if (std::fflush(out.get()) != 0) throw EPackError(Errno("cannot write", path));
  }
}

}  // namespace bootleaf::pack
