# What `cmake --install` puts under the prefix: the two tools and the stub, the engine as static
# libraries with its public headers, a CMake package (find_package(Bootleaf) gives
# Bootleaf::archive) and a pkg-config file, the manual pages and the bash completions.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(NOT WIN32)
  # The packer finds the stub beside itself, so both go to bin.
  install(TARGETS parcel bootleaf-pack bootleaf RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES docs/man/parcel.1 docs/man/bootleaf-pack.1
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  # bash-completion loads a command's file from here by the command's name, on first use.
  install(FILES tools/completion/parcel.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME parcel)
  install(FILES tools/completion/bootleaf-pack.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME bootleaf-pack)
endif()

# Programs write #include <bootleaf/bootleaf.h> (or <bootleaf/archive/parcel.h>) with
# <prefix>/include on their include path and nothing below it.
target_include_directories(bootleaf_platform PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_compile_features(bootleaf_platform PUBLIC cxx_std_20)
set_target_properties(bootleaf_platform PROPERTIES EXPORT_NAME platform)
set_target_properties(bootleaf_archive PROPERTIES EXPORT_NAME archive)
install(TARGETS bootleaf_archive bootleaf_platform EXPORT BootleafTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The headers: include/bootleaf/bootleaf.h and what it reaches (cmake/public_headers.cmake).
install(CODE "
  set(BOOTLEAF_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
  set(BOOTLEAF_STAGING_DIR \"${CMAKE_CURRENT_BINARY_DIR}/public_headers\")
  set(BOOTLEAF_INCLUDE_DESTINATION \"${CMAKE_INSTALL_INCLUDEDIR}\")")
install(SCRIPT cmake/public_headers.cmake)

set(BOOTLEAF_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Bootleaf)
install(EXPORT BootleafTargets NAMESPACE Bootleaf:: DESTINATION ${BOOTLEAF_CMAKE_DIR})
configure_package_config_file(cmake/package/BootleafConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/BootleafConfig.cmake INSTALL_DESTINATION ${BOOTLEAF_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/BootleafConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/BootleafConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/BootleafConfigVersion.cmake
        DESTINATION ${BOOTLEAF_CMAKE_DIR})

# The prefix is found from the file's own place, so `cmake --install --prefix DIR` works too.
file(RELATIVE_PATH BOOTLEAF_PC_PREFIX "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
configure_file(cmake/package/bootleaf.pc.in ${CMAKE_CURRENT_BINARY_DIR}/bootleaf.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/bootleaf.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
