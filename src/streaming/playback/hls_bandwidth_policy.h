// Automatic HLS variant selection from the measured download throughput: one
// sample a second; a variant the link cannot carry is left after two samples
// (at once while playback is buffering) for the best variant that fits with a
// margin; the next better variant is taken after three samples with room for
// it. Pure rules: the caller measures and switches.
#pragma once

#include <cstdint>
#include <vector>

#include "orvan/pull_player.h"

namespace orvan::internal {

class HlsBandwidthPolicy {
 public:
  // A variant is kept while the estimate is at least this share of its bandwidth.
  static constexpr double kKeepShare = 1.0;
  // Stepping down picks the best variant whose bandwidth is at most this share of the estimate.
  static constexpr double kFitShare = 0.85;
  // Stepping up needs an estimate of this many times the next variant's bandwidth.
  static constexpr double kUpMargin = 1.3;
  static constexpr int kDownSamples = 2;
  static constexpr int kUpSamples = 3;
  // Weight of a higher sample in the estimate (a lower one replaces it).
  static constexpr double kSmoothing = 0.5;

  struct Sample {
    double throughputKbps = -1;  // below 0: nothing downloaded in this second
    bool buffering = false;      // the picture waits for data
  };

  // Forgets the estimate and the counts (a new connection, or a switch just made).
  void reset();
  // One sample; the quality id to switch to, or -1 to stay on `currentId`.
  int next(const std::vector<HlsQuality>& variants, int currentId, const Sample& sample);
  double estimateKbps() const { return estimateKbps_; }

 private:
  double estimateKbps_ = -1;
  int lowCount_ = 0;
  int highCount_ = 0;
};

}  // namespace orvan::internal
