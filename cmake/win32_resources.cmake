# The Windows stub's resources: the picture and the icon, drawn by the shared window description,
# are written at build time by a small program of the build host (tools/write_resources.cpp) and
# embedded with the manifest. Sets BOOTLEAF_RESOURCE_FILE, the .rc source of the stub.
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
          ${BOOTLEAF_ROOT}/tools/write_resources.cpp
          ${BOOTLEAF_ROOT}/bootstrap/window_layout.cpp -o ${BOOTLEAF_WRITE_RESOURCES}
  DEPENDS ${BOOTLEAF_ROOT}/tools/write_resources.cpp
          ${BOOTLEAF_ROOT}/bootstrap/window_layout.cpp
          ${BOOTLEAF_ROOT}/bootstrap/window_layout.h ${BOOTLEAF_ROOT}/platform/ui.h
  COMMENT "Building the resource writer for the build host")
add_custom_command(
  OUTPUT ${BOOTLEAF_PICTURE_FILE} ${BOOTLEAF_ICON_FILE}
  COMMAND ${BOOTLEAF_WRITE_RESOURCES} ${BOOTLEAF_PICTURE_FILE} ${BOOTLEAF_ICON_FILE}
  DEPENDS ${BOOTLEAF_WRITE_RESOURCES}
  COMMENT "Writing the picture and the icon")
set(BOOTLEAF_RESOURCE_FILE ${BOOTLEAF_RESOURCE_DIR}/bootleaf.rc)
configure_file(${BOOTLEAF_ROOT}/platform/win32/bootleaf.rc.in ${BOOTLEAF_RESOURCE_FILE} @ONLY)
set_source_files_properties(${BOOTLEAF_RESOURCE_FILE} PROPERTIES
  OBJECT_DEPENDS "${BOOTLEAF_PICTURE_FILE};${BOOTLEAF_ICON_FILE};${BOOTLEAF_MANIFEST_FILE}")
