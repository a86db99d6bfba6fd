# 32-bit Windows (win-x86) with mingw-w64; see mingw-w64-common.cmake.
set(CMAKE_SYSTEM_PROCESSOR X86)
set(KORVEL_MINGW_TRIPLET i686-w64-mingw32)
# Double arithmetic in SSE2 registers, rounded to double after every operation as on x86-64: x87's
# extended precision changes results. Callers such as the .NET runtime align the stack to 4 bytes
# only, so functions that keep SSE values on the stack realign it themselves.
set(KORVEL_MINGW_ARCH_FLAGS "-msse2 -mfpmath=sse -mincoming-stack-boundary=2")
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
