// What the program learns from its process: the environment block, its own file, and where
// temporary files go when the environment names no directory.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/stream.h"

namespace bootleaf {

class TEnvironment {
 public:
  virtual ~TEnvironment() = default;

  // The entries "NAME=value", in order, as ANSI text. An entry the ANSI code page cannot
  // represent is left out.
  virtual std::vector<std::string> EnvironmentBlock() = 0;
  // The running executable, opened for reading. The program reads its trailer, its texts and its
  // payload through this one stream: a name looked up again could by then lead to another file.
  // Raises EFOpenError.
  virtual std::unique_ptr<TStream> OpenModuleFile() = 0;
  // The temporary directory to use when the environment names none. On Windows the fixed
  // "c:\temp"; on POSIX a private directory made for this run (mode 0700), because a shared
  // directory with fixed names would let another user plant or swap the files we start.
  // Raises EInOutError when it cannot be made.
  virtual std::string DefaultTempDir() = 0;
  // At the end of the run: removes what DefaultTempDir made, if it is empty.
  virtual void ReleaseDefaultTempDir() = 0;
};

}  // namespace bootleaf
