#include "streaming/playback/hls_bandwidth_policy.h"

#include <algorithm>

namespace orvan::internal {

void HlsBandwidthPolicy::reset() {
  estimateKbps_ = -1;
  lowCount_ = 0;
  highCount_ = 0;
}

int HlsBandwidthPolicy::next(const std::vector<HlsQuality>& variants, int currentId, const Sample& sample) {
  // A lower sample counts at once (the link got worse now), a higher one in part.
  if (sample.throughputKbps >= 0) {
    estimateKbps_ = estimateKbps_ < 0 || sample.throughputKbps < estimateKbps_
                        ? sample.throughputKbps
                        : kSmoothing * sample.throughputKbps + (1 - kSmoothing) * estimateKbps_;
  }
  const auto current = std::find_if(variants.begin(), variants.end(),
                                    [&](const HlsQuality& q) { return q.qualityId == currentId; });
  if (current == variants.end() || estimateKbps_ < 0 || sample.throughputKbps < 0) return -1;
  const double currentKbps = current->bandwidthBps / 1000.0;

  if (estimateKbps_ < currentKbps * kKeepShare) {
    highCount_ = 0;
    if (++lowCount_ < kDownSamples && !sample.buffering) return -1;
    // The best variant that fits, else the lowest.
    const HlsQuality* best = nullptr;
    const HlsQuality* lowest = nullptr;
    for (const HlsQuality& q : variants) {
      if (lowest == nullptr || q.bandwidthBps < lowest->bandwidthBps) lowest = &q;
      if (q.bandwidthBps / 1000.0 <= estimateKbps_ * kFitShare && (best == nullptr || q.bandwidthBps > best->bandwidthBps))
        best = &q;
    }
    const HlsQuality* target = best != nullptr ? best : lowest;
    if (target->qualityId == currentId || target->bandwidthBps >= current->bandwidthBps) return -1;
    lowCount_ = 0;
    return target->qualityId;
  }
  lowCount_ = 0;
  // The next better variant.
  const HlsQuality* up = nullptr;
  for (const HlsQuality& q : variants) {
    if (q.bandwidthBps > current->bandwidthBps && (up == nullptr || q.bandwidthBps < up->bandwidthBps)) up = &q;
  }
  if (up == nullptr || sample.buffering || estimateKbps_ < up->bandwidthBps / 1000.0 * kUpMargin) {
    highCount_ = 0;
    return -1;
  }
  if (++highCount_ < kUpSamples) return -1;
  highCount_ = 0;
  return up->qualityId;
}

}  // namespace orvan::internal
