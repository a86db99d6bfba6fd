/* Symbol visibility for the Korvel library: KORVEL_API marks what the shared library exports.
 *
 * Linux and other ELF systems: libkorvel.so exports the C interface (korvel.h) and the C++ interface
 * (the other headers), and nothing else.
 *
 * Windows: korvel.dll exports the C interface only, the functions src/capi/korvel.def lists; a C++
 * interface across a DLL would tie its callers to the compiler and standard library the DLL was
 * built with. KORVEL_API is then dllimport, for korvel.h. The C++ interface on Windows comes from the
 * static library: a project that adds Korvel's source tree (add_subdirectory) and links
 * Korvel::korvel gets it there, with KORVEL_STATIC defined. The C++ headers refuse to compile
 * against the DLL (KORVEL_DLL_HAS_NO_CXX below) rather than fail at link time. */
#ifndef KORVEL_EXPORT_H
#define KORVEL_EXPORT_H

#if defined(KORVEL_STATIC)
#define KORVEL_API
#elif defined(_WIN32)
#ifdef KORVEL_BUILDING_LIBRARY
/* The exports are the .def file's. */
#define KORVEL_API
#else
#define KORVEL_API __declspec(dllimport)
#define KORVEL_DLL_HAS_NO_CXX 1
#endif
#else
#define KORVEL_API __attribute__((visibility("default")))
#endif

#endif
