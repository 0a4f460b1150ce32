// parcel's commands for LHA archives (.lzh, .lha, .lzs, self-extracting ones too): l, t, x, p
// and d tell them from parcel's own format by their content, a by the archive's name.
#pragma once

#include <string>
#include <vector>

#include "archive/lha/lha_names.h"
#include "tools/terminal.h"

namespace bootleaf {

struct TLhaCommand {
  std::string archive;                // as given (UTF-8), as messages name it
  std::string source;                 // the file to read, when not archive (a copy of a pipe)
  std::vector<std::string> names;     // members to take (NameMatches); empty: all
  std::vector<std::string> excludes;  // patterns of members left out (NameMatches)
  std::string directory;              // x: the target, "." when empty
  bool verbose = false;
  bool overwrite = false;
  bool skip_existing = false;
  bool links = false;  // x: make symbolic links that stay inside the target
  TLhaCharset charset = TLhaCharset::Auto;
  // a: the files to add are names; the method, and whether to start afresh.
  bool recurse = false;
  bool fresh = false;
  std::string method;  // "LH5" (the default), "LZH" for -lh1-, "NON" for -lh0-
  // a: the threads that compress; t, p, x: the members expanded at once.
  int threads = 1;
};

// True for the names parcel writes as LHA archives: ".lzh" and ".lha" in any letter case.
bool IsLhaArchiveName(const std::string& utf8_path);

// True when the file is an LHA archive: not one of parcel's own, and a member header that
// reads whole lies at its start or within its first 256 KiB.
bool IsLhaArchiveFile(const std::string& utf8_path);

int LhaList(const TLhaCommand& command, TConsole& console);
int LhaTest(const TLhaCommand& command, TConsole& console);
int LhaExtract(const TLhaCommand& command, TConsole& console);
int LhaPrint(const TLhaCommand& command, TConsole& console);
// Adds the files named in command.names, replacing members of the same name.
int LhaAdd(const TLhaCommand& command, TConsole& console);
// Deletes the members named in command.names (each must name one), copying the others as they
// are stored into the archive's new form.
int LhaDelete(const TLhaCommand& command, TConsole& console);

}  // namespace bootleaf
