#include "dorevi/headset_delay_finder.h"

#include <algorithm>
#include <cmath>

namespace orvan::dorevi {
namespace {

// b0, b1, b2, a1, a2 at 16 kHz.
constexpr float kBiquads[4][5] = {
    {0.26250696f, 0.04658891f, 0.26250693f, -1.5183245f, 0.63316697f},
    {0.26250696f, -0.32694629f, 0.26250696f, -1.4978422f, 0.85358030f},
    {0.26250696f, -0.37332529f, 0.26250696f, -1.4979107f, 0.96956980f},
    {0.75707638f, -1.51415277f, 0.75707638f, -1.4542435f, 0.57406187f},
};
constexpr float kMinExcitation = 11520000.0f;  // sum of x^2 over the filter
constexpr float kMaxCapture = 32000.0f;
constexpr float kStep = 0.7f;
constexpr int kLevelPeriod = 250;
constexpr int kExcessBlocks = 33;
constexpr int kReadLead = 16;
constexpr int kBlockReadLead = 162;
constexpr int kStrongVotes = 20, kFirstVotes = 5;
constexpr int kRepeatLimit = 125;

int Wrap(int v, int n) { return ((v % n) + n) % n; }

}  // namespace

void Decimator4::process(const float* in, int n, float* out) {
  int o = 0;
  for (int i = 0; i < n; ++i) {
    float x = in[i];
    for (int b = 0; b < 4; ++b) {
      auto& s = state_[static_cast<size_t>(b)];
      const float* c = kBiquads[b];
      const float y = c[0] * x + c[1] * s[0] + c[2] * s[1] - c[3] * s[2] - c[4] * s[3];
      s[1] = s[0];
      s[0] = x;
      s[3] = s[2];
      s[2] = y;
      x = y;
    }
    if (i % 4 == 0) out[o++] = x;
  }
}

HeadsetDelayFinder::HeadsetDelayFinder()
    : ring_(kRing, 0.0f), filters_(kFilters, std::vector<float>(kTaps, 0.0f)), histogram_(kLagBins, 0) {
  lags_.fill(-1);
  resetReads();
}

void HeadsetDelayFinder::resetReads() {
  read_ = Wrap(write_ + kReadLead, kRing);
  block_read_ = Wrap(block_write_ + kBlockReadLead, kBlocks);
  min_level_ = kRing / kSubBlock;
  calls_ = 0;
}

void HeadsetDelayFinder::process(const float* far, const float* capture) {
  float x[kSubBlock], y[kSubBlock];
  far_decimator_.process(far, kBlock, x);
  capture_decimator_.process(capture, kBlock, y);
  // Render ring, written backwards: the newest sample has the lowest index.
  write_ = Wrap(write_ - kSubBlock, kRing);
  block_write_ = Wrap(block_write_ + 1, kBlocks);
  if (write_ == read_ || block_write_ == block_read_) resetReads();
  for (int i = 0; i < kSubBlock; ++i) ring_[static_cast<size_t>(Wrap(write_ + kSubBlock - 1 - i, kRing))] = x[i];
  min_level_ = std::min(min_level_, Wrap(read_ - write_, kRing) / kSubBlock);
  if (++calls_ >= kLevelPeriod && min_level_ >= kExcessBlocks) {
    resetReads();  // drop excess buffering
  } else {
    if (calls_ >= kLevelPeriod) {
      calls_ = 0;
      min_level_ = kRing / kSubBlock;
    }
    read_ = Wrap(read_ - kSubBlock, kRing);
    block_read_ = Wrap(block_read_ + 1, kBlocks);
  }
  matchFilters(y);
}

void HeadsetDelayFinder::matchFilters(const float* y) {
  float y2 = 0;
  for (int j = 0; j < kSubBlock; ++j) y2 += y[j] * y[j];
  int best_lag = -1;
  float best_accuracy = 0;
  for (int f = 0; f < kFilters; ++f) {
    auto& h = filters_[static_cast<size_t>(f)];
    // The samples the 16 capture samples see, oldest render sample last;
    // each capture sample sees one render sample newer than the one before.
    const int base = Wrap(read_ + kShift * f, kRing);
    for (int m = 0; m < kTaps + kSubBlock - 1; ++m) window_[static_cast<size_t>(m)] = ring_[static_cast<size_t>((base + m) % kRing)];
    float error_sum = 0;
    bool updated = false;
    for (int j = 0; j < kSubBlock; ++j) {
      const float* x = window_.data() + (kSubBlock - 1 - j);
      float s = 0, x2 = 0;
      for (int k = 0; k < kTaps; ++k) {
        s += h[static_cast<size_t>(k)] * x[k];
        x2 += x[k] * x[k];
      }
      const float e = y[j] - s;
      if (x2 > kMinExcitation && std::fabs(y[j]) < kMaxCapture) {
        const float g = kStep * e / x2;
        for (int k = 0; k < kTaps; ++k) h[static_cast<size_t>(k)] += g * x[k];
        updated = true;
      }
      error_sum += e * e;
    }
    int peak = 0;
    for (int k = 1; k < kTaps; ++k) {
      if (std::fabs(h[static_cast<size_t>(k)]) > std::fabs(h[static_cast<size_t>(peak)])) peak = k;
    }
    const float accuracy = y2 - error_sum;
    const bool reliable = error_sum < 0.2f * y2 && peak >= 3 && peak <= kTaps - 11;
    if (reliable && updated && accuracy > best_accuracy) {
      best_accuracy = accuracy;
      best_lag = peak + kShift * f;
    }
  }
  aggregate(best_lag >= 0, best_lag);
}

void HeadsetDelayFinder::aggregate(bool have_lag, int lag) {
  if (!have_lag) {
    has_candidate_ = false;
    run_ = 0;
    return;
  }
  const int old = lags_[static_cast<size_t>(lag_at_)];
  if (old >= 0) --histogram_[static_cast<size_t>(old)];
  lags_[static_cast<size_t>(lag_at_)] = lag;
  ++histogram_[static_cast<size_t>(lag)];
  lag_at_ = (lag_at_ + 1) % kLagHistory;
  const int c = static_cast<int>(std::max_element(histogram_.begin(), histogram_.end()) - histogram_.begin());
  const int votes = histogram_[static_cast<size_t>(c)];
  if (votes > kStrongVotes || (votes > kFirstVotes && !significant_)) {
    run_ = has_candidate_ && last_candidate_ == c ? run_ + 1 : 0;
    const bool repeated = run_ >= kRepeatLimit;
    last_candidate_ = c;
    candidate_ = c;
    available_ = true;
    has_candidate_ = true;
    if (votes > kStrongVotes) significant_ = true;
    if (repeated) {
      // The same answer for long: start the filters afresh so a later
      // change shows.
      for (auto& h : filters_) std::fill(h.begin(), h.end(), 0.0f);
      run_ = 0;
      has_candidate_ = false;
    }
  } else {
    has_candidate_ = false;
    run_ = 0;
  }
}

}  // namespace orvan::dorevi
