#pragma once
// The C allocator's side of a long run of many threads: how many heaps (arenas) it may keep,
// and giving memory it holds free back to the system.
namespace tovrel::platform {

// Heaps the allocator may keep: a worker thread per heap would keep every heap's freed memory
// resident. With four, the hundred workers waited on the heaps' locks (CPU per file 5-9% over the
// uncapped allocator); six carry them at its pace, and eight kept 30 MiB more after a large run.
inline constexpr int kAllocatorArenas = 6;

// Caps the heaps at kAllocatorArenas; call it first in main, before any thread starts. An
// explicit MALLOC_ARENA_MAX in the environment is left to decide.
void cap_allocator_arenas();

// Returns the free memory of every heap to the system.
void give_back_free_heap();

}  // namespace tovrel::platform
