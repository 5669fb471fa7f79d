// The demuxer's read gate: how far ahead of the decoders it reads. A queue
// is satisfied with 26 packets or more that span more than the fill limit,
// or whose span is unknown (packets without a duration); reading stops while
// every playing stream's queue is satisfied, or while the queues hold more
// than 15 MiB together.
#pragma once

#include <cstdint>

namespace orvan::internal {

inline constexpr int64_t kReadGateMaxBytes = 15 * 1024 * 1024;
inline constexpr int64_t kReadGateMinPackets = 26;
// On-demand sources (files, HLS, HTTP) read this far ahead.
inline constexpr int64_t kReadGateFillMs = 6000;
// Live RTMP reads up to the live-overflow notice: what waits beyond it stays
// with the server, and live catch-up (above 3 s) has a backlog to work on.
inline constexpr int64_t kReadGateLiveFillMs = 10000;

struct QueueFill {
  bool playing = false;  // the stream is selected
  int64_t packets = 0;
  int64_t durationMs = 0;  // below 1: unknown
};

inline bool QueueSatisfied(const QueueFill& q, int64_t fillLimitMs) {
  return q.packets >= kReadGateMinPackets && (q.durationMs < 1 || q.durationMs > fillLimitMs);
}

// True while the demuxer waits instead of reading.
inline bool ReadGateHolds(const QueueFill& video, const QueueFill& audio, int64_t totalBytes, int64_t fillLimitMs) {
  if (totalBytes > kReadGateMaxBytes) return true;
  if (video.playing && !QueueSatisfied(video, fillLimitMs)) return false;
  if (audio.playing && !QueueSatisfied(audio, fillLimitMs)) return false;
  return video.playing || audio.playing;
}

}  // namespace orvan::internal
