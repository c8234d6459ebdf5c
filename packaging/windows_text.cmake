# Writes INPUT to OUTPUT as a text file for Windows: CRLF line ends, which every Windows editor
# shows as lines. With GROFF set, INPUT is a manual page and is rendered first as man shows it on
# a terminal, in plain ASCII (78 columns, no hyphenation, no overstriking). The text is written
# beside OUTPUT first and renamed over it, so a failed run leaves no half-written file.
#   cmake [-DGROFF=...] -DINPUT=... -DOUTPUT=... -P windows_text.cmake
cmake_minimum_required(VERSION 3.25)

foreach(input INPUT OUTPUT)
  if(NOT DEFINED ${input})
    message(FATAL_ERROR "windows_text.cmake: ${input} is not set")
  endif()
endforeach()

if(GROFF)
  execute_process(COMMAND ${GROFF} -man -Tascii -rLL=78n -rHY=0 -P-cbou -ww ${INPUT}
    OUTPUT_VARIABLE text ERROR_VARIABLE warnings RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
    message(FATAL_ERROR "groff could not render ${INPUT} (${status}): ${warnings}")
  endif()
else()
  file(READ ${INPUT} text)
endif()

string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT}.tmp "${text}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
