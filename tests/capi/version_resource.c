/* Windows: reads korvel.dll's version resource as Explorer and installers do (GetFileVersionInfo,
 * VerQueryValue) and checks it against the library's version.h. */
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>
#include <windows.h>

#include "korvel/version.h"

/* Loads the version resource of the DLL named on the command line into one heap block and compares
   its fixed fields and strings with the macros of version.h. Failed checks are counted and the run
   goes on, so one run reports them all; only a missing or unreadable resource stops it early. */
static int failures = 0;

static void check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

/* Looks the name up in the string table for language 0409 (US English) and code page 04B0 (1200,
   Unicode). The result points into info and dies with it. A missing entry gives an empty string,
   so callers can compare without a null test. */
static const wchar_t* string_value(void* info, const wchar_t* name) {
  wchar_t path[128];
  void* value = NULL;
  UINT length = 0;
  swprintf(path, 128, L"\\StringFileInfo\\040904B0\\%ls", name);
  return VerQueryValueW(info, path, &value, &length) && length > 0 ? (const wchar_t*)value : L"";
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: version_resource KORVEL_DLL\n");
    /* Wrong usage exits with 2, a failed check with 1. */
    return 2;
  }
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeA(argv[1], &handle);
  if (size == 0) {
    fprintf(stderr, "FAILED: %s has no version resource (error %lu)\n", argv[1], GetLastError());
    return 1;
  }
  void* info = malloc(size);
  if (!info || !GetFileVersionInfoA(argv[1], 0, size, info)) {
    fprintf(stderr, "FAILED: cannot read the version resource of %s\n", argv[1]);
    return 1;
  }
  /* Stays null if the query fails, which skips the field checks below. */
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT length = 0;
  check(VerQueryValueW(info, L"\\", (void**)&fixed, &length) && length >= sizeof *fixed, "fixed file info");
  if (fixed) {
    /* MAKELONG takes the low word first: version 1.2.3 gives 0x00010002 and 0x00030000. */
    check(fixed->dwFileVersionMS == (DWORD)MAKELONG(KORVEL_VERSION_MINOR, KORVEL_VERSION_MAJOR) &&
              fixed->dwFileVersionLS == (DWORD)MAKELONG(0, KORVEL_VERSION_PATCH),
          "the file version is the library's");
    check(fixed->dwProductVersionMS == fixed->dwFileVersionMS && fixed->dwProductVersionLS == fixed->dwFileVersionLS,
          "the product version is the file version");
    check(fixed->dwFileType == VFT_DLL, "the file type is a DLL");
  }
  wchar_t version[64];
  /* In a wide format %hs takes a narrow string. */
  swprintf(version, 64, L"%hs", KORVEL_VERSION_STRING);
  check(wcscmp(string_value(info, L"ProductVersion"), version) == 0, "ProductVersion is the version string");
  check(wcscmp(string_value(info, L"ProductName"), L"Korvel") == 0, "ProductName");
  check(wcscmp(string_value(info, L"OriginalFilename"), L"korvel.dll") == 0, "OriginalFilename");
  check(wcsstr(string_value(info, L"LegalCopyright"), L"GPL-2.0-or-later") != NULL,
        "LegalCopyright names FFTW's licence");
  printf("korvel.dll version resource: %ls, %ls\n", string_value(info, L"FileVersion"),
         string_value(info, L"LegalCopyright"));
  /* Only now, since the strings printed above lie inside this block. */
  free(info);
  return failures ? 1 : 0;
}
