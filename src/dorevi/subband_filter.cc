#include "dorevi/subband_filter.h"

#include <algorithm>
#include <cmath>

namespace orvan::dorevi {
namespace {

constexpr int kHistory = 384;
constexpr float kSaturation = 29491.0f;
// Blocks with far-end signal before the filter counts as adapted (~1 s at
// 4 ms blocks).
constexpr long kAdaptedBlocks = 250;
constexpr float kLeakSmoothing = 0.95f;

float Energy(const float* x, int n) {
  float e = 0;
  for (int i = 0; i < n; ++i) e += x[i] * x[i];
  return e;
}

}  // namespace

SubbandNlmsFilter::SubbandNlmsFilter(int block, int taps)
    : n_(block), l_(std::max(1, taps)), bins_(block + 1), ok_(block >= 2 && block % 2 == 0 && block <= kHistory / 2),
      fft_(2 * block) {
  ok_ = ok_ && fft_.ok();
  reset();
  resets_ = 0;
}

void SubbandNlmsFilter::reset() {
  const size_t total = static_cast<size_t>(bins_) * static_cast<size_t>(l_);
  far_history_.assign(kHistory, 0.0f);
  folded_.assign(static_cast<size_t>(2 * n_), 0.0f);
  padded_.assign(static_cast<size_t>(2 * n_), 0.0f);
  time_.assign(static_cast<size_t>(2 * n_), 0.0f);
  for (auto* v : {&far_spec_, &near_spec_, &err_a_, &err_b_}) v->assign(static_cast<size_t>(bins_), Complex());
  taps_.assign(total, Complex());
  wa_.assign(total, Complex());
  wb_.assign(total, Complex());
  tap_power_.assign(total, 0.0f);
  wa_power_.assign(total, 0.0f);
  x_.assign(static_cast<size_t>(l_), Complex());
  x_power_.assign(static_cast<size_t>(l_), 0.0f);
  magnitude_.assign(static_cast<size_t>(l_), 0.0f);
  gain_.assign(static_cast<size_t>(l_), 0.0f);
  ea_.assign(static_cast<size_t>(n_), 0.0f);
  eb_.assign(static_cast<size_t>(n_), 0.0f);
  ee_avg_ = yy_avg_ = pey_ = 0;
  pyy_ = 1e-6f;
  leak_ = 0;
  erle_db_ = 0;
  adapted_ = false;
  far_blocks_ = 0;
  ++resets_;
}

void SubbandNlmsFilter::analyzeFar(const float* far) {
  std::copy(far_history_.begin() + n_, far_history_.end(), far_history_.begin());
  std::copy(far, far + n_, far_history_.end() - n_);
  // The last 2N far samples, as the near block's transform (N zeros, then
  // the block) lines up with: a long window folded onto N points does not
  // match the short near transform bin for bin, and a filter fed with it
  // hardly converged (a pure delay: about 1 dB against 19 dB with this
  // frame).
  std::copy(far_history_.end() - 2 * n_, far_history_.end(), folded_.begin());
  fft_.forward(folded_.data(), far_spec_.data());
}

void SubbandNlmsFilter::nlms(const Complex* x, const float* x_power, Complex* w, float* tap_power, Complex e,
                             float mu) {
  // Proportionate steps: larger taps move faster, every tap a little.
  float sum_a = 0;
  for (int t = 0; t < l_; ++t) {
    const float p = std::norm(w[t]);
    if (tap_power) tap_power[t] = p;
    magnitude_[static_cast<size_t>(t)] = std::sqrt(p);
    sum_a += magnitude_[static_cast<size_t>(t)];
  }
  const float spread = 0.5f / static_cast<float>(l_);
  const float scale = 1.0f / (2 * sum_a + 1e-6f);
  float norm = 1.6384f / static_cast<float>(l_);
  for (int t = 0; t < l_; ++t) {
    gain_[static_cast<size_t>(t)] = magnitude_[static_cast<size_t>(t)] * scale + spread;
    norm += gain_[static_cast<size_t>(t)] * x_power[t];
  }
  const Complex step_e = e * (mu / norm);
  for (int t = 0; t < l_; ++t) w[t] += gain_[static_cast<size_t>(t)] * std::conj(x[t]) * step_e;
}

void SubbandNlmsFilter::process(const float* far, const float* capture, float* out) {
  analyzeFar(far);
  // The near end in the same subbands: its block in the second half of 2N.
  std::fill(padded_.begin(), padded_.begin() + n_, 0.0f);
  std::copy(capture, capture + n_, padded_.begin() + n_);
  fft_.forward(padded_.data(), near_spec_.data());
  // The edge bins are not filtered: they pass as they are, so that a fresh
  // filter's errors are the capture itself.
  err_a_[0] = err_b_[0] = near_spec_[0];
  err_a_[static_cast<size_t>(n_)] = err_b_[static_cast<size_t>(n_)] = near_spec_[static_cast<size_t>(n_)];
  // Both filters' echo estimates, bin by bin, from this block's far value
  // and the older ones in the tap history (newest first).
  for (int k = 1; k < n_; ++k) {
    const size_t base = static_cast<size_t>(k) * static_cast<size_t>(l_);
    const Complex* hist = &taps_[base];
    const Complex x0 = far_spec_[static_cast<size_t>(k)];
    Complex ya = wa_[base] * x0, yb = wb_[base] * x0;
    for (int t = 1; t < l_; ++t) {
      ya += wa_[base + static_cast<size_t>(t)] * hist[t - 1];
      yb += wb_[base + static_cast<size_t>(t)] * hist[t - 1];
    }
    err_a_[static_cast<size_t>(k)] = near_spec_[static_cast<size_t>(k)] - ya;
    err_b_[static_cast<size_t>(k)] = near_spec_[static_cast<size_t>(k)] - yb;
  }
  // Time errors: the block's half of each inverse. The filters adapt on the
  // transform of that half alone (behind N zeros), as the near block was
  // taken: the other half holds only the circular wrap of the estimate.
  fft_.inverse(err_a_.data(), time_.data());
  std::copy(time_.begin() + n_, time_.end(), ea_.begin());
  std::fill(time_.begin(), time_.begin() + n_, 0.0f);
  fft_.forward(time_.data(), err_a_.data());
  fft_.inverse(err_b_.data(), time_.data());
  std::copy(time_.begin() + n_, time_.end(), eb_.begin());
  std::fill(time_.begin(), time_.begin() + n_, 0.0f);
  fft_.forward(time_.data(), err_b_.data());
  for (int k = 1; k < n_; ++k) {
    const size_t base = static_cast<size_t>(k) * static_cast<size_t>(l_);
    Complex* hist = &taps_[base];
    float* hist_power = &tap_power_[base];
    x_[0] = far_spec_[static_cast<size_t>(k)];
    x_power_[0] = std::norm(x_[0]);
    for (int t = 1; t < l_; ++t) {
      x_[static_cast<size_t>(t)] = hist[t - 1];
      x_power_[static_cast<size_t>(t)] = hist_power[t - 1];
    }
    nlms(x_.data(), x_power_.data(), &wa_[base], &wa_power_[base], err_a_[static_cast<size_t>(k)], 0.5f);
    nlms(x_.data(), x_power_.data(), &wb_[base], nullptr, err_b_[static_cast<size_t>(k)], 1.0f);
    std::copy_backward(hist, hist + l_ - 1, hist + l_);
    std::copy_backward(hist_power, hist_power + l_ - 1, hist_power + l_);
    hist[0] = x_[0];
    hist_power[0] = x_power_[0];
  }
  const float ed = Energy(capture, n_), e_a = Energy(ea_.data(), n_), e_b = Energy(eb_.data(), n_);
  const float* chosen = ed <= e_a && ed <= e_b ? capture : e_a <= e_b ? ea_.data() : eb_.data();
  std::copy(chosen, chosen + n_, out);

  const float eo = Energy(out, n_);
  const float erle = 10.0f * std::log10((ed + 1e-12f) / (eo + 1e-12f));
  if (std::isfinite(erle)) erle_db_ = 0.8f * erle_db_ + 0.2f * erle;
  int big_out = 0, big_in = 0;
  float yy = 0;
  for (int i = 0; i < n_; ++i) {
    big_out += std::fabs(out[i]) > kSaturation;
    big_in += std::fabs(capture[i]) > kSaturation;
    const float y = capture[i] - out[i];  // the echo estimate taken out
    yy += y * y;
  }
  saturated_ = big_out > 4 && big_in > 4;
  // Leakage: how much the residual's power moves with the echo estimate's.
  const float eh = eo - ee_avg_, yh = yy - yy_avg_;
  ee_avg_ = kLeakSmoothing * ee_avg_ + (1 - kLeakSmoothing) * eo;
  yy_avg_ = kLeakSmoothing * yy_avg_ + (1 - kLeakSmoothing) * yy;
  pey_ = kLeakSmoothing * pey_ + (1 - kLeakSmoothing) * eh * yh;
  pyy_ = kLeakSmoothing * pyy_ + (1 - kLeakSmoothing) * yh * yh;
  leak_ = std::clamp(pey_ / std::max(pyy_, 1e-6f), 0.0f, 0.5f);
  if (Energy(far, n_) > 0 && ++far_blocks_ >= kAdaptedBlocks) adapted_ = true;
}

int SubbandNlmsFilter::peakTap() const {
  int best = 0;
  float best_sum = -1;
  for (int t = 0; t < l_; ++t) {
    float sum = 0;
    for (int k = 1; k < n_; ++k) sum += wa_power_[static_cast<size_t>(k) * static_cast<size_t>(l_) + static_cast<size_t>(t)];
    if (sum > best_sum) {
      best_sum = sum;
      best = t;
    }
  }
  return best;
}

}  // namespace orvan::dorevi
