# The source distribution as a package index would get it: `setup.py sdist` in a copy of the source
# tree, then checks that it holds every file the build reads and the metadata an index shows
# (licence, readme, project URLs, classifiers); then `pip install` of the tarball, offline, into a
# fresh venv that sees the system's numpy, with 3 compile jobs. The installed package must report its
# version and licence through importlib.metadata, leave no build folder behind, and give the contour
# of examples/speech.wav bit for bit as the build tree's package does. Everything is written below
# WORK_DIR.
#   cmake -DPYTHON=... -DSOURCE_DIR=... -DWORK_DIR=... -DBUILD_PACKAGE_DIR=... -P sdist_test.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${status}): ${command}\n${output}")
  endif()
  set(last_output "${output}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(source ${WORK_DIR}/source)
file(COPY ${SOURCE_DIR}/ DESTINATION ${source}
     PATTERN ".git" EXCLUDE PATTERN "build" EXCLUDE PATTERN "build-*" EXCLUDE PATTERN "__pycache__" EXCLUDE
     PATTERN ".cache-korvel" EXCLUDE)

unset(ENV{PYTHONPATH})
set(ENV{PYTHONDONTWRITEBYTECODE} 1)
set(ENV{KORVEL_PIP_BUILD_DIR} ${WORK_DIR}/sdist-metadata)
run(${PYTHON} setup.py -q sdist --dist-dir ${WORK_DIR}/dist WORKING_DIRECTORY ${source})
unset(ENV{KORVEL_PIP_BUILD_DIR})
file(GLOB sdists ${WORK_DIR}/dist/korvel-*.tar.gz)
list(LENGTH sdists count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "setup.py sdist made ${count} tarballs: ${sdists}")
endif()

# Every file of the library, its build scripts and the package is in the tarball, and PKG-INFO
# carries what an index shows.
execute_process(COMMAND ${PYTHON} -c [=[
import email, pathlib, sys, tarfile
sdist, source = sys.argv[1], pathlib.Path(sys.argv[2])
with tarfile.open(sdist) as tar:
    names = {name.split("/", 1)[1] for name in tar.getnames() if "/" in name}
    top = tar.getnames()[0].split("/")[0]
    info = email.message_from_bytes(tar.extractfile(f"{top}/PKG-INFO").read())
needed = {"CMakeLists.txt", "LICENSE", "README.md", "setup.py", "pyproject.toml", "licenses/fftw/COPYING",
          "licenses/fftw/COPYRIGHT", "bindings/python/CMakeLists.txt", "bindings/python/_korvel.cpp"}
for folder in ["src", "include", "cmake", "bindings/python/korvel"]:
    needed |= {str(p.relative_to(source)) for p in (source / folder).rglob("*") if p.is_file()}
missing = sorted(needed - names)
assert not missing, f"the sdist lacks {missing}"
assert info["License"] == "MIT", info["License"]
assert "License :: OSI Approved :: MIT License" in info.get_all("Classifier"), info.get_all("Classifier")
assert info["Description-Content-Type"] == "text/markdown" and "# Korvel" in info.get_payload()
urls = dict(u.split(", ", 1) for u in info.get_all("Project-URL"))
assert {"Homepage", "Source", "Documentation"} <= urls.keys(), urls
print(f"{sdist}: {len(names)} entries, licence {info['License']}, {len(urls)} project URLs")
]=] ${sdists} ${source} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the sdist is incomplete or its metadata is")
endif()

set(venv ${WORK_DIR}/venv)
run(${PYTHON} -m venv --system-site-packages ${venv})
set(ENV{XDG_CACHE_HOME} ${WORK_DIR}/cache)
set(ENV{CMAKE_BUILD_PARALLEL_LEVEL} 3)
set(ENV{CMAKE} ${CMAKE_COMMAND})
set(ENV{PIP_NO_INDEX} 1)
set(ENV{PIP_NO_CACHE_DIR} 1)
set(ENV{PIP_DISABLE_PIP_VERSION_CHECK} 1)
run(${venv}/bin/python -m pip install -v --no-build-isolation ${sdists} WORKING_DIRECTORY ${WORK_DIR})
if(NOT last_output MATCHES "korvel: building in ([^\n]*/korvel-sdist-build-[^/\n]+)/cmake with 3 compile jobs")
  message(FATAL_ERROR "the sdist was not built in a temporary folder with 3 jobs:\n${last_output}")
endif()
if(EXISTS ${CMAKE_MATCH_1} OR EXISTS ${WORK_DIR}/cache/korvel)
  message(FATAL_ERROR "the sdist's build folder was left behind (${CMAKE_MATCH_1}, ${WORK_DIR}/cache/korvel)")
endif()

# The installed package and the build tree's, in separate processes, on the bundled recording.
set(contour [=[
import sys, wave
import numpy
import korvel
with wave.open(sys.argv[1]) as w:
    samples = numpy.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    fs = w.getframerate()
times, f0 = korvel.f0(samples, fs)
sys.stdout.write(f0.tobytes().hex())
]=])
run(${venv}/bin/python -c "${contour}" ${SOURCE_DIR}/examples/speech.wav WORKING_DIRECTORY ${WORK_DIR})
set(installed_contour "${last_output}")
set(ENV{PYTHONPATH} ${BUILD_PACKAGE_DIR})
run(${PYTHON} -c "${contour}" ${SOURCE_DIR}/examples/speech.wav WORKING_DIRECTORY ${WORK_DIR})
unset(ENV{PYTHONPATH})
if(NOT installed_contour STREQUAL last_output OR installed_contour STREQUAL "")
  message(FATAL_ERROR "the package installed from the sdist gives another contour than the build tree's")
endif()
set(ENV{VIRTUAL_ENV_DIR} ${venv})
run(${venv}/bin/python -c [=[
import importlib.metadata as metadata, os, korvel
assert korvel.__file__.startswith(os.environ["VIRTUAL_ENV_DIR"]), korvel.__file__
assert metadata.version("korvel") == korvel.__version__, (metadata.version("korvel"), korvel.__version__)
assert metadata.metadata("korvel")["License"] == "MIT"
files = {str(f) for f in metadata.files("korvel")}
assert {"korvel/py.typed", "korvel/_korvel.pyi"} <= files, files
assert any(f.endswith(".dist-info/LICENSE") for f in files), files
print(f"korvel {korvel.__version__} from the sdist: licence MIT, typed")
]=] WORKING_DIRECTORY ${WORK_DIR})
message(STATUS "${last_output}")
