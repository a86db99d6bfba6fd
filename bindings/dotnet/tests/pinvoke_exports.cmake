cmake_minimum_required(VERSION 3.25)

# Script mode: the assembly's native entry points (PINVOKE_LIST, from PInvokeList.exe) against the C
# interface. Every entry point must be a function of the C headers (HEADER: korvel.h and f0_stream_c.h) exported by the native library
# (LIBRARY). On Windows (WINDOWS true) the DLL's export table, read with objdump (EXPORT_TOOL), must
# hold exactly the header's functions; elsewhere the library's C symbols, read with nm, must.

# HEADER may name several headers of the C interface, separated by commas.
string(REPLACE "," ";" headers "${HEADER}")
set(declarations "")
foreach(header IN LISTS headers)
  file(STRINGS ${header} header_declarations REGEX "^KORVEL_API ")
  list(APPEND declarations ${header_declarations})
endforeach()
set(header_functions "")
foreach(line IN LISTS declarations)
  if(line MATCHES "(korvel_[a-z0-9_]+)\\(")
    list(APPEND header_functions ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT header_functions)
list(LENGTH header_functions header_count)
if(header_count LESS 5)
  message(FATAL_ERROR "found only ${header_count} functions in ${HEADER}: ${header_functions}")
endif()

if(WINDOWS)
  execute_process(COMMAND ${EXPORT_TOOL} -p ${LIBRARY} OUTPUT_VARIABLE dump RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${EXPORT_TOOL} -p ${LIBRARY} failed")
  endif()
  # The [Ordinal/Name Pointer] table: "\t[   0] name" lines up to the next blank line.
  string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)+" table "${dump}")
  string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" names "${table}")
  list(TRANSFORM names REPLACE "^\\[ *[0-9]+\\] " "")
else()
  execute_process(COMMAND ${EXPORT_TOOL} -D --defined-only --format=posix ${LIBRARY}
                  OUTPUT_VARIABLE dump RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${EXPORT_TOOL} -D ${LIBRARY} failed")
  endif()
  string(REGEX MATCHALL "(^|\n)korvel_[a-z0-9_]+ T" names "${dump}")
  list(TRANSFORM names REPLACE "^\n?(korvel_[a-z0-9_]+) T$" "\\1")
endif()
list(SORT names)
if(NOT names STREQUAL header_functions)
  message(FATAL_ERROR "the C functions exported by ${LIBRARY}:\n  ${names}\nare not those of ${HEADER}:\n  "
                      "${header_functions}")
endif()

file(STRINGS ${PINVOKE_LIST} entries)
set(declared "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE " .*" "" name "${entry}")
  if(NOT name IN_LIST header_functions)
    message(FATAL_ERROR "the assembly declares ${name}, which korvel.h and ${LIBRARY} do not have")
  endif()
  list(APPEND declared ${name})
endforeach()
list(LENGTH declared declared_count)
message(STATUS "${declared_count} entry points of the assembly, all among the ${header_count} exported: ${declared}")
