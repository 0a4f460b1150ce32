/*
 * Removes the run's known temporary files.
 */
#include "bootstrap/cleanup.h"

#include "bootstrap/temp_dir.h"
#include "platform/filesys.h"

namespace bootleaf {

// temp_dir must be absolute, because the current directory changes first.
void DeleteTempFiles(const std::string& temp_dir) {
  (void)ChangeDirectory("C:\\");
  for (const char* name : kTempFileNames) (void)DeleteFile(TempPath(temp_dir, name));
}

}  // namespace bootleaf
