// How the process's allocator treats the large blocks of a media process.
#pragma once

namespace orvan::internal {

// From now on blocks of at least kLargeBlockBytes (video frames, encoder
// pictures) are mapped and unmapped on their own. Left to itself, the C
// library raises that bound to the size of the largest block freed so far;
// frame-sized blocks are then carved from the arena of the thread that asks
// for them (a capture thread, an encoder's threads), and each session's new
// threads leave such an arena behind, holding a few frames that are never
// given back: a long-running host grew by megabytes per session.
// Idempotent. A bound that the environment sets (MALLOC_MMAP_THRESHOLD_, or
// the glibc.malloc.mmap_threshold tunable) is left as it is. True when the
// bound is the one asked for here.
bool MapLargeBlocksOnTheirOwn();

inline constexpr unsigned long kLargeBlockBytes = 256 * 1024;

// Gives the pages of freed heap blocks back to the system, in every arena.
// For the end of a remote session: its threads' arenas keep what they freed
// (the C library returns only free space at an arena's top by itself), and a
// host that shared moving content held megabytes more after each session.
// Walks every arena: call it once per session end, not per frame.
void ReturnFreeHeapToSystem();

}  // namespace orvan::internal
