// What the Win32 backends share: the system's error texts, the checks that a file of a fixed
// name in a shared directory is really ours, and the system's headers without the macros that
// would rename the platform layer's own functions.
#pragma once

// clang-format off
#include <windows.h>
// These need <windows.h> first.
#include <aclapi.h>
#include <commctrl.h>
#include <shellapi.h>
// clang-format on

// <windows.h> turns these names into their ...A forms; the platform layer has functions of the
// same names (filesys.h), and the backends call the ...A functions explicitly.
#undef DeleteFile
#undef RemoveDirectory
#undef SetFileAttributes

#include <string>

namespace bootleaf {

// The system's text for a Win32 error code, one line without the final full stop.
std::string Win32ErrorText(DWORD error);

// Why the file or directory open at handle must not be used: "it is a symbolic link" for a
// reparse point that stands for another name (symbolic link, junction), "it belongs to another
// user" when its owner is neither our user nor a group we act as (the administrators group owns
// what an elevated program creates). Empty when it is ours, or when its file system records no
// owners (FAT). The handle needs READ_CONTROL and FILE_READ_ATTRIBUTES.
std::string ForeignHandleReason(HANDLE handle, bool check_owner);

// Opens the entry at path itself, never what a link there points to, for the check above;
// INVALID_HANDLE_VALUE when there is none.
HANDLE OpenEntryForCheck(const std::string& path);

}  // namespace bootleaf
