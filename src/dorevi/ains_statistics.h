// Caps for the neural noise suppressor's mask in its mode 2: a noise
// estimate over the 513-bin spectra that trusts the mask (its coverage of
// the frame's energy and each bin's value floor the speech probability)
// and a band-energy activity flag (the frame well above the quietest of
// the last five seconds) that freezes it, turned into per-bin gains the
// mask may not exceed.
#pragma once

#include <memory>
#include <vector>

#include "dorevi/noise_statistics.h"

namespace orvan::dorevi {

class NeuralNoiseStatistics {
 public:
  static constexpr int kBins = 513;
  static constexpr int kHop = 256;

  NeuralNoiseStatistics();
  // One frame of magnitudes (kBins each): the noisy signal, the echo
  // canceller's references and the network's mask; `caps` gets the limit
  // of each bin's mask.
  void process(const float* noisy, const float* reference, const float* mask, float* caps);
  bool active() const { return active_; }
  float coverage() const { return coverage_; }
  const std::vector<float>& noise() const { return estimator_->noise(); }

 private:
  std::unique_ptr<NoiseStatistics> estimator_;
  float smoothed_energy_ = 0;
  std::vector<float> energy_ring_;
  size_t ring_at_ = 0;
  float coverage_ = 0;
  bool active_ = false;
};

}  // namespace orvan::dorevi
