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

// An encoder's slice threads join once per frame, and on 8 cores past four
// threads per 1080p of picture the joins cost more than the shorter slices
// save (desktop and moving content, 720p and 1080p: four threads took 25 %
// less time and 30 % less CPU per frame than eight; six were no faster than
// four on desktop content). Decoders keep CodecThreadCount: the far side's
// decoder splits its work by slice, so a 1080p picture of four slices
// decodes in 1.5-1.9 ms against 1.0-1.4 ms with eight, inside 2 ms.
inline constexpr int kMaxSliceEncoderThreadsPer1080p = 4;

// CodecThreadCount, at most kMaxSliceEncoderThreadsPer1080p for every 1080p
// of picture (rounded up). An unknown size keeps CodecThreadCount's answer.
int SliceEncoderThreadCount(int cores, int width, int height);

// SliceEncoderThreadCount on this machine.
int SliceEncoderThreadsForPicture(int width, int height);

}  // namespace orvan::internal
