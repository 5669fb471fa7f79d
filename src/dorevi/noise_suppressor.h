// Noise suppression of the band the echo canceller works on, one 10 ms
// chunk at a time. Mode -1 (after creation) cleans with the classic core
// (classic_noise_core.h); modes 0, 1 and 2 with the spectral noise gate
// (spectral_noise_gate.h), which is built afresh when the mode enters
// that family. The classic core's analysis runs on every chunk whatever
// the mode, so it keeps learning across switches.
#pragma once

#include <memory>

#include "dorevi/band_split.h"
#include "dorevi/classic_noise_core.h"
#include "dorevi/spectral_noise_gate.h"

namespace orvan::dorevi {

class NoiseSuppressor {
 public:
  // chunk: samples per call at the band's rate (160 at 16 kHz, 80 at 8
  // kHz). A wider band (320 or 480 samples, or 240) is split first: its
  // lowest band of 160 (or 80) samples is cleaned and the part above it
  // takes the core's upper-band gain.
  explicit NoiseSuppressor(int chunk);
  bool ok() const { return step_ > 0 && core_.ok(); }
  // -1..2; false for other values.
  bool setMode(int mode);
  int mode() const { return mode_; }
  // Side values of the next chunk (they freeze the noise estimate during
  // echo and speech and choose the classic core's policy).
  void setMeta(bool far_active, float protect_level, float speech_level);
  // One chunk: analysis1 is the echo filter's output, analysis2 the
  // capture it saw (both the raw chunk without an echo canceller); `in` is
  // cleaned into `out` (may be the same buffer).
  void process(const float* analysis1, const float* analysis2, const float* in, float* out);
  // Both analysis signals the same.
  void process(const float* analysis, const float* in, float* out) { process(analysis, analysis, in, out); }
  // The same with bands 0..bands-1 (1..3) of a 160-sample chunk.
  bool processBands(const float* analysis1, const float* analysis2, const float* const* in, float* const* out,
                    int bands);
  // Only the analysis (a chunk cleaned elsewhere).
  void analyze(const float* analysis1, const float* analysis2) { core_.analyze(analysis1, analysis2); }
  // Samples between a chunk's input and its cleaned output.
  int latency() const;
  // The gain the bands above this one take from the last chunk.
  float upperGain() const { return gate_ ? gate_->upperGain() : core_.upperGain(); }
  const ClassicNoiseCore& core() const { return core_; }
  const SpectralNoiseGate* gate() const { return gate_.get(); }

 private:
  // Cleans one lowest-band step (the bands above as the core or gate do).
  void cleanStep(const float* a1, const float* a2, const float* const* in, float* const* out, int bands);

  int chunk_, step_, factor_;
  int mode_ = -1;
  // Wide bands: the split of the input and of both analysis signals.
  std::unique_ptr<BandSplitter> split_, split_a1_, split_a2_;
  std::vector<float> low_, low_out_, high_, low_a1_, low_a2_;
  int upper_delay_ = -1;
  ClassicNoiseCore core_;
  std::unique_ptr<SpectralNoiseGate> gate_;
};

}  // namespace orvan::dorevi
