# Cross-building for Windows with Debian's mingw-w64 (i686-w64-mingw32). The compilers of the
# POSIX thread model: GoogleTest needs std::mutex, which the win32 model's runtime lacks. The
# programs link statically, winpthread included, so they need no DLL of the toolchain.
#   cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(BOOTLEAF_MINGW_TRIPLE i686-w64-mingw32)

set(CMAKE_C_COMPILER ${BOOTLEAF_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${BOOTLEAF_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${BOOTLEAF_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${BOOTLEAF_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Test programs run under Wine when run at all on this host.
find_program(BOOTLEAF_WINE NAMES wine wine64)
if(BOOTLEAF_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${BOOTLEAF_WINE})
endif()
