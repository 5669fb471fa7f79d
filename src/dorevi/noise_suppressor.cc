#include "dorevi/noise_suppressor.h"

#include <algorithm>

namespace orvan::dorevi {

namespace {

// The cores take 160 samples (16 kHz) or 80 (8 kHz) per step.
int StepOf(int chunk) { return chunk % 160 == 0 ? 160 : chunk % 80 == 0 ? 80 : 0; }

}  // namespace

NoiseSuppressor::NoiseSuppressor(int chunk)
    : chunk_(chunk),
      step_(StepOf(chunk)),
      factor_(StepOf(chunk) > 0 ? chunk / StepOf(chunk) : 1),
      core_(StepOf(chunk) == 80 ? 8000 : 16000) {
  if (factor_ == 2 || factor_ == 3) {
    split_ = std::make_unique<BandSplitter>(factor_);
    split_a1_ = std::make_unique<BandSplitter>(factor_);
    split_a2_ = std::make_unique<BandSplitter>(factor_);
    for (auto* v : {&low_, &low_out_, &low_a1_, &low_a2_}) v->assign(static_cast<size_t>(step_), 0.0f);
    high_.assign(static_cast<size_t>(chunk_), 0.0f);
  } else if (factor_ != 1) {
    step_ = 0;  // not a band this suppressor can split
  }
}

int NoiseSuppressor::latency() const {
  const int band = gate_ ? SpectralNoiseGate::kHop : core_.latency();
  return split_ ? band * factor_ + split_->delay() : band;
}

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

void NoiseSuppressor::cleanStep(const float* a1, const float* a2, const float* const* in, float* const* out,
                                int bands) {
  core_.analyze(a1, a2);
  if (gate_) {
    gate_->process(a1, a2, in[0], out[0], in + 1, out + 1, bands);
  } else {
    core_.process(in, bands, out);
  }
}

bool NoiseSuppressor::processBands(const float* analysis1, const float* analysis2, const float* const* in,
                                   float* const* out, int bands) {
  if (!in || !out || bands < 1 || bands > 3 || step_ == 0) return false;
  if (chunk_ != step_ && bands != 1) return false;
  if (!split_) {
    cleanStep(analysis1, analysis2, in, out, bands);
    return true;
  }
  // A wide band: clean its lowest band, the rest follows with one gain.
  split_->analyze(in[0], chunk_, low_.data(), high_.data());
  const float* a1 = nullptr;
  const float* a2 = nullptr;
  if (analysis1) {
    split_a1_->analyzeLow(analysis1, chunk_, low_a1_.data());
    a1 = low_a1_.data();
  }
  if (analysis2) {
    split_a2_->analyzeLow(analysis2, chunk_, low_a2_.data());
    a2 = low_a2_.data();
  }
  const float* low_in[1] = {low_.data()};
  float* low_out[1] = {low_out_.data()};
  cleanStep(a1, a2, low_in, low_out, 1);
  // The part above waits as long as the lowest band's cleaning takes.
  const int upper_delay = (gate_ ? SpectralNoiseGate::kHop : core_.latency()) * factor_;
  if (upper_delay != upper_delay_) {
    upper_delay_ = upper_delay;
    split_->setUpperDelay(upper_delay);
  }
  split_->synthesize(low_out_.data(), high_.data(), upperGain(), chunk_, out[0]);
  return true;
}
}  // namespace orvan::dorevi
