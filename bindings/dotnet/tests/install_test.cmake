# Script mode: install into a scratch prefix, check the dllmap, then run a program against the installed
# assembly twice: found through MONO_PATH in the install folder, and copied with its config into the
# program's folder (the usual deployment).
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
set(installed ${prefix}/${DOTNET_DIR})

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "command failed: ${ARGN}\n${out}")
  endif()
  message(STATUS "${out}")
endfunction()

run(${CMAKE_COMMAND} --install ${KORVEL_BINARY_DIR} --prefix ${prefix})
foreach(file Korvel.Analysis.dll Korvel.Analysis.xml Korvel.Analysis.dll.config)
  if(NOT EXISTS ${installed}/${file})
    message(FATAL_ERROR "${file} is not installed in ${installed}")
  endif()
endforeach()
if(EXISTS ${installed}/libkorvel.so)
  message(FATAL_ERROR "the build tree's copy of the native library was installed beside the assembly")
endif()

file(READ ${installed}/Korvel.Analysis.dll.config config)
if(NOT config MATCHES "dllmap dll=\"korvel\" target=\"([^\"]+)\"")
  message(FATAL_ERROR "no dllmap for korvel in the installed config:\n${config}")
endif()
set(target ${CMAKE_MATCH_1})
string(FIND "${target}" "${prefix}/" at)
get_filename_component(name ${target} NAME)
if(NOT at EQUAL 0 OR NOT name MATCHES "^libkorvel\\.so\\.[0-9]+$" OR NOT EXISTS ${target})
  message(FATAL_ERROR "the dllmap target ${target} is not the installed versioned library")
endif()

# Nothing but the dllmap may lead Mono to a library.
unset(ENV{LD_LIBRARY_PATH})
unset(ENV{MONO_PATH})
file(MAKE_DIRECTORY ${WORK_DIR}/app ${WORK_DIR}/elsewhere)
run(${MCS} -sdk:4.6 -langversion:6 -warnaserror+ -r:${installed}/Korvel.Analysis.dll
    -out:${WORK_DIR}/elsewhere/consumer.exe ${CONSUMER})
set(ENV{MONO_PATH} ${installed})
run(${MONO} ${WORK_DIR}/elsewhere/consumer.exe WORKING_DIRECTORY ${WORK_DIR})
unset(ENV{MONO_PATH})

file(COPY ${WORK_DIR}/elsewhere/consumer.exe ${installed}/Korvel.Analysis.dll ${installed}/Korvel.Analysis.dll.config
     DESTINATION ${WORK_DIR}/app)
run(${MONO} ${WORK_DIR}/app/consumer.exe WORKING_DIRECTORY ${WORK_DIR})
