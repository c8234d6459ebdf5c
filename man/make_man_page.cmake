# Writes the manual page: the template with @PROJECT_VERSION@ filled in and the line
# @OPTIONS_LIST@ replaced by what LIST_PROGRAM prints. The page is written beside OUTPUT
# first and renamed over it, so a failed run leaves no half-written page. A cross-build runs
# the program through LIST_EMULATOR (a list: the command and its arguments); a Windows program's
# CRLF line ends are read as LF.
#   cmake [-DLIST_EMULATOR=...] -DLIST_PROGRAM=... -DTEMPLATE=... -DPROJECT_VERSION=... -DOUTPUT=...
#         -P make_man_page.cmake
cmake_minimum_required(VERSION 3.25)

foreach(input LIST_PROGRAM TEMPLATE PROJECT_VERSION OUTPUT)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "make_man_page.cmake: ${input} is not set")
  endif()
endforeach()

execute_process(COMMAND ${LIST_EMULATOR} ${LIST_PROGRAM} OUTPUT_VARIABLE OPTIONS_LIST RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${LIST_PROGRAM} failed (${status}): no manual page written")
endif()
string(REPLACE "\r\n" "\n" OPTIONS_LIST "${OPTIONS_LIST}")
string(STRIP "${OPTIONS_LIST}" OPTIONS_LIST)

file(READ ${TEMPLATE} template)
string(REGEX MATCHALL "\n@OPTIONS_LIST@\n" markers "${template}")
list(LENGTH markers marker_count)
if(NOT marker_count EQUAL 1)
  message(FATAL_ERROR "${TEMPLATE} must hold the line @OPTIONS_LIST@ once, holds it ${marker_count} times")
endif()
string(CONFIGURE "${template}" page @ONLY)

file(WRITE ${OUTPUT}.tmp "${page}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
