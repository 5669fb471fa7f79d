#include "streaming/audio_device_module/steady_time_follower.h"

#include <algorithm>
#include <cstdlib>

namespace orvan::streaming {

int64_t SteadyTimeFollower::correction(int64_t predictedNs, int64_t measuredNs) {
  const int64_t error = measuredNs - predictedNs;
  movedBefore_ = 0;
  recent_[static_cast<size_t>(recentAt_)] = error;
  recentAt_ = (recentAt_ + 1) % kStepChunks;
  recentCount_ = std::min(recentCount_ + 1, kStepChunks);
  if (recentCount_ == kStepChunks) {
    const bool later = std::all_of(recent_.begin(), recent_.end(),
                                   [](int64_t e) { return e >= kStepNs; });
    const bool earlier = std::all_of(recent_.begin(), recent_.end(),
                                     [](int64_t e) { return e <= -kStepNs; });
    const auto [lowest, highest] = std::minmax_element(recent_.begin(), recent_.end());
    if ((later || earlier) && *highest - *lowest <= kStepSpreadNs) {
      std::array<int64_t, kStepChunks> sorted = recent_;
      std::nth_element(sorted.begin(), sorted.begin() + kStepChunks / 2, sorted.end());
      const int64_t move = sorted[kStepChunks / 2];
      reset();
      movedBefore_ = kStepChunks - 1;
      return move;
    }
  }
  average_ += (error - average_) / kAverageChunks;
  if (std::llabs(average_) <= kDriftNs) return 0;
  const int64_t move = average_;
  reset();
  return move;
}

void SteadyTimeFollower::reset() {
  average_ = 0;
  recentCount_ = 0;
  recentAt_ = 0;
  movedBefore_ = 0;
}

}  // namespace orvan::streaming
