#include "bootstrap/cleanup.h"

#include "bootstrap/temp_dir.h"
#include "platform/filesys.h"

namespace bootleaf {

const std::array<const char*, 28> kTempFileNames = {
    "\\zdata1.dsk",  "\\wox_u16.ex_", "\\wox_u32.ex_", "\\woxlst.dat", "\\wox0.bmp",
    "\\wox1.bmp",    "\\wox2.bmp",    "\\wox3.bmp",    "\\wox4.bmp",   "\\wox5.bmp",
    "\\wox6.bmp",    "\\wox7.bmp",    "\\wox8.bmp",    "\\wox9.bmp",   "\\wox10.bmp",
    "\\wox11.bmp",   "\\wox12.bmp",   "\\regsvri.ex_", "\\wox.mid",    "\\wox.wav",
    "\\wox.avi",     "\\wox.txt",     "\\wox.reg",     "\\setup.inf",  "\\wox_s16.exe",
    "\\wox_s32.exe", "\\wox_uxx.ex_", "\\wox_x32.ex_"};

void DeleteTempFiles(const std::string& temp_dir) {
  (void)ChangeDirectory("C:\\");
  for (const char* name : kTempFileNames) (void)DeleteFile(TempPath(temp_dir, name));
}

}  // namespace bootleaf
