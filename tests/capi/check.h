/* The check of the C interface's tests: a failed condition is reported with its place and counted in
 * `failures`, and the test goes on; main returns nonzero when any failed. */
#ifndef KORVEL_TESTS_CAPI_CHECK_H
#define KORVEL_TESTS_CAPI_CHECK_H

#include <stdio.h>

static int failures = 0;

#define CHECK(cond)                                                                          \
  do {                                                                                       \
    if (!(cond)) {                                                                           \
      fprintf(stderr, "%s:%d: %s: check failed: %s\n", __FILE__, __LINE__, __func__, #cond); \
      ++failures;                                                                            \
    }                                                                                        \
  } while (0)

#endif
