# Cross-compiles Korvel to WebAssembly with an installed emscripten (Debian's package keeps it in
# /usr/share/emscripten; set EMSCRIPTEN_ROOT_PATH or $EMSCRIPTEN for another copy). Programs built
# here, the test suite included, run under Node.js, which CTest uses as the emulator.
#
#   cmake -S . -B build/wasm --toolchain cmake/toolchains/emscripten.cmake \
#         -DKORVEL_WASM_FFTW_PREFIX=<prefix of an emscripten build of FFTW>
#
# scripts/build-js does all of this, FFTW included.
if(NOT EMSCRIPTEN_ROOT_PATH)
  if(DEFINED ENV{EMSCRIPTEN})
    set(EMSCRIPTEN_ROOT_PATH "$ENV{EMSCRIPTEN}")
  else()
    find_program(KORVEL_EMCC emcc)
    set(EMSCRIPTEN_ROOT_PATH /usr/share/emscripten)
    if(KORVEL_EMCC)
      execute_process(COMMAND em-config EMSCRIPTEN_ROOT OUTPUT_VARIABLE root OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE status ERROR_QUIET)
      if(status EQUAL 0 AND EXISTS "${root}")
        set(EMSCRIPTEN_ROOT_PATH "${root}")
      endif()
    endif()
  endif()
endif()
include("${EMSCRIPTEN_ROOT_PATH}/cmake/Modules/Platform/Emscripten.cmake")

# Node.js runs the tests. Name it here so that no flags meant for an older Node are passed to it.
find_program(KORVEL_NODE NAMES node nodejs REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${KORVEL_NODE}" CACHE FILEPATH "Runs the WebAssembly programs" FORCE)

# The library throws C++ exceptions that the C interface and the JavaScript layer catch: without
# -fexceptions emscripten turns every throw into an abort. 64-bit integer parameters need BigInt.
#
# KORVEL_WASM_THREADS=ON (the test suite's build) compiles everything with -pthread and runs the
# programs on real threads; the npm package's module is built with it OFF, since a page needs
# cross-origin isolation for threads, and a module linked without them cannot use objects compiled
# with them (its exceptions abort). FFTW may be compiled with -pthread for both.
set(KORVEL_WASM_THREADS OFF CACHE BOOL "Build for WebAssembly threads (the test suite; not the npm package)")
set(korvel_wasm_flags "-fexceptions")
set(korvel_wasm_node_threads "")
if(KORVEL_WASM_THREADS)
  string(APPEND korvel_wasm_flags " -pthread")
  # main() on a worker, so that the JavaScript thread stays free to start the others.
  set(korvel_wasm_node_threads -pthread -sPROXY_TO_PTHREAD=1 -Wno-pthreads-mem-growth)
endif()
set(CMAKE_C_FLAGS_INIT "${korvel_wasm_flags}")
set(CMAKE_CXX_FLAGS_INIT "${korvel_wasm_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-fexceptions -sWASM_BIGINT=1")

# Link options of the programs that run under Node.js (the tests, the examples): the real file
# system, a heap that grows as the native one does, and the module embedded in the program
# (SINGLE_FILE), since the loader would otherwise ask Node's fetch for a file path, which fails.
set(KORVEL_WASM_NODE_PROGRAM_OPTIONS ${korvel_wasm_node_threads} -sNODERAWFS=1 -sALLOW_MEMORY_GROWTH=1
    -sMAXIMUM_MEMORY=4GB -sEXIT_RUNTIME=1 -sSINGLE_FILE=1)

# What has no WebAssembly form: the tool (libsndfile, cairo), the benchmarks, the .NET and Python
# bindings. Cache defaults, so that an explicit -D still wins.
set(KORVEL_BUILD_TOOLS OFF CACHE BOOL "Build the korvel command-line tool")
set(KORVEL_BUILD_BENCHMARKS OFF CACHE BOOL "Build the benchmarks")
set(KORVEL_BUILD_DOTNET OFF CACHE BOOL "Build the .NET assembly when Mono is present")
set(KORVEL_BUILD_PYTHON OFF CACHE BOOL "Build the Python extension when Python is found")

# FFTW built for WebAssembly (scripts/build-js builds it from Debian's source package): its pkg-config
# file is the only one looked at, and its prefix is searched like the system root.
set(KORVEL_WASM_FFTW_PREFIX "" CACHE PATH "Install prefix of FFTW built with emscripten")
if(KORVEL_WASM_FFTW_PREFIX)
  set(ENV{PKG_CONFIG_LIBDIR} "${KORVEL_WASM_FFTW_PREFIX}/lib/pkgconfig")
  list(APPEND CMAKE_FIND_ROOT_PATH "${KORVEL_WASM_FFTW_PREFIX}")
endif()
