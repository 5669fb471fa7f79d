#include "dorevi/ains_statistics.h"

#include <algorithm>

namespace orvan::dorevi {
namespace {

constexpr NoiseStatisticsParams kParams{1.1f, 1.8f, 0.0f, 1.4f, 0.99f, 0.9f, 0.25f, 8000, 32000};
// Five seconds of frames for the quietest band energy.
constexpr size_t kEnergyFrames = 313;
constexpr int kBandFrom = 12, kBandTo = 255;
constexpr float kEnergySmoothing = 0.12f;
constexpr float kActiveOverQuietest = 0.1585f;  // -8 dB
constexpr float kMinCoverage = 0.1f;

}  // namespace

NeuralNoiseStatistics::NeuralNoiseStatistics()
    : estimator_(std::make_unique<NoiseStatistics>(kBins, kHop, kParams)), energy_ring_(kEnergyFrames, 0.0f) {
  estimator_->setVadMode(true);
  estimator_->setPriorSmoothing(false);
}

void NeuralNoiseStatistics::process(const float* noisy, const float* reference, const float* mask, float* caps) {
  // How much of the frame's energy the mask keeps.
  float kept = 0, total = 0;
  for (int k = 1; k < kBins - 1; ++k) {
    const float power = noisy[k] * noisy[k];
    kept += power * mask[k] * mask[k];
    total += power;
  }
  coverage_ = kept / (total + 1e-16f);
  float band = 0;
  for (int k = kBandFrom; k <= kBandTo; ++k) band += noisy[k] * noisy[k];
  smoothed_energy_ = (1.0f - kEnergySmoothing) * smoothed_energy_ + kEnergySmoothing * band;
  energy_ring_[ring_at_] = smoothed_energy_;
  ring_at_ = (ring_at_ + 1) % energy_ring_.size();
  const float quietest = *std::min_element(energy_ring_.begin(), energy_ring_.end());
  active_ = !(band / (quietest + 1e-16f) < kActiveOverQuietest || coverage_ < kMinCoverage);
  estimator_->setVoiceProbability(active_ ? 1.0f : 0.0f);
  estimator_->setSpeechFloors(coverage_, mask);
  estimator_->process(noisy, reference, caps);
}

}  // namespace orvan::dorevi
