# Installs the package the way Python users do, offline: a venv that sees the system's numpy, then
# `pip install --no-build-isolation` of a read-only copy of the source tree with the build folder
# left to its default; then runs the test suite against the installed copy. Checks that the build
# went out of the tree, into the user's cache, with the jobs CMAKE_BUILD_PARALLEL_LEVEL asks for, and
# that nothing in the source tree was written. Everything is written below WORK_DIR.
#   cmake -DPYTHON=... -DSOURCE_DIR=... -DWORK_DIR=... -DTESTS_DIR=... -DREFERENCE=... -P pip_install_test.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${status}): ${command}")
  endif()
endfunction()

# Everything a file list and its sizes and times say about a tree.
function(tree_listing directory out)
  execute_process(COMMAND find . -printf "%p %y %s %T@\\n" WORKING_DIRECTORY ${directory}
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "cannot list ${directory}")
  endif()
  string(REPLACE "\n" ";" listing "${listing}")
  list(SORT listing)
  set(${out} "${listing}" PARENT_SCOPE)
endfunction()

# The sources without build trees, timestamps kept (so the cached CMake tree rebuilds only what
# changed), then made read-only.
set(source ${WORK_DIR}/source)
if(EXISTS ${source})
  run(chmod -R u+w ${source})
endif()
file(COPY ${SOURCE_DIR}/ DESTINATION ${source}
     PATTERN ".git" EXCLUDE PATTERN "build" EXCLUDE PATTERN "build-*" EXCLUDE PATTERN "__pycache__" EXCLUDE)
run(chmod -R a-w ${source})
tree_listing(${source} before)

set(venv ${WORK_DIR}/venv)
file(REMOVE_RECURSE ${venv})
run(${PYTHON} -m venv --system-site-packages ${venv})

unset(ENV{PYTHONPATH})
unset(ENV{KORVEL_PIP_BUILD_DIR})
set(ENV{XDG_CACHE_HOME} ${WORK_DIR}/cache)
set(ENV{CMAKE_BUILD_PARALLEL_LEVEL} 3)
set(ENV{CMAKE} ${CMAKE_COMMAND})
set(ENV{PIP_NO_INDEX} 1)
set(ENV{PIP_NO_CACHE_DIR} 1)
set(ENV{PIP_DISABLE_PIP_VERSION_CHECK} 1)
execute_process(COMMAND ${venv}/bin/python -m pip install -v --no-build-isolation ${source}
                WORKING_DIRECTORY ${WORK_DIR} OUTPUT_VARIABLE pip_output ERROR_VARIABLE pip_output
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pip install failed (${status}):\n${pip_output}")
endif()
if(NOT pip_output MATCHES "korvel: building in ${WORK_DIR}/cache/korvel/pip-build/[0-9a-f]+/cmake with 3 compile jobs")
  message(FATAL_ERROR "the build did not go to the user's cache with 3 jobs:\n${pip_output}")
endif()
tree_listing(${source} after)
if(NOT before STREQUAL after)
  message(FATAL_ERROR "pip install wrote into the source tree:\nbefore: ${before}\nafter: ${after}")
endif()

# From WORK_DIR, where no source tree can shadow the installed package.
execute_process(COMMAND ${venv}/bin/python -c "import os, korvel; print(os.path.dirname(korvel.__file__))"
                WORKING_DIRECTORY ${WORK_DIR} OUTPUT_VARIABLE package_dir OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT package_dir MATCHES "^${venv}/")
  message(FATAL_ERROR "korvel is not imported from the venv: '${package_dir}'")
endif()
foreach(file py.typed _korvel.pyi)
  if(NOT EXISTS ${package_dir}/${file})
    message(FATAL_ERROR "the installed package lacks ${file}")
  endif()
endforeach()
set(ENV{KORVEL_PACKAGE_DIR} ${package_dir})
set(ENV{KORVEL_REFERENCE} ${REFERENCE})
set(ENV{PYTHONDONTWRITEBYTECODE} 1)
execute_process(COMMAND ${venv}/bin/python -m pytest -q -W error -p no:cacheprovider --import-mode=importlib
                        --rootdir=${TESTS_DIR} ${TESTS_DIR}
                WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the tests of the installed package failed (${status})")
endif()
