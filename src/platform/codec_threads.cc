#include "platform/codec_threads.h"

#include <algorithm>

namespace orvan::internal {

int CodecThreadCount(int cores, int width, int height) {
  const int limit = std::clamp(cores, 1, kMaxCodecThreads);
  if (width <= 0 || height <= 0) return limit;
  const int64_t pixels = static_cast<int64_t>(width) * height;
  const int64_t wanted = (pixels + kPixelsPerCodecThread - 1) / kPixelsPerCodecThread;
  return static_cast<int>(std::clamp<int64_t>(wanted, 1, limit));
}

int CodecThreadsForPicture(int width, int height) { return CodecThreadCount(UsableCpuCount(), width, height); }

int SliceEncoderThreadCount(int cores, int width, int height) {
  const int threads = CodecThreadCount(cores, width, height);
  if (width <= 0 || height <= 0) return threads;
  constexpr int64_t k1080p = 1920 * 1080;
  const int64_t pictures = (static_cast<int64_t>(width) * height + k1080p - 1) / k1080p;
  return static_cast<int>(std::min<int64_t>(threads, pictures * kMaxSliceEncoderThreadsPer1080p));
}

int SliceEncoderThreadsForPicture(int width, int height) {
  return SliceEncoderThreadCount(UsableCpuCount(), width, height);
}

}  // namespace orvan::internal
