# The Linux stub needs nothing but the C library: every shared library its dynamic section
# names is libc itself or the dynamic loader, which every glibc system has, of one version, from
# one package. Anything else (libstdc++, libgcc_s) may be missing or too
# old on the system an installer is started on.
#   cmake -DFILE=bootleaf -DREADELF=readelf -P check_needed.cmake
execute_process(COMMAND ${READELF} -d ${FILE} OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} -d ${FILE} failed")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" entries "${dynamic}")
if(NOT entries)
  message(FATAL_ERROR "${FILE} names no shared library: not a dynamically linked program?")
endif()
set(foreign)
foreach(entry ${entries})
  string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" library "${entry}")
  message(STATUS "needs ${library}")
  if(NOT library MATCHES "^(libc\\.so\\.6|ld-linux[-a-z0-9_.]*\\.so\\.[0-9]+)$")
    list(APPEND foreign ${library})
  endif()
endforeach()
if(foreign)
  message(FATAL_ERROR "${FILE} needs ${foreign}, which is not part of the C library")
endif()
