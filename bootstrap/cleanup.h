// The names the bootstrapper removes from the temporary directory. Only these go: files the
// archive put there under other names stay, and no directory is removed.
#pragma once

#include <array>
#include <string>

namespace bootleaf {

// Deleted by DeleteTempFiles, in this order: the setup program relies on the fixed names.
inline constexpr std::array<const char*, 28> kTempFileNames = {
    "\\zdata1.dsk",  "\\wox_u16.ex_", "\\wox_u32.ex_", "\\woxlst.dat", "\\wox0.bmp",
    "\\wox1.bmp",    "\\wox2.bmp",    "\\wox3.bmp",    "\\wox4.bmp",   "\\wox5.bmp",
    "\\wox6.bmp",    "\\wox7.bmp",    "\\wox8.bmp",    "\\wox9.bmp",   "\\wox10.bmp",
    "\\wox11.bmp",   "\\wox12.bmp",   "\\regsvri.ex_", "\\wox.mid",    "\\wox.wav",
    "\\wox.avi",     "\\wox.txt",     "\\wox.reg",     "\\setup.inf",  "\\wox_s16.exe",
    "\\wox_s32.exe", "\\wox_uxx.ex_", "\\wox_x32.ex_"};
inline constexpr const char* kCancelledFileName = "\\woxsetup.bat";  // by Button2Click
inline constexpr const char* kArchiveFileName = "\\wox.dat";         // by FormDestroy
inline constexpr const char* kDataFileName = "\\zdata1.dsk";
inline constexpr const char* kSetup16FileName = "\\wox_s16.exe";
inline constexpr const char* kSetup32FileName = "\\wox_s32.exe";

// Changes to "C:\" (on POSIX "/"), then deletes temp_dir + each name of kTempFileNames. Every
// failure is ignored and every deletion tried once.
void DeleteTempFiles(const std::string& temp_dir);

}  // namespace bootleaf
