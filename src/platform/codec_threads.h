// How many threads a video encoder or decoder session gets: sized to the
// cores this process may run on and to the picture, since small pictures
// gain nothing from more threads (each slice thread needs rows of its own).
// Pure rule plus the one reading of the machine; free-threaded.
#pragma once

#include <cstdint>

namespace orvan::internal {

// Pixels per codec thread: 1080p spreads over eight threads, 720p over four,
// 360p and smaller keeps one.
inline constexpr int64_t kPixelsPerCodecThread = 1920 * 1080 / 8;
// Beyond this, slices get too short to pay for their joins and edges.
inline constexpr int kMaxCodecThreads = 16;

// Threads for a width x height picture on `cores` usable cores: one per
// kPixelsPerCodecThread pixels (rounded up), at least 1, at most `cores` and
// kMaxCodecThreads. An unknown size (0 or less) gets one per core.
int CodecThreadCount(int cores, int width, int height);

// Cores this process may run on: its CPU affinity mask, lowered to a cgroup
// CPU quota when one is set (rounded up); at least 1.
int UsableCpuCount();

// CodecThreadCount on this machine.
int CodecThreadsForPicture(int width, int height);

}  // namespace orvan::internal
