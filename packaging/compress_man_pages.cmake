# CPack runs this after installing into its staging folder and before building the package:
# Debian policy wants manual pages compressed with gzip -9n (no name or time stamp in the
# header, so the same page always gives the same bytes). A plain `cmake --install` keeps
# them uncompressed.
cmake_minimum_required(VERSION 3.25)

find_program(GZIP_PROGRAM gzip REQUIRED)
file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/man[1-9]/*")
list(FILTER pages EXCLUDE REGEX "\\.gz$")
if(NOT pages)
  message(FATAL_ERROR "no manual page in ${CPACK_TEMPORARY_INSTALL_DIRECTORY} to compress")
endif()
foreach(page ${pages})
  execute_process(COMMAND ${GZIP_PROGRAM} -9n ${page} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip -9n ${page} failed (${status})")
  endif()
endforeach()
