#include "platform/file_owner.h"

#include "platform/win32/system.h"

namespace bootleaf {

std::string ForeignEntryReason(const std::string& path) {
  const HANDLE h = OpenEntryForCheck(path);
  if (h == INVALID_HANDLE_VALUE) return "";  // no entry: whatever is created there is ours
  std::string reason = ForeignHandleReason(h, true);
  ::CloseHandle(h);
  return reason;
}

}  // namespace bootleaf
