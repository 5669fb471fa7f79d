#include "dorevi/histogram_delay_finder.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvan::dorevi {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr float kBandEdges[HistogramDelayFinder::kBands][2] = {{700, 1100}, {2040, 2860}, {2940, 4660}};
constexpr float kEnvelope = 0.995f;
constexpr float kScoreVote = 0.35f;
constexpr float kActiveLevel = 0.0005f;
constexpr int kHoldSteps = 200;
constexpr float kFullScale = 32768.0f;

// Linear-phase band-pass: windowed (Blackman) difference of two sincs,
// scaled to unit gain at the band centre.
std::array<float, HistogramDelayFinder::kTaps> BandPass(float lo_hz, float hi_hz, int rate_hz) {
  constexpr int n = HistogramDelayFinder::kTaps;
  std::array<double, n> h{};
  const double lo = lo_hz / rate_hz, hi = hi_hz / rate_hz, centre = (n - 1) / 2.0;
  for (int i = 0; i < n; ++i) {
    const double t = i - centre;
    const double ideal = (std::sin(2 * kPi * hi * t) - std::sin(2 * kPi * lo * t)) / (kPi * t);
    const double w = 0.42 - 0.5 * std::cos(2 * kPi * i / (n - 1)) + 0.08 * std::cos(4 * kPi * i / (n - 1));
    h[static_cast<size_t>(i)] = ideal * w;
  }
  const double f0 = 0.5 * (lo + hi);
  double re = 0, im = 0;
  for (int i = 0; i < n; ++i) {
    re += h[static_cast<size_t>(i)] * std::cos(2 * kPi * f0 * i);
    im += h[static_cast<size_t>(i)] * std::sin(2 * kPi * f0 * i);
  }
  const double gain = std::hypot(re, im);
  std::array<float, n> out{};
  for (int i = 0; i < n; ++i) out[static_cast<size_t>(i)] = static_cast<float>(h[static_cast<size_t>(i)] / gain);
  return out;
}

void Saturating(int& v) {
  if (v < std::numeric_limits<int>::max()) ++v;
}

}  // namespace

HistogramDelayFinder::HistogramDelayFinder(int band, int rate_hz, int lags, float threshold)
    : step_samples_(std::max(1, rate_hz / 1000)),
      lags_(std::clamp(lags, 1, kMaxLags)),
      threshold_(threshold),
      taps_(BandPass(kBandEdges[std::clamp(band, 0, kBands - 1)][0], kBandEdges[std::clamp(band, 0, kBands - 1)][1],
                     rate_hz)),
      far_out_(kMaxLags, 0.0f),
      norm_(kMaxLags, 0.0f),
      correlation_(kMaxLags, 0.0f),
      search_hist_(kMaxLags, 0),
      track_hist_(kMaxLags, 0),
      first_finder_(band == 0) {
  track_ring_.fill(-1);
}

void HistogramDelayFinder::process(const float* far, const float* capture, int n) {
  call_active_ = false;
  for (int i = 0; i < n; ++i) {
    far_ring_[static_cast<size_t>(ring_at_)] = far[i] / kFullScale;
    capture_ring_[static_cast<size_t>(ring_at_)] = capture[i] / kFullScale;
    ring_at_ = (ring_at_ + 1) % kTaps;
    if (++phase_ >= step_samples_) {
      phase_ = 0;
      step();
    }
  }
}

