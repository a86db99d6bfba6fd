// Memory hints for the large arrays of an analysis (the signal, the per-band tables).
#ifndef KORVEL_COMMON_MEMORY_H
#define KORVEL_COMMON_MEMORY_H

#include <cstddef>

namespace Korvel {

// Asks the system to back the whole 2 MiB pages inside [data, data + bytes) with huge pages when they
// are first touched. Call it before writing a freshly allocated array: on a long signal, faulting in
// 4 KiB pages one by one otherwise costs about a tenth of the analysis. Only a hint: it changes no
// content, ignores every failure, and does nothing where the system has no such pages.
void AdviseHugePages(void* data, std::size_t bytes) noexcept;

}  // namespace Korvel

#endif
