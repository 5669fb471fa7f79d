#include "platform/qp_rate_controller.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace orvan::internal {
namespace {

// Before anything is measured: a key frame of busy content (text on a
// desktop) costs about 2.5 bits per pixel at QP 26, a delta frame a quarter
// of that. Guessing high costs the first frame some quality; guessing low
// overflows the bucket.
constexpr double kPriorKeyBitsPerPixel = 2.5;
constexpr int kPriorQp = 26;
constexpr double kPriorDeltaShare = 0.25;
// Where the bucket settles on steady content: low enough to leave room for a
// burst, above empty so frames that come in under their budget are not lost
// to the average (an empty bucket cannot bank bits).
constexpr double kSetPointShare = 0.3;
// Frames over which the bucket is steered back to its set point.
constexpr double kCatchUpFrames = 8;
// A key frame may take this share of the free space: its quality carries
// into every frame that follows, and the model's error must still fit.
constexpr double kKeyShare = 0.7;
// A delta frame is planned within this share of the free space even if the
// content turns into its busiest recent picture, or if its changed area costs
// what intra coding it would: a window that starts moving over a still
// desktop, or a full repaint, must not overflow the bucket. The rest of the
// space absorbs the model's error.
constexpr double kGuardShare = 0.75;
// A delta frame's target never goes below this share of the per-frame
// budget (unless the bucket has no room for it).
constexpr double kMinTargetShare = 0.25;
// Busy pictures are remembered for a few frames, decaying per frame.
constexpr double kPeakDecay = 0.9;
// QP moves at most this much per frame towards its target (it rises further
// when the bucket needs it): a QP that swings from frame to frame costs far
// more bits for the same quality than a steady one, since every coarse frame
// leaves detail for the next to re-code.
constexpr int kMaxQpStep = 2;
// Weight of the newest frame in the delta-frame complexity (averaged in the
// log domain, so one odd frame does not swing the next one's QP).
constexpr double kComplexityWeight = 0.5;
// Below this changed share a picture counts as mostly still.
constexpr double kMostlyStill = 0.5;

// How far the model's slope (cost halves every 6 QP) may be off, as extra
// doubling per QP away from where the complexity was measured: real coders
// range from about 5 to 7 QP per halving.
constexpr double kSlopeDoubt = 1.0 / 30;

double CostAt(double complexity, int qp) { return complexity * std::exp2(-qp / 6.0); }

// Smallest QP at which `complexity` costs at most `bits`.
int QpFor(double complexity, double bits) {
  if (bits <= 1) return QpRateController::kMaxQp;
  const double qp = std::ceil(6.0 * std::log2(complexity / bits));
  return static_cast<int>(std::clamp<double>(qp, QpRateController::kMinQp, QpRateController::kMaxQp));
}

struct Measure {
  double complexity;
  int qp;  // where it was measured
};

// Smallest QP at which the measured parts together surely cost at most
// `bits`, allowing for the slope's doubt.
int SafeQpFor(std::initializer_list<Measure> parts, double bits) {
  for (int qp = QpRateController::kMinQp; qp < QpRateController::kMaxQp; ++qp) {
    double cost = 0;
    for (const Measure& part : parts) {
      cost += CostAt(part.complexity, qp) * std::exp2(std::abs(qp - part.qp) * kSlopeDoubt);
    }
    if (cost <= bits) return qp;
  }
  return QpRateController::kMaxQp;
}

}  // namespace

QpRateController::QpRateController(int64_t pixels)
    : keyComplexity_(static_cast<double>(std::max<int64_t>(pixels, 1)) * kPriorKeyBitsPerPixel *
                     std::exp2(kPriorQp / 6.0)),
      deltaComplexity_(keyComplexity_ * kPriorDeltaShare),
      peakDeltaComplexity_(deltaComplexity_),
      keyQp_(kPriorQp),
      deltaQp_(kPriorQp) {}