void HistogramDelayFinder::step() {
  // a. Both sides through the band-pass (the ring's oldest sample first).
  float yf = 0, yc = 0;
  for (int t = 0; t < kTaps; ++t) {
    const size_t at = static_cast<size_t>((ring_at_ + t) % kTaps);
    yf += taps_[static_cast<size_t>(t)] * far_ring_[at];
    yc += taps_[static_cast<size_t>(t)] * capture_ring_[at];
  }
  // b. Envelopes; the capture side is taken 60 steps late.
  far_env_ = kEnvelope * far_env_ + (1 - kEnvelope) * std::fabs(yf);
  out_at_ = (out_at_ + kMaxLags - 1) % kMaxLags;
  far_out_[static_cast<size_t>(out_at_)] = yf;
  norm_[static_cast<size_t>(out_at_)] = 1.0f / (far_env_ + 0.001f);
  valid_ = std::min(valid_ + 1, kMaxLags);
  const float q = capture_line_[static_cast<size_t>(line_at_)];
  capture_line_[static_cast<size_t>(line_at_)] = yc;
  line_at_ = (line_at_ + 1) % kCaptureLagSteps;
  capture_env_ = kEnvelope * capture_env_ + (1 - kEnvelope) * std::fabs(q);
  // c. Correlation at every lag (k steps ago), normalised by the far envelope.
  int best = 0;
  float best_v = -1;
  for (int k = 0; k < lags_; ++k) {
    const size_t at = static_cast<size_t>((out_at_ + k) % kMaxLags);
    const float f = k < valid_ ? far_out_[at] : 0.0f;
    float& r = correlation_[static_cast<size_t>(k)];
    r = kEnvelope * r + (1 - kEnvelope) * q * f;
    const float v = std::fabs(r * (k < valid_ ? norm_[at] : 0.0f));
    if (v > best_v) {
      best_v = v;
      best = k;
    }
  }
  const float score = best_v / (threshold_ + capture_env_);
  // d. Activity over the last 1000 steps.
  const bool active = std::fabs(yf) > kActiveLevel;
  activity_sum_ += (active ? 1 : 0) - activity_ring_[static_cast<size_t>(track_at_)];
  activity_ring_[static_cast<size_t>(track_at_)] = active ? 1 : 0;
  call_active_ = call_active_ || active;
  // e. Searching votes, while the far end is (or was lately) active.
  if (call_active_) hold_ = kHoldSteps;
  --hold_;
  if ((hold_ > 1 || call_active_) && score > kScoreVote) Saturating(search_hist_[static_cast<size_t>(best)]);
  // f. Tracking votes of the last 1000 steps.
  const int16_t old = track_ring_[static_cast<size_t>(track_at_)];
  if (old >= 0 && track_hist_[static_cast<size_t>(old)] > 0) --track_hist_[static_cast<size_t>(old)];
  if (score > kScoreVote) {
    ++track_hist_[static_cast<size_t>(best)];
    track_ring_[static_cast<size_t>(track_at_)] = static_cast<int16_t>(best);
  } else {
    track_ring_[static_cast<size_t>(track_at_)] = -1;
  }
  // g. How often the filter was good lately (finder 0 only).
  if (first_finder_) {
    quality_sum_ += (filter_good_ ? 1 : 0) - quality_ring_[static_cast<size_t>(track_at_)];
    quality_ring_[static_cast<size_t>(track_at_)] = filter_good_ ? 1 : 0;
  }
  track_at_ = (track_at_ + 1) % kTrackSteps;
}

int HistogramDelayFinder::searchPeak(int* count) const {
  const auto it = std::max_element(search_hist_.begin(), search_hist_.begin() + lags_);
  *count = *it;
  return static_cast<int>(it - search_hist_.begin());
}

bool HistogramDelayFinder::trackingCandidate(int quality_count, int* lag) const {
  long h = 0;
  for (int k = 0; k < lags_; ++k) h += track_hist_[static_cast<size_t>(k)];
  if (activity_sum_ <= 500 || h <= 850) return false;
  int c = static_cast<int>(std::max_element(track_hist_.begin(), track_hist_.begin() + lags_) - track_hist_.begin());
  c = std::clamp(c, 2, std::max(2, lags_ - 3));
  long g = 0;
  for (int k = c - 2; k <= c + 2 && k < lags_; ++k) g += track_hist_[static_cast<size_t>(k)];
  if (static_cast<double>(g) / static_cast<double>(h + 1) <= 0.93 || quality_count >= 200) return false;
  *lag = c;
  return true;
}

}  // namespace orvan::dorevi
