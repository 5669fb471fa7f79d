#include "engine/stats/network_quality_grader.h"

#include <algorithm>

namespace orvan {
namespace {

// Ticks a loss ratio or a median needs before it means anything.
constexpr size_t kMinFilledSlots = 3;
constexpr size_t kMinStallSlots = 3;

// Score weights: rtt * 300 / 500, loss% * 500 / 30, jitter * 200 / 200.
constexpr double kRttWeight = 300.0 / 500.0;
constexpr double kLossWeight = 500.0 / 30.0;
constexpr double kJitterWeight = 200.0 / 200.0;
// Uplink loss below 9 % with an RTT below 100 ms counts as none.
constexpr double kLowLossAllowancePercent = 9;
constexpr double kLowLossAllowanceRttMs = 100;
// The send rate keeps up with the target when it reaches half of it.
constexpr double kPeakAcceptance = 0.5;

// Upper bounds (inclusive) of grades 1..4; anything above is 5.
constexpr double kGradeScores[] = {120, 300, 550, 800};
// A better grade is granted only 20 % inside its band.
constexpr double kRecoveryScores[] = {96, 240, 440, 640};
// Percent below the peak target bitrate.
constexpr double kBitrateDropFloors[] = {25, 55, 80, 92};
// Stalled ticks among the last twenty (exclusive upper bounds).
constexpr int kStallFloors[] = {2, 4, 7, 13};

int32_t GradeAtMost(double value, const double (&bounds)[4]) {
  for (int32_t i = 0; i < 4; ++i) {
    if (value <= bounds[i]) return i + 1;
  }
  return 5;
}

int32_t StallFloor(int stalled) {
  for (int32_t i = 0; i < 4; ++i) {
    if (stalled < kStallFloors[i]) return i + 1;
  }
  return 5;
}

// A grade worsens at once but improves only as far as the recovery bands allow.
int32_t WithHysteresis(double score, int32_t stored) {
  const int32_t raw = GradeAtMost(score, kGradeScores);
  if (raw < stored) return std::min(GradeAtMost(score, kRecoveryScores), stored);
  return raw;
}

}  // namespace

// ---- rings ----

double NetworkQualityGrader::LossWindow::ratio() const {
  if (count_ < kMinFilledSlots) return -1;
  int64_t lost = 0;
  int64_t total = 0;
  for (size_t i = 0; i < count_; ++i) {
    lost += slots_[i].first;
    total += slots_[i].second;
  }
  if (total < 1) return -1;
  return static_cast<double>(lost) / static_cast<double>(total) * 100.0;
}

double NetworkQualityGrader::MedianWindow::median() const {
  if (count_ < kMinFilledSlots) return -1;
  std::array<double, kCapacity> sorted = slots_;
  const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(count_ / 2);
  std::nth_element(sorted.begin(), middle, sorted.begin() + static_cast<std::ptrdiff_t>(count_));
  return *middle;
}

int NetworkQualityGrader::StallWindow::ticks() const {
  return static_cast<int>(std::count(slots_.begin(), slots_.begin() + count_, true));
}

// ---- grader ----

void NetworkQualityGrader::reset() { *this = NetworkQualityGrader(); }

void NetworkQualityGrader::push(const QualitySample& sample) {
  if (sample.uplinkLost >= 0 && sample.uplinkSent >= 1) {
    uplinkLoss_.push(sample.uplinkLost, sample.uplinkSent);
  }
  if (sample.downlinkLost >= 0 && sample.downlinkExpected >= 1) {
    residualLoss_.push(std::max<int64_t>(sample.downlinkLost - sample.downlinkRetransmitted, 0),
                       sample.downlinkExpected);
  }
  if (sample.rttMs >= 0) rttWindow_.push(sample.rttMs);
  if (sample.jitterMs >= 0) jitterWindow_.push(sample.jitterMs);
  stallWindow_.push(sample.stalled);

  const double target = sample.targetBitrateBps;
  const double send = sample.sendBitrateBps;
  if (target > peakTargetBps_ && send >= 0 && send >= kPeakAcceptance * target) {
    peakTargetBps_ = target;
  }

  // An unknown median counts as 0.
  const double rtt = std::max(rttWindow_.median(), 0.0);
  const double jitterMedian = jitterWindow_.median();
  const double jitter = jitterMedian >= 0 ? jitterMedian : 0;

  int32_t up = 0;
  const double upLoss = uplinkLoss_.ratio();
  if (upLoss >= 0) {
    const bool allowed = upLoss < kLowLossAllowancePercent && rtt < kLowLossAllowanceRttMs;
    const double lossTerm = allowed ? 0 : upLoss;
    up = WithHysteresis(rtt * kRttWeight + lossTerm * kLossWeight, uplinkGrade_);
  }
  if (send >= kPeakAcceptance * target && peakTargetBps_ >= 1 && target >= 1 && send >= 1) {
    int32_t floor = 1;
    if (target < peakTargetBps_) {
      const double drop = 100.0 - target * 100.0 / peakTargetBps_;
      floor = GradeAtMost(drop, kBitrateDropFloors);
    }
    if (up != 0) up = std::max(up, floor);
  }

  int32_t down = 0;
  const double downLoss = residualLoss_.ratio();
  if (downLoss >= 0) {
    const double score = downLoss * kLossWeight + rtt * kRttWeight + jitter * kJitterWeight;
    down = WithHysteresis(score, downlinkGrade_);
  }
  if (stallWindow_.filled() >= kMinStallSlots && down != 0) {
    down = std::max(down, StallFloor(stallWindow_.ticks()));
  }

  uplinkGrade_ = sample.uplinkValid ? up : 0;
  downlinkGrade_ = sample.downlinkValid ? down : 0;
}

}  // namespace orvan
