# Installs the package the way Python users do, offline: a venv that sees the system's numpy, then
# `pip install --no-build-isolation` of the source tree; then runs the test suite against the
# installed copy. Everything is written below WORK_DIR.
#   cmake -DPYTHON=... -DSOURCE_DIR=... -DWORK_DIR=... -DTESTS_DIR=... -DREFERENCE=... -P pip_install_test.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${status}): ${command}")
  endif()
endfunction()

set(venv ${WORK_DIR}/venv)
file(REMOVE_RECURSE ${venv})
run(${PYTHON} -m venv --system-site-packages ${venv})

unset(ENV{PYTHONPATH})
set(ENV{KORVEL_PIP_BUILD_DIR} ${WORK_DIR}/build)
set(ENV{CMAKE} ${CMAKE_COMMAND})
set(ENV{PIP_NO_INDEX} 1)
set(ENV{PIP_NO_CACHE_DIR} 1)
set(ENV{PIP_DISABLE_PIP_VERSION_CHECK} 1)
run(${venv}/bin/python -m pip install --no-build-isolation ${SOURCE_DIR})

# From WORK_DIR, where no source tree can shadow the installed package.
execute_process(COMMAND ${venv}/bin/python -c "import os, korvel; print(os.path.dirname(korvel.__file__))"
                WORKING_DIRECTORY ${WORK_DIR} OUTPUT_VARIABLE package_dir OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR NOT package_dir MATCHES "^${venv}/")
  message(FATAL_ERROR "korvel is not imported from the venv: '${package_dir}'")
endif()
set(ENV{KORVEL_PACKAGE_DIR} ${package_dir})
set(ENV{KORVEL_REFERENCE} ${REFERENCE})
set(ENV{PYTHONDONTWRITEBYTECODE} 1)
execute_process(COMMAND ${venv}/bin/python -m pytest -q -W error -p no:cacheprovider --import-mode=importlib
                        --rootdir=${TESTS_DIR} ${TESTS_DIR}
                WORKING_DIRECTORY ${WORK_DIR} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the tests of the installed package failed (${status})")
endif()
