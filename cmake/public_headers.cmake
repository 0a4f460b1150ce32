# Installs the public API: include/bootleaf/bootleaf.h and every header of the tree that it
# reaches, each under <prefix>/include/bootleaf/ at its place in the tree (archive/parcel.h as
# bootleaf/archive/parcel.h), with their includes of one another written <bootleaf/...>, so
# that a program needs only <prefix>/include on its include path. The headers shipped are
# those the one header reaches: no list to keep. Run by `cmake --install` (cmake/install.cmake
# sets BOOTLEAF_SOURCE_DIR, BOOTLEAF_STAGING_DIR and BOOTLEAF_INCLUDE_DESTINATION).
set(include_pattern "#include \"((archive|platform)/[^\"]+)\"")
set(queue include/bootleaf/bootleaf.h)
set(seen include/bootleaf/bootleaf.h)
while(queue)
  list(POP_FRONT queue path)
  file(READ "${BOOTLEAF_SOURCE_DIR}/${path}" text)
  string(REGEX MATCHALL "${include_pattern}" includes "${text}")
  foreach(directive IN LISTS includes)
    string(REGEX REPLACE "${include_pattern}" "\\1" included "${directive}")
    if(NOT EXISTS "${BOOTLEAF_SOURCE_DIR}/${included}")
      message(FATAL_ERROR "${path} includes ${included}, which is not in the tree")
    endif()
    list(FIND seen "${included}" at)  # not if(IN_LIST): install scripts run with old policies
    if(at EQUAL -1)
      list(APPEND seen ${included})
      list(APPEND queue ${included})
    endif()
  endforeach()
  string(REGEX REPLACE "${include_pattern}" "#include <bootleaf/\\1>" text "${text}")
  string(REGEX REPLACE "^include/bootleaf/" "" shipped "${path}")
  get_filename_component(directory "bootleaf/${shipped}" DIRECTORY)
  file(WRITE "${BOOTLEAF_STAGING_DIR}/bootleaf/${shipped}" "${text}")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${BOOTLEAF_INCLUDE_DESTINATION}/${directory}"
       TYPE FILE FILES "${BOOTLEAF_STAGING_DIR}/bootleaf/${shipped}")
endwhile()
