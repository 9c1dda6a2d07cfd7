# The math functions every program links ahead of the system's libm, so that
# the Linux and the Windows builds compute the same bits and solve an image to
# the same .ini and .wcs bytes. scripts/portable-libm builds them (musl's, from
# Debian's source package, with the same flags for both systems).
#
# Every program and shared library holds all of them, whatever else its link
# line brings (a -lm from a library's link flags would otherwise win on Linux):
# the program's own definitions come first, for its code, for the static
# libraries linked into it and, on Linux, for the shared ones too.
option(KESTRUNE_PORTABLE_MATH "Link the same math functions on every system" ON)
if(NOT KESTRUNE_PORTABLE_MATH)
  function(kestrune_portable_math_link_depends dir)
  endfunction()
  return()
endif()

if(WIN32)
  set(kestrune_libm_default "${KESTRUNE_PREFIX}/lib/libportablem.a")
  set(kestrune_libm_hint "scripts/windows-deps")
else()
  set(kestrune_libm_default "${PROJECT_SOURCE_DIR}/cache/portable-libm/lib/libportablem.a")
  set(kestrune_libm_hint "scripts/deps (or scripts/portable-libm linux cache/portable-libm)")
endif()
set(KESTRUNE_PORTABLE_LIBM "${kestrune_libm_default}" CACHE FILEPATH
    "The portable math library (scripts/portable-libm)")
if(NOT EXISTS "${KESTRUNE_PORTABLE_LIBM}")
  message(FATAL_ERROR "No portable math library at ${KESTRUNE_PORTABLE_LIBM}: run ${kestrune_libm_hint}, "
                      "or configure with -DKESTRUNE_PORTABLE_MATH=OFF to use the system's libm.")
endif()
add_link_options("SHELL:-Wl,--whole-archive \"${KESTRUNE_PORTABLE_LIBM}\" -Wl,--no-whole-archive")

# A rebuilt library relinks every program (call once every target exists).
function(kestrune_portable_math_link_depends dir)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE" OR type STREQUAL "SHARED_LIBRARY")
      set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${KESTRUNE_PORTABLE_LIBM}")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    kestrune_portable_math_link_depends("${subdir}")
  endforeach()
endfunction()
