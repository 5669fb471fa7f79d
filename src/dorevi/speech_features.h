// The speech/noise classifier shared by the classic noise suppressor and
// the noise statistics: three features (mean log likelihood ratio,
// spectral flatness, spectral difference against the pause spectrum) are
// turned into a prior speech probability by soft thresholds, and the
// thresholds and the features' weights are relearned at the end of every
// window from histograms of the features' values.
#pragma once

#include <array>
#include <vector>

namespace orvan::dorevi {

class SpeechFeatureModel {
 public:
  static constexpr int kHistogramBins = 1000;
  static constexpr float kLrtBin = 0.1f, kFlatnessBin = 0.05f, kDifferenceBin = 0.1f;

  // window: frames per learning window (its 0.3 is the weight a histogram
  // peak needs to count).
  explicit SpeechFeatureModel(int window);

  // Counts one frame; returns true when the window ended with this frame
  // (the thresholds were relearned and the histograms cleared), else the
  // three values entered their histograms.
  bool addFrame(float lrt, float flatness, float difference);
  // One step of the prior speech probability towards the features'
  // indicators (clamped to 0.01..1).
  float stepPrior(float prior, float lrt, float flatness, float difference) const;

  float lrtThreshold() const { return lrt_threshold_; }
  float flatnessThreshold() const { return flatness_threshold_; }
  float differenceThreshold() const { return difference_threshold_; }
  std::array<float, 3> weights() const { return {lrt_weight_, flatness_weight_, difference_weight_}; }
  int window() const { return window_; }

 private:
  void learn();

  int window_, peak_weight_, left_;
  float lrt_threshold_ = 0.5f, flatness_threshold_ = 0.5f, difference_threshold_ = 0.5f;
  float flatness_sign_ = 1.0f;
  float lrt_weight_ = 1, flatness_weight_ = 0, difference_weight_ = 0;
  std::array<std::vector<int>, 3> histograms_;
};

}  // namespace orvan::dorevi
