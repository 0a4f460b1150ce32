// The packer's work, apart from its command line: reading a texts file, laying out an installer
// (stub, spare byte, ten texts, archive, data, trailer), and reading one back for --info and
// --carve without running it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "archive/format.h"
#include "bootstrap/config_block.h"
#include "platform/exceptions.h"
#include "platform/stream.h"

namespace bootleaf::pack {

class EPackError : public Exception {
 public:
  using Exception::Exception;
};

struct TPackTexts {
  TConfigTexts texts;  // entries 1 to 10; entry 0 unused
  bool archive_size_given = false;
  bool data_size_given = false;
};

// "Name=value" lines with the names of entries 1 to 10 ("CancelCaption", ... "DataSizeText"),
// names in any letter case; blank lines, "[section]" lines and lines starting with ";" or "#"
// are skipped. A value runs to the end of its line. Text that is valid UTF-8 is converted to
// Windows-1252, anything else is taken as Windows-1252 already. Missing names stay empty.
// Raises EPackError for an unknown or repeated name, a line without "=", a character that
// Windows-1252 lacks, or a text over 255 bytes; messages name the file and line.
TPackTexts ParseTexts(const std::string& content, const std::string& file_name);

struct TPackInput {
  std::string stub_path;  // host paths
  std::string archive_path;
  std::string data_path;  // empty: no data part
  TPackTexts texts;
  bool no_terminal = false;  // kSpareNoTerminal in the spare byte
};

// Writes the installer to output_path whole or not at all (a side file renamed into place),
// executable. ArchiveSizeText and DataSizeText are the parts' sizes unless given. Raises
// EPackError for a stub whose end lies beyond 655,359 (the farthest block position the trailer
// holds) and for files that cannot be read.
void WriteInstaller(const TPackInput& input, const std::string& output_path);

// One file for a new archive: its host path and the name to store (ANSI, "\" separated).
struct TPackFile {
  std::string host_path;
  std::string stored_name;
};

// The files to pack, as `parcel a` names them: each path as given, relative, with "/" turned
// into "\"; leading "/", "./" and "../" components are dropped (each drop adds a line to notes).
// A relative path is read below directory when one is given (-C, as tar takes it) and stored
// as given all the same; an absolute one is read where it is. A directory is walked (sorted)
// when recursive, else refused. Raises EPackError for a missing file, a name that is not
// Windows-1252 text or longer than 255, or two names that differ only in letter case.
std::vector<TPackFile> CollectFiles(const std::vector<std::string>& paths, bool recursive,
                                    std::vector<std::string>& notes,
                                    const std::string& directory = "");

struct TBuildOptions {
  uint8_t method = kMethodLZH;  // 1, 2 or 4: every entry is checked at expansion
  // Every entry's DOS date-time (SOURCE_DATE_EPOCH); empty: each file's own.
  std::optional<uint32_t> fixed_date_time;
  // While an entry is coded: its name (UTF-8) and the share of it read so far.
  std::function<void(const std::string& name, int percent)> progress;
  int threads = 1;  // that compress; the archive is the same for every count
};

// Builds an archive of files. An entry that does not shrink is kept in run-length form, never
// stored, so that the installer tests every entry's checksum.
void BuildArchive(const std::vector<TPackFile>& files, const TBuildOptions& options,
                  const std::string& archive_path);

// Reads a ready archive as the installer will: headers and entry headers to the end, every
// entry expanded (into nothing) and every checksum tested, the stored entries' too. Returns the
// entry names (ANSI). Raises EPackError naming the cause when the engine cannot read it, an
// entry is damaged or locked, or the entries end short of the total the header declares.
std::vector<std::string> VerifyArchive(const std::string& archive_path);
// The same for an archive in a stream, from its start; messages begin with what ("the archive
// part ").
std::vector<std::string> VerifyArchive(TStream& archive, const std::string& what);

// What the packer finds wrong with an installer before it writes it. A mistake makes the
// installer fail for every user (an error unless --force); a warning does not.
struct TFinding {
  bool mistake = false;
  std::string text;  // one line, naming the cause
};
enum class TStubKind { Unknown, Elf, Pe };
TStubKind StubKind(const std::string& stub_path);  // EPackError when it cannot be read
// entry_names: the archive's names (ANSI), or null when they are not known (an archive that
// could not be read); stub_kind decides whether names match in any letter case (the Windows
// stub) or exactly.
std::vector<TFinding> CheckInstaller(const TPackInput& input, const std::string& output_path,
                                     TStubKind stub_kind,
                                     const std::vector<std::string>* entry_names);

// Lines of Label1 that text fills, wrapped at word boundaries as the window's label does, with
// the width of the window's font taken as its average character (6 pixels for "MS Sans Serif"
// of height -11, the dialog unit of that font).
int LabelLines(const std::string& text);
// Lines Label1 shows: its height over the font's line height, a last part-line counted.
int LabelCapacity();

// What an installer holds, as the program reads it.
struct TInstallerInfo {
  int64_t file_length = 0;
  TPayloadEnd payload_end;  // in front of the certificate table of a signed Windows program
  TTrailer trailer;
  int32_t block_position = 0;
  TConfigTexts texts;
  int32_t payload_start = 0;
  bool sizes_converted = false;
  std::string size_error;  // the conversion's message when not
  int32_t archive_size = 0;
  int32_t data_size = 0;
  uint8_t spare = 0;
};
TInstallerInfo ReadInstaller(TStream& file);

// --check: the payload read as the program reads it (trailer, texts, sizes), the layout the
// packer writes (both parts inside the file, the data part ending at the trailer) and every
// entry of the archive expanded and its checksum tested. damage is empty for a sound installer
// and otherwise names the first fault found.
struct TPayloadCheck {
  std::string damage;
  int entries = 0;
  int32_t archive_size = 0;
  int32_t data_size = 0;
};
TPayloadCheck CheckPayload(TStream& file);

// The --info report: trailer, block position, texts, payload position and sizes, and the
// archive's listing, whose first line ends in "damaged: CAUSE" when an entry fails its test.
std::string DescribeInstaller(TStream& file);
// --carve: the two parts into directory (a host path, reached through any link in it and
// created when missing) as "wox.dat" and "zdata1.dsk", as the program would carve them;
// existing files of those names are replaced only when asked, a link of those names never.
// Raises EPackError when the file carries no payload or a part lies outside it.
void CarveInstaller(TStream& file, const std::string& directory, bool replace = false);

}  // namespace bootleaf::pack
