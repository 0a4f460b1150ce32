# bootleaf_static_cxx_runtime(TARGET): the program carries its own copy of the C++ runtime
# (libstdc++ and libgcc), so that it needs nothing but the C library and starts on any Linux of
# the same architecture, and starts faster (no shared C++ library to load and relocate).
# Sanitizer and fuzz builds keep the shared runtime: their interceptors need it.
function(bootleaf_static_cxx_runtime target)
  if(NOT (BOOTLEAF_SANITIZE OR BOOTLEAF_FUZZ))
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
