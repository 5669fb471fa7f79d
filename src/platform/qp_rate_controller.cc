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
// Until a refinement is measured, re-coding the whole still area from QP a
// to b is guessed to cost this share of the key frame's complexity times
// 2^(-b/6) - 2^(-a/6) (measured refinements of a desktop cost 0.3 to 1.1
// times the whole; a guess of the whole held the first refinement of a
// 1080p desktop back by half a second, which cost 2 dB of PSNR over it).
// The first refinement is kept small (below), so a guess too low costs
// little.
constexpr double kPriorRefineShare = 0.5;
// The largest single refinement: bounds what a wrong estimate of it costs.
constexpr int kMaxRefineStep = 12;
// A refinement is planned within this share of the free space: its estimate
// already allows for the slope's doubt and follows the costliest recent
// refinement, and the sooner the still area is fine, the more frames show it.
constexpr double kRefineShare = 0.95;
// Weight of the newest refinement in its complexity; a costlier one than
// expected counts at once.
constexpr double kRefineWeight = 0.5;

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

// What `part` surely costs at `qp`, allowing for the slope's doubt.
double SafeCostAt(const Measure& part, int qp) {
  return CostAt(part.complexity, qp) * std::exp2(std::abs(qp - part.qp) * kSlopeDoubt);
}

// Smallest QP at which the measured parts together surely cost at most
// `bits`.
int SafeQpFor(std::initializer_list<Measure> parts, double bits) {
  for (int qp = QpRateController::kMinQp; qp < QpRateController::kMaxQp; ++qp) {
    double cost = 0;
    for (const Measure& part : parts) cost += SafeCostAt(part, qp);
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
  const bool shareKnown = changedShare >= 0;
  if (!shareKnown) changedShare = 1.0;
  fullness_ = std::max(0.0, fullness_ - bitRate_ * std::clamp(elapsedSeconds, 0.0, 1.0));
  const double space = bucketSize() - fullness_;
  plannedRefineFrom_ = -1;
  int qp;
  if (keyFrame) {
    qp = QpFor(keyComplexity_, kKeyShare * space);
  } else {
    const bool mostlyStill = changedShare < kMostlyStill;
    const double room = kGuardShare * space;
    double target = budget() + (kSetPointShare * bucketSize() - fullness_) / kCatchUpFrames;
    target = std::max(target, kMinTargetShare * budget());
    qp = std::max(QpFor(deltaComplexity_, std::min(target, room)), mostlyStill || !shareKnown ? kMinQp : kMovingMinQp);
    if (lastDeltaQp_ >= 0 && !rateChanged_) {
      // A mostly still picture goes finer only as a refinement (below).
      qp = std::min(qp, lastDeltaQp_ + kMaxQpStep);
      if (!mostlyStill) qp = std::max(qp, lastDeltaQp_ - kMaxQpStep);
    }
    rateChanged_ = false;
    // What recent frames cost covers the area that kept changing; area that
    // starts changing now may cost what intra coding it would.
    const double newlyChanged = std::clamp(changedShare - lastChangedShare_, 0.0, 1.0);
    const Measure recent{std::max(deltaComplexity_, peakDeltaComplexity_), deltaQp_};
    const Measure arriving{keyComplexity_ * newlyChanged, keyQp_};
    if (mostlyStill && qp < stillQp_) {
      int refined = stillQp_;
      // Until a refinement is measured, one of kMinRefineStep: a poor guess
      // of its cost then costs little.
      const int largest = refineMeasured_ ? kMaxRefineStep : kMinRefineStep;
      for (int q = std::max(qp, stillQp_ - largest); q < stillQp_; ++q) {
        if (stillQp_ - q < kMinRefineStep && q > kMinQp) break;
        if (SafeCostAt(recent, q) + SafeCostAt(arriving, q) + refinementCost(q) <= kRefineShare * space) {
          refined = q;
          break;
        }
      }
      qp = refined;
      if (refined < stillQp_) plannedRefineFrom_ = stillQp_;
    }
    qp = std::max(qp, SafeQpFor({recent, arriving}, room));
    if (qp >= stillQp_) plannedRefineFrom_ = -1;
  }
  plannedQp_ = qp;
  plannedKey_ = keyFrame;
  lastChangedShare_ = keyFrame ? 1.0 : changedShare;
  return qp;
}

double QpRateController::refinementCost(int qp) const {
  if (qp >= stillQp_) return 0;
  return refineComplexity_ * (std::exp2(-qp / 6.0) - std::exp2(-stillQp_ / 6.0)) *
         std::exp2((stillQp_ - qp) * kSlopeDoubt);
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
    stillQp_ = plannedQp_;
    if (!refineMeasured_) refineComplexity_ = complexity * kPriorRefineShare;
    // Until a delta frame is measured, guess them from the key frame.
    if (lastDeltaQp_ < 0) {
      deltaComplexity_ = peakDeltaComplexity_ = complexity * kPriorDeltaShare;
      deltaQp_ = plannedQp_;
    }
    return;
  }
  const bool refinement = plannedRefineFrom_ >= 0;
  if (refinement) {
    // What the changed area would have cost is taken off (a quarter of the
    // frame is left to the refinement at least, so a poor guess of the
    // changed area cannot make refinements look free).
    const double refineBits = std::max(static_cast<double>(bits) - CostAt(deltaComplexity_, plannedQp_),
                                       0.25 * static_cast<double>(bits));
    const double measured =
        refineBits / (std::exp2(-plannedQp_ / 6.0) - std::exp2(-plannedRefineFrom_ / 6.0));
    const double averaged = refineMeasured_ ? std::exp2((1 - kRefineWeight) * std::log2(refineComplexity_) +
                                                        kRefineWeight * std::log2(measured))
                                            : measured;
    refineComplexity_ = std::max(measured, averaged);
    refineMeasured_ = true;
  }
  // The still area keeps the finest QP it was coded at; a picture that
  // mostly changed is mostly at this frame's QP, coarser or not.
  stillQp_ = lastChangedShare_ < kMostlyStill ? std::min(stillQp_, plannedQp_) : plannedQp_;
  // A refinement re-codes what stood still: that cost says little about the
  // next frame, so it only counts when it shows the content got busier.
  if (lastDeltaQp_ < 0) {
    deltaComplexity_ = complexity;
  } else if (!refinement || complexity < deltaComplexity_) {
    deltaComplexity_ = std::exp2((1 - kComplexityWeight) * std::log2(deltaComplexity_) +
                                 kComplexityWeight * std::log2(complexity));
  }
  if (!refinement) peakDeltaComplexity_ = std::max(complexity, peakDeltaComplexity_ * kPeakDecay);
  deltaQp_ = plannedQp_;
  // A delta frame that cost more than the key frame shows the picture got busier.
  if (!refinement && complexity > keyComplexity_) {
    keyComplexity_ = complexity;
    keyQp_ = plannedQp_;
  }
  lastDeltaQp_ = plannedQp_;
}

}  // namespace orvan::internal
