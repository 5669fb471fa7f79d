#include "dorevi/peak_tap_delay.h"

#include <algorithm>
#include <cmath>

namespace orvan::dorevi {
namespace {

constexpr int kWindowBlocks = 1000;
constexpr int kErleDbPerWeight = 6;
constexpr int kMaxWeight = 4;
constexpr int kNeighbourhood = 2;  // taps either side of the peak that count
constexpr int kVotesToAccept = 500;
constexpr int kHoldMs = 500;

}  // namespace

PeakTapDelayController::PeakTapDelayController(int taps)
    : usable_(taps >= kMinTaps && taps <= kMaxTaps),
      taps_(taps),
      histogram_(usable_ ? static_cast<size_t>(taps) : 0, 0),
      ring_(kWindowBlocks) {}

bool PeakTapDelayController::update(int peak_tap, float erle_db, int base_ms) {
  if (!usable_) return false;
  if (!started_) {
    started_ = true;
    base_ms_ = base_ms;
  }
  peak_tap = std::clamp(peak_tap, 0, taps_ - 1);
  const int weight =
      std::isfinite(erle_db) ? std::clamp(static_cast<int>(std::floor(erle_db / kErleDbPerWeight)), 0, kMaxWeight) : 0;
  // The vote of 1000 blocks ago leaves; this block's enters.
  Vote& slot = ring_[head_];
  if (slot.tap >= 0 && slot.weight > 0) histogram_[static_cast<size_t>(slot.tap)] -= slot.weight;
  slot = Vote{peak_tap, weight};
  histogram_[static_cast<size_t>(peak_tap)] += weight;
  head_ = (head_ + 1) % ring_.size();

  const int peak = static_cast<int>(std::max_element(histogram_.begin(), histogram_.end()) - histogram_.begin());
  // The window around the peak must lie inside the filter.
  const int centre = std::clamp(peak, kNeighbourhood, taps_ - 1 - kNeighbourhood);
  int votes = 0;
  for (int t = centre - kNeighbourhood; t <= centre + kNeighbourhood; ++t) votes += histogram_[static_cast<size_t>(t)];
  if (votes <= kVotesToAccept) return false;
  const int candidate = base_ms_ + kBlockMs * centre;
  if (found_ && candidate == delay_ms_) return false;
  found_ = true;
  delay_ms_ = candidate;
  hold_blocks_ = kHoldMs / kBlockMs;
  return true;
}

}  // namespace orvan::dorevi
