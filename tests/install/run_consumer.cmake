# Script mode: install, then configure, build and run the consumer both ways.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "command failed: ${ARGN}\n${out}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${KORVEL_BINARY_DIR} --prefix ${prefix})

run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE_DIR} -B ${WORK_DIR}/cmake-build -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
# The imported target names the include folder once.
file(GLOB_RECURSE targets_files ${prefix}/*/KorvelTargets.cmake)
file(STRINGS "${targets_files}" include_lines REGEX "INTERFACE_INCLUDE_DIRECTORIES")
if(NOT include_lines STREQUAL "  INTERFACE_INCLUDE_DIRECTORIES \"\${_IMPORT_PREFIX}/include\"")
  message(FATAL_ERROR "the CMake package's include folders: ${include_lines}")
endif()
run(${WORK_DIR}/cmake-build/consumer)
message(STATUS "find_package consumer: ${last_output}")

file(GLOB_RECURSE pc_files ${prefix}/*/korvel.pc)
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)
get_filename_component(lib_dir ${pc_dir} DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run(pkg-config --cflags --libs korvel)
string(STRIP "${last_output}" flags)
# Clean paths, the prefix's own: a compiler sees the folder it was installed to, and pkg-config can
# recognise /usr/include as the system's.
if(NOT flags STREQUAL "-I${prefix}/include -L${lib_dir} -lkorvel")
  message(FATAL_ERROR "pkg-config gives '${flags}', not '-I${prefix}/include -L${lib_dir} -lkorvel'")
endif()
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CXX_COMPILER} -std=c++20 ${CONSUMER_SOURCE_DIR}/main.cpp ${flags} -Wl,-rpath,${lib_dir}
    -o ${WORK_DIR}/pkgconfig-consumer)
run(${WORK_DIR}/pkgconfig-consumer)
message(STATUS "pkg-config consumer: ${last_output}")

# Embedded with add_subdirectory, Korvel brings the library only (configured, not built).
run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE_DIR}/../embed -B ${WORK_DIR}/embed -DKORVEL_SOURCE_DIR=${KORVEL_SOURCE_DIR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
message(STATUS "add_subdirectory: the library only")

# The package holds the public headers and nothing else.
file(GLOB_RECURSE headers RELATIVE ${prefix}/include ${prefix}/include/*)
list(SORT headers)
set(public_headers korvel/analysis.h korvel/band_check.h korvel/cheaptrick.h korvel/d4c.h korvel/dio.h korvel/export.h
    korvel/f0_contour.h korvel/f0_stream.h korvel/f0_stream_c.h korvel/interruption.h korvel/korvel.h
    korvel/spectral_stream.h korvel/stonemask.h korvel/version.h)
if(NOT headers STREQUAL public_headers)
  message(FATAL_ERROR "installed headers: ${headers}\nexpected: ${public_headers}")
endif()

# An internal header cannot be reached from the package.
file(WRITE ${WORK_DIR}/internal.cpp "#include \"common/fft.h\"\nint main() { return 0; }\n")
execute_process(COMMAND ${CXX_COMPILER} -std=c++20 -fsyntax-only ${flags} ${WORK_DIR}/internal.cpp
                RESULT_VARIABLE internal_result OUTPUT_QUIET ERROR_QUIET)
if(internal_result EQUAL 0)
  message(FATAL_ERROR "an internal header is reachable through the installed package")
endif()

# Under an older standard the C++ headers that need C++20 say so instead of failing somewhere inside.
foreach(header analysis.h band_check.h f0_contour.h f0_stream.h spectral_stream.h)
  file(WRITE ${WORK_DIR}/old_standard.cpp "#include <korvel/${header}>\nint main() { return 0; }\n")
  execute_process(COMMAND ${CXX_COMPILER} -std=c++17 -fsyntax-only ${flags} ${WORK_DIR}/old_standard.cpp
                  RESULT_VARIABLE old_result OUTPUT_VARIABLE old_output ERROR_VARIABLE old_output)
  if(old_result EQUAL 0 OR NOT old_output MATCHES "korvel/${header} needs C\\+\\+20")
    message(FATAL_ERROR "korvel/${header} under C++17 should stop with a message naming C++20:\n${old_output}")
  endif()
endforeach()
message(STATUS "under C++17: stopped with the message naming C++20")

# The shared library exports the C interface and the public C++ names only: no internal namespace
# (Korvel::dio_internal, Korvel::kernels, ...), no pimpl, no instantiation of the standard library.
file(GLOB libraries ${lib_dir}/libkorvel.so.*.*.*)
if(libraries)
  find_program(NM nm REQUIRED)
  list(GET libraries 0 library)
  run(${NM} -D --defined-only -C ${library})
  string(REPLACE "\n" ";" lines "${last_output}")
  set(public 0)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[0-9a-f]* *[A-Za-z] " "" symbol "${line}")
    if(symbol STREQUAL "" OR symbol MATCHES "^KORVEL_[0-9.]+$")
      continue()
    endif()
    if(NOT symbol MATCHES "^(korvel_[a-z0-9_]+|((typeinfo|typeinfo name|vtable) for )?Korvel::[A-Z].*)$"
       OR symbol MATCHES "Korvel::[a-z]|::Impl::|RowTable")
      message(FATAL_ERROR "the installed library exports an internal symbol: ${symbol}")
    endif()
    if(symbol MATCHES "^Korvel::F0Contour\\(")
      set(public 1)
    endif()
  endforeach()
  if(NOT public)
    message(FATAL_ERROR "Korvel::F0Contour is not exported:\n${last_output}")
  endif()
  message(STATUS "exported symbols: public only")
endif()
