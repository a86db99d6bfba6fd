/* The public C header must compile as strict C99 (it is also compiled as C11 by capi_test.c). */
#include <korvel/korvel.h>

int header_c99_ok_status(void);

int header_c99_ok_status(void) { return KORVEL_OK; }
