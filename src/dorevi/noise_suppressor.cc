#include "dorevi/noise_suppressor.h"

#include <algorithm>

namespace orvan::dorevi {

namespace {

// The cores work on 160 (or 80) samples; longer chunks of a wider band are
// cleaned in steps of that length.
int StepOf(int chunk) { return chunk % 160 == 0 ? 160 : chunk % 80 == 0 ? 80 : 0; }

}  // namespace

NoiseSuppressor::NoiseSuppressor(int chunk)
    : chunk_(chunk), step_(StepOf(chunk)), core_(StepOf(chunk) == 80 ? 8000 : 16000) {}

bool NoiseSuppressor::setMode(int mode) {
  if (mode < -1 || mode > 2) return false;
  if (mode == mode_) return true;
  const bool gate_family = [](int a, int b) { return a >= 1 && b >= 1; }(mode, mode_);
  if (!gate_family) {
    // The gate works on 160-sample chunks only; other bands stay classic.
    std::unique_ptr<SpectralNoiseGate> fresh;
    if (mode >= 0 && step_ == SpectralNoiseGate::kHop) {
      fresh = std::make_unique<SpectralNoiseGate>();
      if (!fresh->ok()) return false;
    }
    gate_ = std::move(fresh);
  }
  mode_ = mode;
  return true;
}

void NoiseSuppressor::setMeta(bool far_active, float protect_level, float speech_level) {
  core_.setMeta(far_active, protect_level, speech_level);
}

void NoiseSuppressor::process(const float* analysis1, const float* analysis2, const float* in, float* out) {
  const float* in_bands[1] = {in};
  float* out_bands[1] = {out};
  processBands(analysis1, analysis2, in_bands, out_bands, 1);
}

bool NoiseSuppressor::processBands(const float* analysis1, const float* analysis2, const float* const* in,
                                   float* const* out, int bands) {
  if (!in || !out || bands < 1 || bands > 3 || step_ == 0) return false;
  if (chunk_ != step_ && bands != 1) return false;
  for (int at = 0; at < chunk_; at += step_) {
    const float* a1 = analysis1 ? analysis1 + at : nullptr;
    const float* a2 = analysis2 ? analysis2 + at : nullptr;
    const float* in_step[3] = {in[0] + at, bands > 1 ? in[1] : nullptr, bands > 2 ? in[2] : nullptr};
    float* out_step[3] = {out[0] + at, bands > 1 ? out[1] : nullptr, bands > 2 ? out[2] : nullptr};
    core_.analyze(a1, a2);
    if (gate_) {
      gate_->process(a1, a2, in_step[0], out_step[0], in_step + 1, out_step + 1, bands);
    } else {
      core_.process(in_step, bands, out_step);
    }
  }
  return true;
}

}  // namespace orvan::dorevi
