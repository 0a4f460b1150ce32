# What both mingw-w64 toolchain files share; each sets CMAKE_SYSTEM_PROCESSOR and
# BOOTLEAF_MINGW_TRIPLE first. The compilers of the POSIX thread model: GoogleTest needs
# std::mutex, which the win32 model's runtime lacks. The programs link statically, winpthread
# included, so they need no DLL of the toolchain.
set(CMAKE_SYSTEM_NAME Windows)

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
