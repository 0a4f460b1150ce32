# The Windows build, cross-compiled with mingw-w64 (cmake/mingw-w64-*.cmake): the Win32 backends
# of the platform layer, the stub bootleaf.exe with its resources, and the tests that run under
# Wine (tests/windows). Included from the top-level CMakeLists.txt when the target is Windows.
set(BOOTLEAF_ROOT ${PROJECT_SOURCE_DIR})

# The shared test tree calls POSIX functions (mkdtemp, symlink, popen of Linux tools); the
# Windows build runs its own selection of it below instead.
set(BOOTLEAF_TESTS OFF)

# Vista is the oldest system the backends call into (GetTickCount64, the file tag query).
set(BOOTLEAF_WIN32_DEFINITIONS WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0600 WINVER=0x0600)
# Everything is built for size: the stub is what the payload is appended to, and the tests
# check the same code the stub carries.
set(BOOTLEAF_WIN32_SIZE_FLAGS -Os -ffunction-sections -fdata-sections)
foreach(target bootleaf_platform bootleaf_archive)
  target_compile_options(${target} PRIVATE ${BOOTLEAF_WIN32_SIZE_FLAGS})
endforeach()
target_compile_definitions(bootleaf_platform PUBLIC ${BOOTLEAF_WIN32_DEFINITIONS})
target_link_libraries(bootleaf_platform PUBLIC advapi32)

# The Win32 backends of the user interface, environment, process and file-owner concerns.
add_library(bootleaf_host_win32 STATIC
  ${BOOTLEAF_ROOT}/platform/clock_source.cpp
  ${BOOTLEAF_ROOT}/platform/win32/file_owner.cpp
  ${BOOTLEAF_ROOT}/platform/win32/ui.cpp
  ${BOOTLEAF_ROOT}/platform/win32/environment.cpp
  ${BOOTLEAF_ROOT}/platform/win32/process.cpp
)
target_compile_options(bootleaf_host_win32 PRIVATE ${BOOTLEAF_WIN32_SIZE_FLAGS})
target_link_libraries(bootleaf_host_win32 PUBLIC bootleaf_platform comctl32 gdi32 user32 shell32)

# The bootstrapper's flow: every source of bootstrap/ but the entries of other backends.
file(GLOB BOOTLEAF_BOOT_WIN32_SOURCES CONFIGURE_DEPENDS ${BOOTLEAF_ROOT}/bootstrap/*.cpp)
list(FILTER BOOTLEAF_BOOT_WIN32_SOURCES EXCLUDE REGEX "/main[^/]*\\.cpp$")
add_library(bootleaf_boot_win32 STATIC ${BOOTLEAF_BOOT_WIN32_SOURCES})
target_compile_options(bootleaf_boot_win32 PRIVATE ${BOOTLEAF_WIN32_SIZE_FLAGS})
target_link_libraries(bootleaf_boot_win32 PUBLIC bootleaf_archive bootleaf_host_win32)

# The picture and the icon, drawn by the shared window description, are written at build time
# by a small program of the build host and embedded as resources.
find_program(BOOTLEAF_HOST_CXX NAMES c++ g++ clang++ REQUIRED)
set(BOOTLEAF_RESOURCE_DIR ${CMAKE_BINARY_DIR}/resources)
set(BOOTLEAF_WRITE_RESOURCES ${BOOTLEAF_RESOURCE_DIR}/write_resources)
set(BOOTLEAF_PICTURE_FILE ${BOOTLEAF_RESOURCE_DIR}/image1.bmp)
set(BOOTLEAF_ICON_FILE ${BOOTLEAF_RESOURCE_DIR}/bootleaf.ico)
set(BOOTLEAF_MANIFEST_FILE ${BOOTLEAF_ROOT}/platform/win32/bootleaf.manifest)
add_custom_command(
  OUTPUT ${BOOTLEAF_WRITE_RESOURCES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${BOOTLEAF_RESOURCE_DIR}
  COMMAND ${BOOTLEAF_HOST_CXX} -std=c++20 -O1 -I${BOOTLEAF_ROOT}
          ${BOOTLEAF_ROOT}/platform/win32/write_resources.cpp
          ${BOOTLEAF_ROOT}/bootstrap/window_layout.cpp -o ${BOOTLEAF_WRITE_RESOURCES}
  DEPENDS ${BOOTLEAF_ROOT}/platform/win32/write_resources.cpp
          ${BOOTLEAF_ROOT}/bootstrap/window_layout.cpp
          ${BOOTLEAF_ROOT}/bootstrap/window_layout.h ${BOOTLEAF_ROOT}/platform/ui.h
  COMMENT "Building the resource writer for the build host")
add_custom_command(
  OUTPUT ${BOOTLEAF_PICTURE_FILE} ${BOOTLEAF_ICON_FILE}
  COMMAND ${BOOTLEAF_WRITE_RESOURCES} ${BOOTLEAF_PICTURE_FILE} ${BOOTLEAF_ICON_FILE}
  DEPENDS ${BOOTLEAF_WRITE_RESOURCES}
  COMMENT "Writing the picture and the icon")
configure_file(${BOOTLEAF_ROOT}/platform/win32/bootleaf.rc.in ${BOOTLEAF_RESOURCE_DIR}/bootleaf.rc
               @ONLY)
set_source_files_properties(${BOOTLEAF_RESOURCE_DIR}/bootleaf.rc PROPERTIES
  OBJECT_DEPENDS "${BOOTLEAF_PICTURE_FILE};${BOOTLEAF_ICON_FILE};${BOOTLEAF_MANIFEST_FILE}")

# The stub: a GUI program (no console), linked statically so that it needs nothing beyond the
# system's own DLLs, stripped, unused sections dropped. The trailer cannot point past 655,359
# bytes, so the program image must stay below that (goal: under 256 KB; a test checks both).
add_executable(bootleaf WIN32 ${BOOTLEAF_ROOT}/platform/win32/main.cpp
                              ${BOOTLEAF_ROOT}/platform/win32/stub_runtime.cpp
                              ${BOOTLEAF_RESOURCE_DIR}/bootleaf.rc)
target_compile_options(bootleaf PRIVATE ${BOOTLEAF_WIN32_SIZE_FLAGS})
target_link_libraries(bootleaf PRIVATE bootleaf_boot_win32)
target_link_options(bootleaf PRIVATE -static -s -Wl,--gc-sections)
set_target_properties(bootleaf PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

option(BOOTLEAF_WINDOWS_TESTS "Build the Windows tests (run under Wine on Linux)" ON)
if(BOOTLEAF_WINDOWS_TESTS)
  enable_testing()
  include(${BOOTLEAF_ROOT}/tests/windows/tests.cmake)
endif()
