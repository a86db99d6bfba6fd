// What the files of the C interface share.
#ifndef KORVEL_CAPI_CAPI_INTERNAL_H
#define KORVEL_CAPI_CAPI_INTERNAL_H

namespace Korvel::capi_internal {

// Records `message` as the calling thread's last error (korvel_last_error_message) and returns status.
int RecordFailure(int status, const char* message) noexcept;

}  // namespace Korvel::capi_internal

#endif
