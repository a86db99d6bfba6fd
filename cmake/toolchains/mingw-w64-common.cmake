# Shared part of the mingw-w64 toolchain files: Debian's cross compilers (posix thread model), everything
# linked statically (the DLL and the test programs then need only Windows' own DLLs), and wine to run
# the test programs. Include it after setting KORVEL_MINGW_TRIPLET and CMAKE_SYSTEM_PROCESSOR.
#
# KORVEL_WINDOWS_DEPS: the prefix holding the Windows builds of FFTW and GoogleTest, as
# scripts/build-windows makes them. FFTW is found there through pkg-config, which sees nothing else.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${KORVEL_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KORVEL_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${KORVEL_MINGW_TRIPLET}-windres)

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVEL_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${KORVEL_MINGW_TRIPLET} ${KORVEL_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(KORVEL_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} ${KORVEL_WINDOWS_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
endif()

# Vector registers are stored with unaligned moves: Windows aligns the stack to 16 bytes at most
# (x64) or 4 bytes (x86), less than the 32 bytes an AVX2 value spilled to the stack would need.
set(korvel_mingw_flags "-Wa,-muse-unaligned-vector-move ${KORVEL_MINGW_ARCH_FLAGS}")
set(CMAKE_C_FLAGS_INIT "${korvel_mingw_flags}")
set(CMAKE_CXX_FLAGS_INIT "${korvel_mingw_flags}")
# The compiler runtimes (libgcc, libstdc++, winpthread) go into each binary; no symbol of theirs is
# exported from the DLL.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -Wl,--exclude-libs,ALL")

# Test programs run under wine, headless, in the build folder's own wine prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-run ${CMAKE_BINARY_DIR}/wine)
