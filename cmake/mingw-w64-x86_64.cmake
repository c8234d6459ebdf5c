# Cross-builds for 64-bit Windows with Debian's mingw-w64 compilers of the posix thread model
# (std::thread and std::mutex through winpthreads), every library linked statically, so that a
# built .exe runs without any DLL beside it.
#
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
#
# Libraries, headers and CMake packages are looked up only in the mingw-w64 sysroot
# (/usr/x86_64-w64-mingw32: the C runtime, Win32 and zlib from libz-mingw-w64-dev) and in the
# prefix scripts/build-windows-deps.sh fills: SHEETMERGE_WINDOWS_DEPS (a -D setting or the
# environment variable), by default build-windows-deps/prefix in this source tree. pkg-config
# reads only the prefix's .pc files, never the build machine's. Programs (pkg-config, python3,
# groff, wine) are the build machine's.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(SHEETMERGE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${SHEETMERGE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SHEETMERGE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${SHEETMERGE_MINGW_TRIPLE}-windres)

if(NOT SHEETMERGE_WINDOWS_DEPS)
  if(DEFINED ENV{SHEETMERGE_WINDOWS_DEPS})
    set(SHEETMERGE_WINDOWS_DEPS "$ENV{SHEETMERGE_WINDOWS_DEPS}")
  else()
    set(SHEETMERGE_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build-windows-deps/prefix")
  endif()
endif()
get_filename_component(SHEETMERGE_WINDOWS_DEPS "${SHEETMERGE_WINDOWS_DEPS}" ABSOLUTE)
# The compiler checks of project() run in projects of their own, which read this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SHEETMERGE_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${SHEETMERGE_MINGW_TRIPLE} "${SHEETMERGE_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR} "${SHEETMERGE_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# What the build runs of its own programs (the manual page's list of options) and, later, the tests
# run under Wine, quietly, in a Wine prefix of their own: WINEPREFIX as configured, else one in the
# build folder (made at the first run, which takes a few seconds).
find_program(SHEETMERGE_WINE wine)
if(SHEETMERGE_WINE)
  if(DEFINED ENV{WINEPREFIX})
    set(SHEETMERGE_WINEPREFIX "$ENV{WINEPREFIX}")
  else()
    set(SHEETMERGE_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix")
  endif()
  set(CMAKE_CROSSCOMPILING_EMULATOR env WINEDEBUG=-all "WINEPREFIX=${SHEETMERGE_WINEPREFIX}" ${SHEETMERGE_WINE})
endif()

# The C++ runtime, libgcc and winpthreads from their archives, not their DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Windows' platform module (run by project(), after this file) prefers import libraries
# (.dll.a) when it looks for a library; the file below, run at the end of project(), keeps it
# to static archives.
set(CMAKE_PROJECT_INCLUDE "${CMAKE_CURRENT_LIST_DIR}/mingw-w64-static-libraries.cmake")