void QpRateController::setTarget(int32_t bitsPerSecond, double framesPerSecond) {
  if (bitsPerSecond > 0 && bitsPerSecond != bitRate_) {
    // The bucket keeps how full it is, not how many bits it holds: after a
    // cut, bits sent at the old rate would otherwise hold every frame at the
    // coarsest QP until they drained. The next frame's QP jumps to the new
    // rate at once.
    fullness_ *= bitsPerSecond / bitRate_;
    bitRate_ = bitsPerSecond;
    rateChanged_ = true;
  }
  if (framesPerSecond > 0 && framesPerSecond != frameRate_) {
    frameRate_ = framesPerSecond;
    rateChanged_ = true;
  }
}

int QpRateController::nextQp(double elapsedSeconds, bool keyFrame, double changedShare) {
  fullness_ = std::max(0.0, fullness_ - bitRate_ * std::clamp(elapsedSeconds, 0.0, 1.0));
  const double space = bucketSize() - fullness_;
  int qp;
  if (keyFrame) {
    qp = QpFor(keyComplexity_, kKeyShare * space);
  } else {
    double target = budget() + (kSetPointShare * bucketSize() - fullness_) / kCatchUpFrames;
    target = std::max(target, kMinTargetShare * budget());
    qp = QpFor(deltaComplexity_, std::min(target, kGuardShare * space));
    if (lastDeltaQp_ >= 0 && !rateChanged_) {
      qp = std::clamp(qp, lastDeltaQp_ - kMaxQpStep, lastDeltaQp_ + kMaxQpStep);
    }
    rateChanged_ = false;
    // What recent frames cost covers the area that kept changing; area that
    // starts changing now may cost what intra coding it would.
    const double newlyChanged = std::clamp(changedShare - lastChangedShare_, 0.0, 1.0);
    qp = std::max(qp, SafeQpFor({{std::max(deltaComplexity_, peakDeltaComplexity_), deltaQp_},
                                 {keyComplexity_ * newlyChanged, keyQp_}},
                                kGuardShare * space));
  }
  plannedQp_ = qp;
  plannedKey_ = keyFrame;
  lastChangedShare_ = keyFrame ? 1.0 : changedShare;
  return qp;
}

bool QpRateController::dropDelta(double elapsedSeconds) {
  const double fullness = std::max(0.0, fullness_ - bitRate_ * std::clamp(elapsedSeconds, 0.0, 1.0));
  // The least the frame may cost: the slope's doubt taken in its favour.
  const double least = CostAt(deltaComplexity_, kMaxQp) * std::exp2(-(kMaxQp - deltaQp_) * kSlopeDoubt);
  if (fullness <= 0 || fullness + least <= bucketSize()) return false;
  fullness_ = fullness;
  return true;
}

void QpRateController::frameEncoded(int64_t bits) {
  fullness_ += static_cast<double>(std::max<int64_t>(bits, 0));
  const double complexity = static_cast<double>(std::max<int64_t>(bits, 1)) / CostAt(1.0, plannedQp_);
  if (plannedKey_) {
    keyComplexity_ = complexity;
    keyQp_ = plannedQp_;
    // Until a delta frame is measured, guess them from the key frame.
    if (lastDeltaQp_ < 0) {
      deltaComplexity_ = peakDeltaComplexity_ = complexity * kPriorDeltaShare;
      deltaQp_ = plannedQp_;
    }
    return;
  }
  // A mostly still picture coded finer than its references re-codes what
  // stood still (it is refined once): that cost says little about the next
  // frame, so it only counts when it shows the content got busier.
  const bool refined = lastDeltaQp_ >= 0 && plannedQp_ < lastDeltaQp_ && lastChangedShare_ < kMostlyStill;
  if (lastDeltaQp_ < 0) {
    deltaComplexity_ = complexity;
  } else if (!refined || complexity < deltaComplexity_) {
    deltaComplexity_ = std::exp2((1 - kComplexityWeight) * std::log2(deltaComplexity_) +
                                 kComplexityWeight * std::log2(complexity));
  }
  peakDeltaComplexity_ = std::max(complexity, peakDeltaComplexity_ * kPeakDecay);
  deltaQp_ = plannedQp_;
  // A delta frame that cost more than the key frame shows the picture got busier.
  if (complexity > keyComplexity_) {
    keyComplexity_ = complexity;
    keyQp_ = plannedQp_;
  }
  lastDeltaQp_ = plannedQp_;
}

}  // namespace orvan::internal
