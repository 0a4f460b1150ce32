// The packer's work, apart from its command line: reading a texts file, laying out an installer
// (stub, spare byte, ten texts, archive, data, trailer), and reading one back for --info and
// --carve without running it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
};

// Writes the installer to output_path whole or not at all (a side file renamed into place),
// executable. ArchiveSizeText and DataSizeText are the parts' sizes unless given. Raises
// EPackError for a stub whose end lies beyond 655,359 (the farthest block position the trailer
// holds) and for files that cannot be read.
void WriteInstaller(const TPackInput& input, const std::string& output_path);

// Builds an archive of files (host paths, stored under their file names) with method.
void BuildArchive(const std::vector<std::string>& files, uint8_t method,
                  const std::string& archive_path, int threads = 1);

// What an installer holds, as the program reads it.
struct TInstallerInfo {
  int64_t file_length = 0;
  TTrailer trailer;
  int32_t block_position = 0;
  TConfigTexts texts;
  int32_t payload_start = 0;
  bool sizes_converted = false;
  std::string size_error;  // the conversion's message when not
  int32_t archive_size = 0;
  int32_t data_size = 0;
};
TInstallerInfo ReadInstaller(TStream& file);

// The --info report: trailer, block position, texts, payload position and sizes, and the
// archive's listing.
std::string DescribeInstaller(TStream& file);
// --carve: the two parts into directory (a host path) as "wox.dat" and "zdata1.dsk", as the
// program would carve them. Raises EPackError when the file carries no payload or a part lies
// outside it.
void CarveInstaller(TStream& file, const std::string& directory);

}  // namespace bootleaf::pack
