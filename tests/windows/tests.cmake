# The Windows tests, run under Wine on a Linux build host (tests/windows/wine-run.sh makes the
# prefix on first use): the engine's portable unit tests and the Win32 backend's tests, the
# stub's size, and whole installers run under Xvfb (tests/windows/e2e.sh).
set(BOOTLEAF_WINDOWS_TEST_DIR ${BOOTLEAF_ROOT}/tests/windows)

# GoogleTest from Debian's source package, built for the target.
set(BOOTLEAF_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources to build for Windows")
if(NOT EXISTS ${BOOTLEAF_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "No GoogleTest sources in ${BOOTLEAF_GTEST_SOURCE_DIR} (apt-get install "
                      "googletest), or configure with -DBOOTLEAF_WINDOWS_TESTS=OFF")
endif()
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)  # the win32 thread model has none
add_subdirectory(${BOOTLEAF_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

add_library(bootleaf_test_util STATIC ${BOOTLEAF_ROOT}/tests/test_util.cpp)
target_link_libraries(bootleaf_test_util PUBLIC bootleaf_archive bootleaf_lzh5_wide gtest)
target_include_directories(bootleaf_test_util PUBLIC ${BOOTLEAF_ROOT})
# Linux paths: Wine runs the tests from the build directory, which lies on its drive Z: (the
# Linux root), so they open as they are.
target_compile_definitions(bootleaf_test_util PUBLIC
  BOOTLEAF_CORPUS_DIR="${BOOTLEAF_CORPUS_DIR}"
  BOOTLEAF_TEST_DATA_DIR="${BOOTLEAF_ROOT}/tests/data"
  BOOTLEAF_BINARY_DIR="${CMAKE_BINARY_DIR}")

set(BOOTLEAF_WINE_RUN ${BOOTLEAF_WINDOWS_TEST_DIR}/wine-run.sh)
# A 32-bit build runs in a 32-bit prefix of its own (tests/windows/wine-env.sh reads this).
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  file(WRITE ${CMAKE_BINARY_DIR}/wine-arch "win32\n")
else()
  file(WRITE ${CMAKE_BINARY_DIR}/wine-arch "win64\n")
endif()
# Every test shares the build's Wine prefix and its temporary folder, so they run one at a time.
function(bootleaf_wine_test name)
  add_test(NAME ${name} COMMAND ${BOOTLEAF_WINE_RUN} ${CMAKE_BINARY_DIR} ${ARGN})
  set_tests_properties(${name} PROPERTIES RESOURCE_LOCK bootleaf_wine_prefix SKIP_RETURN_CODE 77)
endfunction()

# The engine's tests that need no POSIX call: the engine as the stub carries it, built for size
# (cmake/windows.cmake). Left out: archive_test (symlink, chmod and stat of POSIX files),
# parcel_cli_test (runs the Linux archiver). Filtered out, as they run Linux programs: the
# comparisons with lhasa, bsdtar and jlha of the coders' tests. Each runs as one Wine process.
set(BOOTLEAF_WINDOWS_ENGINE_TESTS
    frame_test bit_reader_test runlength_test lzh_test lzh5_decoder_test lzh5_encoder_test
    writer_test)
set(lzh_test_FILTER "--gtest_filter=-LZHInterop.LhasaDecodesOurStreams")
set(lzh5_decoder_test_FILTER "--gtest_filter=-LZH5Golden.CorpusFilesCompressedByJlha")
set(lzh5_encoder_test_FILTER "--gtest_filter=-Tools/ExternalDecoderTest.*")
foreach(name ${BOOTLEAF_WINDOWS_ENGINE_TESTS})
  if(NOT EXISTS ${BOOTLEAF_ROOT}/tests/${name}.cpp)
    continue()
  endif()
  add_executable(${name} ${BOOTLEAF_ROOT}/tests/${name}.cpp)
  target_link_libraries(${name} PRIVATE bootleaf_test_util gtest_main)
  target_link_options(${name} PRIVATE -static)
  bootleaf_wine_test(win.${name} $<TARGET_FILE:${name}> ${${name}_FILTER})
endforeach()

# The setup program of the end-to-end tests, also started by the backend's process tests.
add_executable(bootleaf_test_setup WIN32 ${BOOTLEAF_WINDOWS_TEST_DIR}/setup_program.cpp)
target_compile_options(bootleaf_test_setup PRIVATE -Os)
target_link_options(bootleaf_test_setup PRIVATE -static -s)

# The Win32 backends: files, clock, environment, processes and the window.
add_executable(win32_platform_test ${BOOTLEAF_WINDOWS_TEST_DIR}/win32_platform_test.cpp)
target_link_libraries(win32_platform_test PRIVATE bootleaf_boot bootleaf_host bootleaf_test_util gtest_main)
target_link_options(win32_platform_test PRIVATE -static)
target_compile_definitions(win32_platform_test PRIVATE
  BOOTLEAF_TEST_SETUP_PROGRAM="$<TARGET_FILE:bootleaf_test_setup>"
  BOOTLEAF_STUB="$<TARGET_FILE:bootleaf>")
add_dependencies(win32_platform_test bootleaf_test_setup bootleaf)
bootleaf_wine_test(win.win32_platform_test $<TARGET_FILE:win32_platform_test>)
# The window again on a screen of 144 pixels per inch: everything grows by half.
bootleaf_wine_test(win.win32_window_144dpi $<TARGET_FILE:win32_platform_test>
                   --gtest_filter=Win32Window.*)
set_tests_properties(win.win32_window_144dpi PROPERTIES ENVIRONMENT BOOTLEAF_WINE_DPI=144)

# The trailer cannot point past 655,359 bytes; the stub's budget is 256 KB.
add_test(NAME win.stub_size
         COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:bootleaf> -DLIMIT=655359 -DBUDGET=262144
                 -P ${BOOTLEAF_WINDOWS_TEST_DIR}/check_size.cmake)

# Whole installers under Wine and Xvfb. They are packed by the build host's bootleaf-pack (a
# Linux program: a Linux build of this project). The signed case signs one with osslsigncode.
set(BOOTLEAF_PACK "" CACHE FILEPATH "The build host's bootleaf-pack, for the end-to-end tests")
if(BOOTLEAF_PACK)
  foreach(case normal lh5 signed damaged cancel close replaced sample)
    set(setup_program bootleaf_test_setup)
    if(case STREQUAL "sample")
      set(setup_program bootleaf_demo_setup)  # the demo's, which the README packs
    endif()
    add_test(NAME win.e2e.${case}
             COMMAND ${BOOTLEAF_WINDOWS_TEST_DIR}/e2e.sh ${CMAKE_BINARY_DIR} ${case} ${BOOTLEAF_PACK}
                     $<TARGET_FILE:bootleaf> $<TARGET_FILE:${setup_program}>)
    set_tests_properties(win.e2e.${case} PROPERTIES
      RESOURCE_LOCK bootleaf_wine_prefix SKIP_RETURN_CODE 77 TIMEOUT 300)
  endforeach()
else()
  message(STATUS "Windows end-to-end tests need -DBOOTLEAF_PACK=<the build host's bootleaf-pack>")
endif()
