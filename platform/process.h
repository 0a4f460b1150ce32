// Starting the setup program and watching it end, and whether 32-bit setup programs can run.
#pragma once

#include <cstdint>
#include <string>

namespace bootleaf {

// A start result: 32 or more names a started program, a value below 32 is the system's code
// for a program that could not be started.
using TProgramHandle = uint32_t;
inline constexpr TProgramHandle kFirstProgramHandle = 32;

inline constexpr uint32_t kStartOutOfMemory = 0;
inline constexpr uint32_t kStartFileNotFound = 2;
inline constexpr uint32_t kStartPathNotFound = 3;
inline constexpr uint32_t kStartAccessDenied = 5;
inline constexpr uint32_t kStartNotEnoughMemory = 8;
inline constexpr uint32_t kStartBadFormat = 11;

inline constexpr uint16_t kShowNormal = 5;  // show the started program's window as usual

class TProcessLauncher {
 public:
  virtual ~TProcessLauncher() = default;

  // Starts the program file at path (an engine path) as the program itself, with no arguments:
  // no shell and no command-line parsing sees the path, so spaces or shell characters in it
  // cannot select another program.
  virtual TProgramHandle StartProgram(const std::string& path, uint16_t show_command) = 0;
  // True once the started program has ended. Never blocks.
  virtual bool ProgramEnded(TProgramHandle handle) = 0;
  // Whether this system runs 32-bit setup programs.
  virtual bool Supports32BitPrograms() = 0;
};

}  // namespace bootleaf
