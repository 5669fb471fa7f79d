#include "streaming/audio_device_module/steady_time_follower.h"

#include <cstdlib>

namespace orvan::streaming {

int64_t SteadyTimeFollower::correction(int64_t predictedNs, int64_t measuredNs) {
  const int64_t error = measuredNs - predictedNs;
  if (std::llabs(error) > kJumpNs) {
    if (++jumps_ < kJumpAfter) return 0;
    reset();
    return error;
  }
  jumps_ = 0;
  average_ += (error - average_) / kAverageChunks;
  if (std::llabs(average_) <= kDriftNs) return 0;
  const int64_t move = average_;
  average_ = 0;
  return move;
}

void SteadyTimeFollower::reset() {
  average_ = 0;
  jumps_ = 0;
}

}  // namespace orvan::streaming
