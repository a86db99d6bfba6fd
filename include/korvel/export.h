/* Symbol visibility for the Korvel library: only what is marked KORVEL_API is exported. */
#ifndef KORVEL_EXPORT_H
#define KORVEL_EXPORT_H

#if defined(KORVEL_STATIC)
#define KORVEL_API
#elif defined(_WIN32)
#ifdef KORVEL_BUILDING_LIBRARY
/* The DLL exports what src/capi/korvel.def lists: the C interface (korvel.h) only. */
#define KORVEL_API
#else
#define KORVEL_API __declspec(dllimport)
#endif
#else
#define KORVEL_API __attribute__((visibility("default")))
#endif

#endif
