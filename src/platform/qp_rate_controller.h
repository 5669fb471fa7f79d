// Bit-rate control for an encoder run at a constant QP per frame: picks each
// frame's QP so the stream averages the target bit rate and never exceeds it
// over any half second (a leaky bucket of bitRate/2 bits draining at
// bitRate). Frame cost is modelled as complexity * 2^(-QP/6), the complexity
// measured from the frames already coded.
//
// The encoder it plans for skips an unchanged block without a search when
// its reference holds it at the frame's QP or finer, and re-codes it
// otherwise. So a mostly still picture is refined in few large steps: a
// delta frame either holds the QP the still area was last coded at (its
// blocks are skipped and only the changed area costs time) or refines it by
// at least kMinRefineStep at once, when the bucket has room for it. Each
// refinement costs about a picture's worth of block analysis whatever its
// size; stepping down a little every frame re-coded the still area at
// every step. Pure arithmetic; not thread-safe.
#pragma once

#include <cstdint>

namespace orvan::internal {

class QpRateController {
 public:
  // Finer than this, text and still pictures gain little that shows for
  // what refining them costs.
  static constexpr int kMinQp = 17;
  static constexpr int kMaxQp = 51;
  // Finer than this, a picture most of which changes every frame gains
  // little that shows (motion hides it) for bits and coding time that grow
  // with every step: at 720p and 1080p, 2.5 and 4 Mbit/s, moving test
  // content sat at kMinQp (45 and 41 dB of PSNR); here it keeps 42 and 40 dB
  // at 22 and 14 % fewer bits and 5-9 % less CPU time (the wall time of a
  // frame, set by its slowest slice, changed within the benchmark's spread).
  static constexpr int kMovingMinQp = 24;
  // The smallest refinement of a still area worth its re-coding (unless it
  // reaches kMinQp): half the refinements of 2 QP steps, and each cost as
  // much block analysis as a large one.
  static constexpr int kMinRefineStep = 4;
  // A changed share that was not measured (a picture passed again, perhaps
  // rewritten): planned as if all of it changed, but held to no floor but
  // kMinQp, since a still screen repeated to refine it is no moving picture.
  static constexpr double kUnknownShare = -1;

  // `pixels`: luma samples per picture (sets the guess before the first frame).
  explicit QpRateController(int64_t pixels);

  // Takes effect at the next frame: the bucket is resized keeping its fill
  // level, and the next QP moves to the new rate in one step.
  void setTarget(int32_t bitsPerSecond, double framesPerSecond);

  // QP for the next frame, `elapsedSeconds` after the previous one (drains
  // the bucket for that long; 0 for the first frame). `changedShare`: how
  // much of the picture changed (0..1); a delta frame is planned to fit even
  // if the area that changed beyond the previous frame's costs what intra
  // coding it would. A picture that is mostly still gets no QP finer than
  // stillQp() unless the frame refines the still area (see above); one that
  // mostly changes none finer than kMovingMinQp. kUnknownShare when not
  // measured.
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
  // The coarsest QP the picture's unchanged area was last coded at (its
  // blocks are skipped at this QP or coarser); kMaxQp before a key frame.
  int stillQp() const { return stillQp_; }

 private:
  double budget() const { return bitRate_ / frameRate_; }
  // Bits a delta frame at `qp` would re-code of a still area held at
  // stillQp_ (0 when `qp` is not finer), allowing for the model's doubt.
  double refinementCost(int qp) const;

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
  int stillQp_ = kMaxQp;
  // Refinements: bits a frame re-coding the whole still area from QP a to b
  // costs, over 2^(-b/6) - 2^(-a/6); guessed from the key frame until one
  // is measured.
  double refineComplexity_ = 0;
  bool refineMeasured_ = false;
  int plannedRefineFrom_ = -1;  // the still area's QP before a planned refinement; -1: none
};

}  // namespace orvan::internal
