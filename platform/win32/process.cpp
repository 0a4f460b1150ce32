// Starting the setup program with CreateProcess and watching its process handle.
#include "platform/win32/host.h"

namespace bootleaf {
namespace {

// A program whose manifest asks for administrator rights (missing from mingw's winerror.h).
constexpr DWORD kErrorElevationRequired = 740;

}  // namespace

uint32_t StartErrorCode(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return kStartFileNotFound;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_PATHNAME:
    case ERROR_DIRECTORY:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return kStartPathNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case kErrorElevationRequired:
      return kStartAccessDenied;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
      return kStartNotEnoughMemory;
    case ERROR_BAD_FORMAT:
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_INVALID_EXE_SIGNATURE:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
    case ERROR_EXE_MARKED_INVALID:
      return kStartBadFormat;
    default:
      return kStartOutOfMemory;  // the system's code for "could not start it"
  }
}

TWin32ProcessLauncher::~TWin32ProcessLauncher() {
  for (HANDLE h : processes_)
    if (h != nullptr) ::CloseHandle(h);
}

TProgramHandle TWin32ProcessLauncher::StartProgram(const std::string& path, uint16_t show_command) {
  // Held without write or delete sharing until the program runs: the file that was checked is
  // the file that starts.
  const HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return StartErrorCode(::GetLastError());
  if (!ForeignHandleReason(file, true).empty()) {
    ::CloseHandle(file);
    return kStartAccessDenied;
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = show_command;
  PROCESS_INFORMATION process{};
  // The path names the program; the command line only repeats it, quoted, as the program's own
  // first argument. No arguments follow.
  std::string command_line = "\"" + path + "\"";
  const BOOL started = ::CreateProcessA(path.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                                        0, nullptr, nullptr, &startup, &process);
  DWORD error = ::GetLastError();
  HANDLE started_process = nullptr;
  if (started) {
    ::CloseHandle(process.hThread);
    started_process = process.hProcess;
  } else if (error == kErrorElevationRequired) {
    // A setup program that asks for administrator rights starts through the shell, which asks
    // the user. lpFile is the file itself, not a command line.
    SHELLEXECUTEINFOA shell{};
    shell.cbSize = sizeof shell;
    shell.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    shell.lpFile = path.c_str();
    shell.nShow = show_command;
    if (::ShellExecuteExA(&shell) && shell.hProcess != nullptr)
      started_process = shell.hProcess;
    else
      error = ::GetLastError();
  }
  ::CloseHandle(file);
  if (started_process == nullptr) return StartErrorCode(error);
  processes_.push_back(started_process);
  return kFirstProgramHandle + static_cast<TProgramHandle>(processes_.size() - 1);
}

bool TWin32ProcessLauncher::ProgramEnded(TProgramHandle handle) {
  const std::size_t index = handle - kFirstProgramHandle;
  if (handle < kFirstProgramHandle || index >= processes_.size()) return true;
  HANDLE& process = processes_[index];
  if (process == nullptr) return true;
  if (::WaitForSingleObject(process, 0) == WAIT_TIMEOUT) return false;
  ::CloseHandle(process);
  process = nullptr;
  return true;
}

bool TWin32ProcessLauncher::Supports32BitPrograms() {
  HMODULE kernel = ::GetModuleHandleA("KERNEL32");
  return kernel != nullptr && ::GetProcAddress(kernel, "GetVersionExA") != nullptr;
}

}  // namespace bootleaf
