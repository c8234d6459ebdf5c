# Run at the end of every project() of a build configured with mingw-w64-x86_64.cmake: find_library
# and the packages' find modules take static archives only, so that nothing links a DLL's import
# library.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
