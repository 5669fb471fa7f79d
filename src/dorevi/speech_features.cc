#include "dorevi/speech_features.h"

#include <algorithm>
#include <cmath>

namespace orvan::dorevi {
namespace {

constexpr float kLrtRange = 1.0f;          // the likelihood ratios averaged for its threshold
constexpr float kLrtFactor = 1.2f, kFlatnessFactor = 0.9f, kDifferenceFactor = 1.2f;
constexpr float kFluctuationLimit = 0.05f;
constexpr float kFlatnessPeakLimit = 0.6f;
constexpr float kFlatnessSpacing = 0.1f, kDifferenceSpacing = 0.2f;
constexpr float kSecondPeakShare = 0.5f;
constexpr float kPauseWidth = 8.0f, kSpeechWidth = 4.0f;
constexpr float kPriorStep = 0.1f;

// The two highest histogram peaks, merged when close and alike.
void TwoPeaks(const std::vector<int>& h, float bin, float merge_within, float* position, int* weight) {
  int first = 0, second = 0;
  float first_at = 0, second_at = 0;
  for (int i = 0; i < SpeechFeatureModel::kHistogramBins; ++i) {
    const int v = h[static_cast<size_t>(i)];
    const float centre = (static_cast<float>(i) + 0.5f) * bin;
    if (v > first) {
      second = first;
      second_at = first_at;
      first = v;
      first_at = centre;
    } else if (v > second) {
      second = v;
      second_at = centre;
    }
  }
  if (std::fabs(second_at - first_at) < merge_within && static_cast<float>(second) > kSecondPeakShare * first) {
    first += second;
    first_at = 0.5f * (first_at + second_at);
  }
  *position = first_at;
  *weight = first;
}

void AddToHistogram(std::vector<int>& h, float value, float bin) {
  if (value >= 0 && value < SpeechFeatureModel::kHistogramBins * bin) ++h[static_cast<size_t>(value / bin)];
}

float Indicator(float x, float width) { return 0.5f * (std::tanh(width * x) + 1.0f); }

}  // namespace

SpeechFeatureModel::SpeechFeatureModel(int window)
    : window_(window), peak_weight_(static_cast<int>(0.3f * static_cast<float>(window))), left_(window) {
  for (auto& h : histograms_) h.assign(kHistogramBins, 0);
}

bool SpeechFeatureModel::addFrame(float lrt, float flatness, float difference) {
  if (--left_ > 0) {
    AddToHistogram(histograms_[0], lrt, kLrtBin);
    AddToHistogram(histograms_[1], flatness, kFlatnessBin);
    AddToHistogram(histograms_[2], difference, kDifferenceBin);
    return false;
  }
  learn();
  left_ = window_;
  return true;
}

void SpeechFeatureModel::learn() {
  // Likelihood ratio: its mean over the low part and how much it moves.
  float low_sum = 0, all_sum = 0, squares = 0;
  int low_count = 0;
  const std::vector<int>& lrt = histograms_[0];
  for (int i = 0; i < kHistogramBins; ++i) {
    const float centre = (static_cast<float>(i) + 0.5f) * kLrtBin;
    const float h = static_cast<float>(lrt[static_cast<size_t>(i)]);
    if (centre <= kLrtRange) {
      low_sum += h * centre;
      low_count += lrt[static_cast<size_t>(i)];
    }
    all_sum += h * centre;
    squares += h * centre * centre;
  }
  const float average = low_count > 0 ? low_sum / static_cast<float>(low_count) : low_sum;
  const float w = static_cast<float>(window_);
  const float fluctuation = squares / w - average * (all_sum / w);
  lrt_threshold_ = fluctuation < kFluctuationLimit ? 1.0f : std::clamp(kLrtFactor * average, 0.2f, 1.0f);

  float flat_at = 0, diff_at = 0;
  int flat_weight = 0, diff_weight = 0;
  TwoPeaks(histograms_[1], kFlatnessBin, kFlatnessSpacing, &flat_at, &flat_weight);
  TwoPeaks(histograms_[2], kDifferenceBin, kDifferenceSpacing, &diff_at, &diff_weight);
  const bool use_flatness = flat_weight >= peak_weight_ && flat_at >= kFlatnessPeakLimit;
  if (use_flatness) flatness_threshold_ = std::clamp(kFlatnessFactor * flat_at, 0.1f, 0.95f);
  difference_threshold_ = std::clamp(kDifferenceFactor * diff_at, 0.16f, 1.0f);
  const bool use_difference = diff_weight >= peak_weight_ && fluctuation >= kFluctuationLimit;
  const float n = 1.0f + (use_flatness ? 1.0f : 0.0f) + (use_difference ? 1.0f : 0.0f);
  lrt_weight_ = 1.0f / n;
  flatness_weight_ = (use_flatness ? 1.0f : 0.0f) / n;
  difference_weight_ = (use_difference ? 1.0f : 0.0f) / n;
  for (auto& h : histograms_) std::fill(h.begin(), h.end(), 0);
}

float SpeechFeatureModel::stepPrior(float prior, float lrt, float flatness, float difference) const {
  // Steeper towards a pause than towards speech.
  const float i0 = Indicator(lrt - lrt_threshold_, lrt < lrt_threshold_ ? kPauseWidth : kSpeechWidth);
  const bool flat_pause = (flatness_sign_ > 0 && flatness > flatness_threshold_) ||
                          (flatness_sign_ < 0 && flatness < flatness_threshold_);
  const float i1 =
      Indicator(flatness_sign_ * (flatness_threshold_ - flatness), flat_pause ? kPauseWidth : kSpeechWidth);
  const float i2 = Indicator(difference - difference_threshold_,
                             difference < difference_threshold_ ? kPauseWidth : kSpeechWidth);
  prior += kPriorStep * (lrt_weight_ * i0 + flatness_weight_ * i1 + difference_weight_ * i2 - prior);
  return std::clamp(prior, 0.01f, 1.0f);
}

}  // namespace orvan::dorevi
