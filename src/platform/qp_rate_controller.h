// Bit-rate control for an encoder run at a constant QP per frame: picks each
// frame's QP so the stream averages the target bit rate and never exceeds it
// over any half second (a leaky bucket of bitRate/2 bits draining at
// bitRate). Frame cost is modelled as complexity * 2^(-QP/6), the complexity
// measured from the frames already coded. Pure arithmetic; not thread-safe.
#pragma once

#include <cstdint>

namespace orvan::internal {

class QpRateController {
 public:
  // Finer than this, text and still pictures gain little that shows for
  // what refining them costs.
  static constexpr int kMinQp = 17;
  static constexpr int kMaxQp = 51;

  // `pixels`: luma samples per picture (sets the guess before the first frame).
  explicit QpRateController(int64_t pixels);

  // Takes effect at the next frame: the bucket is resized keeping its fill
  // level, and the next QP moves to the new rate in one step.
  void setTarget(int32_t bitsPerSecond, double framesPerSecond);

  // QP for the next frame, `elapsedSeconds` after the previous one (drains
  // the bucket for that long; 0 for the first frame). `changedShare`: how
  // much of the picture changed (0..1); a delta frame is planned to fit even
  // if the area that changed beyond the previous frame's costs what intra
  // coding it would.
  int nextQp(double elapsedSeconds, bool keyFrame, double changedShare = 1.0);

  // Asked before a delta frame due `elapsedSeconds` after the previous one
  // (coded or dropped): true when it must be dropped, because even at the
  // coarsest QP a frame as costly as recent ones would overflow the bucket
  // (an encoder that can go no coarser keeps the rate by sending fewer
  // frames). A dropped frame drains the bucket for its interval; otherwise
  // nothing changes and nextQp follows. A frame always goes out while the
  // bucket is empty, so the picture still moves at rates below one frame
  // a second.
  bool dropDelta(double elapsedSeconds);

  // What the frame last planned by nextQp really cost.
  void frameEncoded(int64_t bits);

  double bucketBits() const { return fullness_; }
  double bucketSize() const { return bitRate_ / 2.0; }

 private:
  double budget() const { return bitRate_ / frameRate_; }

  double bitRate_ = 1000000;
  double frameRate_ = 30;
  double fullness_ = 0;  // bits sent and not yet drained; may exceed the size after a surprise
  // Complexities: bits a frame would cost at QP 0.
  double keyComplexity_;
  double deltaComplexity_;
  double peakDeltaComplexity_;
  // The QPs the key and delta complexities were measured at (the model is
  // trusted less the further a QP lies from them).
  int keyQp_;
  int deltaQp_;
  int lastDeltaQp_ = -1;  // -1: no delta frame yet
  double lastChangedShare_ = 1.0;
  bool rateChanged_ = false;  // since the last delta frame
  int plannedQp_ = kMaxQp;
  bool plannedKey_ = true;
};

}  // namespace orvan::internal
