# Cross build for 64-bit Windows with Debian's mingw-w64 compilers.
#
#   scripts/windows-deps
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
#
# The libraries come from the prefix that scripts/windows-deps fills
# (KESTRUNE_PREFIX, by default cache/mingw64 of this checkout); nothing is
# looked up among the build machine's own libraries. The posix thread model is
# the one whose libstdc++ has std::mutex and std::thread with g++ 12. Programs
# link libstdc++, libgcc and winpthread statically, so an .exe needs no DLL
# beyond those Windows ships. Tests and try-runs go through Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KESTRUNE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KESTRUNE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTRUNE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTRUNE_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${KESTRUNE_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${KESTRUNE_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT KESTRUNE_PREFIX)
  if(DEFINED ENV{KESTRUNE_PREFIX})
    set(KESTRUNE_PREFIX "$ENV{KESTRUNE_PREFIX}")
  else()
    get_filename_component(KESTRUNE_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../cache/mingw64" ABSOLUTE)
  endif()
endif()
set(KESTRUNE_PREFIX "${KESTRUNE_PREFIX}" CACHE PATH "Prefix of the cross-built libraries")
# try_compile projects read this file again and need the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTRUNE_PREFIX)

# The prefix first: it holds a static zlib, while the system's mingw directory
# also has the import library of zlib1.dll.
set(CMAKE_FIND_ROOT_PATH "${KESTRUNE_PREFIX}" /usr/${KESTRUNE_MINGW_TRIPLE})
set(CMAKE_PREFIX_PATH "${KESTRUNE_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR} "${KESTRUNE_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run")
