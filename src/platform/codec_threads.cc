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

}  // namespace orvan::internal
