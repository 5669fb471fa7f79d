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

}  // namespace orvan::internal
