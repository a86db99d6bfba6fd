# 64-bit Windows (win-x64) with mingw-w64; see mingw-w64-common.cmake.
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(KORVEL_MINGW_TRIPLET x86_64-w64-mingw32)
set(KORVEL_MINGW_ARCH_FLAGS "")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
