# The settings every target of the Windows build shares, cross-compiled with mingw-w64
# (cmake/mingw-w64-*.cmake). Included from the top-level CMakeLists.txt when the target is
# Windows; the backends are in platform/CMakeLists.txt, the stub in bootstrap/CMakeLists.txt and
# the tests that run under Wine in tests/windows/tests.cmake.

# The shared test tree calls POSIX functions (mkdtemp, symlink, popen of Linux tools); the
# Windows build runs its own selection of it instead.
set(BOOTLEAF_TESTS OFF)
option(BOOTLEAF_WINDOWS_TESTS "Build the Windows tests (run under Wine on Linux)" ON)

# Vista is the oldest system the backends call into (GetTickCount64, the file tag query).
add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0600 WINVER=0x0600)
# Everything is built for size (archive/build_profile.h): the stub is what the payload is
# appended to, and the tests check the same code the stub carries.
set(BOOTLEAF_SIZE_PROFILE ON)
