/*
 * Hands out the version text fixed by a macro at compile time.
 */
#include <korvel/version.h>

namespace Korvel {

const char* Version() noexcept { return KORVEL_VERSION_STRING; }

}  // namespace Korvel
