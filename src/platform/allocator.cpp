/*
 * Tunes glibc's malloc through mallopt and malloc_trim; with any other C library both functions do
 * nothing.
 */
#include "platform/allocator.hpp"

#include <cstdlib>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace tovrel::platform {

void cap_allocator_arenas() {
#ifdef __GLIBC__
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, kAllocatorArenas);
#endif
}

void give_back_free_heap() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

}  // namespace tovrel::platform
