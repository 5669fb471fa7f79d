#include "dorevi/delay_estimator.h"

#include <algorithm>
#include <climits>

namespace orvan::dorevi {
namespace {

constexpr int kSearchVotes = 100;    // votes that make a candidate
constexpr int kTrackingVotes = 1500;  // votes after which the finder tracks
constexpr int kConfirmHoldMs = 1000, kChangeHoldMs = 500;
constexpr int kHeadsetLeadMs = 64;
constexpr float kQuietThreshold = 0.0004f, kThreshold = 0.001f;

bool HeadsetScenario(int scenario) { return scenario == 0 || scenario == 2; }

aec_uplink_config DefaultsWithSearch(int max_delay_ms) {
  aec_uplink_config c{};
  aec_uplink_default_config(&c);
  c.delay_method = 0;
  c.delay_search_length = max_delay_ms;
  return c;
}

}  // namespace

DelayEstimator::DelayEstimator(int rate_hz, int max_delay_ms)
    : DelayEstimator(DefaultsWithSearch(max_delay_ms), rate_hz) {}

DelayEstimator::DelayEstimator(const aec_uplink_config& config, int rate_hz)
    : rate_(rate_hz > 0 ? rate_hz : 16000),
      method_(config.delay_method),
      scenario_(config.scenario),
      filter_mode_(config.filter_mode),
      peak_scale_(config.peak_scale) {
  // The window the linear filter covers and how far into it the echo sits.
  int m = config.filter_length / kBlockMs;
  if (m <= 0) m = 12;
  m = std::clamp(m, 12, filter_mode_ == 1 ? 256 : 32);
  window_ms_ = m;
  pre_delay_ms_ = m < 20 ? 12 : 4 * m / 6;
  const int lags = std::clamp(config.delay_search_length, 1, HistogramDelayFinder::kMaxLags);
  const float threshold = HeadsetScenario(scenario_) ? kQuietThreshold : kThreshold;
  if (method_ == 1) {
    headset_ = std::make_unique<HeadsetDelayFinder>();
  } else {
    for (int i = 0; i < HistogramDelayFinder::kBands; ++i) {
      finders_[static_cast<size_t>(i)] = std::make_unique<HistogramDelayFinder>(i, rate_, lags, threshold);
    }
  }
}

void DelayEstimator::setFilterGood(bool good) {
  if (finders_[0]) finders_[0]->setFilterGood(good);
}

std::optional<int> DelayEstimator::delay() const {
  if (!found_) return std::nullopt;
  return std::max(0, delay_ms_ + pre_delay_ms_) * rate_ / 1000;
}

void DelayEstimator::process(const float* far, const float* capture, int n) {
  if (!far || !capture || n < 1) return;
  if (headset_) {
    runHeadset(far, capture, n);
  } else {
    runHistogram(far, capture, n);
  }
}

bool DelayEstimator::acceptPeak(long long candidate, bool headset) {
  if (headset) {
    candidate = candidate / kBlockMs * peak_scale_;
    if (candidate > INT_MAX || candidate < INT_MIN) return false;
  }
  const int o = pre_delay_ms_;
  const long long u = candidate + (headset ? kHeadsetLeadMs : 0) - o;
  long long v = u - 60;
  if (v < 0 && filter_mode_ == 1) v = 0;
  const bool outside = v < delay_ms_ - o + 6 || v > delay_ms_ + window_ms_;
  if (!outside && found_) return false;
  if (outside) delay_ms_ = static_cast<int>(v);
  // The canceller follows changes(): the first acceptance counts as one.
  if (outside || !found_) ++changes_;
  found_ = true;
  return outside;
}

void DelayEstimator::runFinder(int index, const float* far, const float* capture, int n) {
  HistogramDelayFinder& f = *finders_[static_cast<size_t>(index)];
  f.process(far, capture, n);
  const int b = std::clamp(1000 * HeadsetDelayFinder::kBlock / rate_, 4, 32);
  if (f.searching()) {
    int count = 0;
    const int candidate = f.searchPeak(&count);
    if (count > kSearchVotes) {
      acceptPeak(candidate, false);
      if (!confirmed_) hold_ = kConfirmHoldMs / b;
      confirmed_ = true;
      if (count > kTrackingVotes) {
        f.stopSearching();
        established_ = true;
      }
    }
  } else {
    int candidate = 0;
    const int quality = finders_[0]->qualityCount();
    if (f.trackingCandidate(quality, &candidate) && acceptPeak(candidate, false)) hold_ = kChangeHoldMs / b;
  }
}

void DelayEstimator::runHistogram(const float* far, const float* capture, int n) {
  ++blocks_;
  if (found_) {
    runFinder(chosen_, far, capture, n);
    return;
  }
  for (int i = 0; i < HistogramDelayFinder::kBands && !found_; ++i) {
    runFinder(i, far, capture, n);
    if (found_) chosen_ = HeadsetScenario(scenario_) ? i : 0;
  }
}

void DelayEstimator::runHeadset(const float* far, const float* capture, int n) {
  for (int i = 0; i < n; ++i) {
    far_block_[static_cast<size_t>(block_fill_)] = far[i];
    capture_block_[static_cast<size_t>(block_fill_)] = capture[i];
    if (++block_fill_ < HeadsetDelayFinder::kBlock) continue;
    block_fill_ = 0;
    ++blocks_;
    headset_->process(far_block_.data(), capture_block_.data());
    int lag = 0;
    if (headset_->candidate(&lag)) {
      acceptPeak(static_cast<long long>(kBlockMs) * HeadsetDelayFinder::LagToBlocks(lag), true);
      if (delay_ms_ > 0) confirmed_ = true;
    }
  }
}

}  // namespace orvan::dorevi
